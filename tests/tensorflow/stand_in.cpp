// A stand-in for the TensorFlow C library, for the tests of the classifier's job rules on
// machines without TensorFlow. It exports the C functions the classifier binds (same
// names, same argument layout) and behaves like the "colour" test model of
// make_models.py: "Confidences" are the means of the R, G and B channels of "Image".
//
// A stand-in model is a directory holding a file "stand-in-model" whose text is the number
// of milliseconds every run takes, so a test can make the classifier slower than decoding.
// Any other directory fails to load, as a directory without a saved model does.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The status codes and the type code below are what TF_GetCode and TF_TensorType hand back, so the
// classifier's checks see the same numbers a real library would give.
constexpr int kOk = 0;
constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 5;
constexpr int kFloat = 1;
constexpr const char* kInputOp = "serving_default_Image";
constexpr const char* kOutputOp = "StatefulPartitionedCall";

// Protobuf base-128 varint: seven bits per byte, low bits first, high bit set while more bytes
// follow. For example, 300 gives 0xAC (44 | 0x80), then 0x02.
std::string varint(uint64_t v) {
    std::string out;
    do {
        out.push_back(static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
        v >>= 7;
    } while (v != 0);
    return out;
}

// Length-delimited protobuf field: the tag is the field number shifted left by three with wire
// type 2, then the length, then the bytes. For example, field 5 starts with tag byte 42.
std::string field(uint64_t number, std::string_view bytes) {
    return varint(number << 3 | 2) + varint(bytes.size()) + std::string(bytes);
}

// MetaGraphDef { signature_def["serving_default"] = { inputs["Image"], outputs["Confidences"] } }
std::string meta_graph_def() {
    // Protobuf map entries are messages with the key in field 1 and the value in field 2; a tensor
    // info holds its name in field 1.
    auto entry = [](std::string_view key, const std::string& value) { return field(1, key) + field(2, value); };
    auto tensor = [](const std::string& name) { return field(1, name); };
    std::string signature = field(1, entry("Image", tensor(std::string(kInputOp) + ":0"))) +
                            field(2, entry("Confidences", tensor(std::string(kOutputOp) + ":0")));
    return field(5, entry("serving_default", signature));
}

}  // namespace

extern "C" {

// Callers reach these types only through the functions below, except TF_Buffer and TF_Output,
// whose fields they read and fill directly, so those two must keep the C API's layout.
struct TF_Status {
    int code = kOk;
    std::string message;
};
struct TF_Operation {
    const char* name;
};
struct TF_Graph {
    bool loaded = false;
    TF_Operation input{kInputOp};
    TF_Operation output{kOutputOp};
};
struct TF_SessionOptions {};
struct TF_Session {
    TF_Graph* graph;
    int run_ms;
};
struct TF_Tensor {
    int type;
    std::vector<int64_t> dims;
    std::vector<unsigned char> bytes;
};
struct TF_Buffer {
    const void* data;
    size_t length;
    void (*data_deallocator)(void* data, size_t length);
};
struct TF_Output {
    TF_Operation* oper;
    int index;
};

static void set_status(TF_Status* s, int code, std::string message) {
    s->code = code;
    s->message = std::move(message);
}

TF_Status* TF_NewStatus() { return new TF_Status; }
void TF_DeleteStatus(TF_Status* s) { delete s; }
int TF_GetCode(const TF_Status* s) { return s->code; }
const char* TF_Message(const TF_Status* s) { return s->message.c_str(); }

TF_Buffer* TF_NewBuffer() { return new TF_Buffer{nullptr, 0, nullptr}; }
void TF_DeleteBuffer(TF_Buffer* b) {
    // The deallocator is set only by a successful load, so an empty buffer is just deleted and a
    // loaded one frees its malloc'd copy.
    if (b && b->data_deallocator) b->data_deallocator(const_cast<void*>(b->data), b->length);
    delete b;
}

TF_Graph* TF_NewGraph() { return new TF_Graph; }
void TF_DeleteGraph(TF_Graph* g) { delete g; }
// Returns null until a load has succeeded; the addresses returned are the ones TF_SessionRun later
// compares by identity.
TF_Operation* TF_GraphOperationByName(TF_Graph* g, const char* name) {
    if (!g->loaded) return nullptr;
    if (std::strcmp(name, kInputOp) == 0) return &g->input;
    if (std::strcmp(name, kOutputOp) == 0) return &g->output;
    return nullptr;
}

TF_SessionOptions* TF_NewSessionOptions() { return new TF_SessionOptions; }
void TF_DeleteSessionOptions(TF_SessionOptions* o) { delete o; }

TF_Session* TF_LoadSessionFromSavedModel(const TF_SessionOptions*, const TF_Buffer*, const char* export_dir,
                                         const char* const* tags, int tags_len, TF_Graph* graph,
                                         TF_Buffer* meta_graph_def_out, TF_Status* status) {
    // Only the single tag "serve" is accepted; any other tag list fails as an unknown tag would.
    if (tags_len != 1 || std::strcmp(tags[0], "serve") != 0) {
        set_status(status, kNotFound, "the stand-in model has only the tag \"serve\"");
        return nullptr;
    }
    std::ifstream marker(std::string(export_dir) + "/stand-in-model");
    int run_ms = 0;
    // This fails when the marker file is missing or its text does not start with a number; a
    // marker reading 250 makes every run sleep 250 ms.
    if (!(marker >> run_ms)) {
        set_status(status, kNotFound, std::string("no stand-in model in ") + export_dir);
        return nullptr;
    }
    // The graph stays the caller's: the session only points to it, and TF_DeleteSession deletes
    // the session alone.
    graph->loaded = true;
    if (meta_graph_def_out) {
        const std::string meta = meta_graph_def();
        // malloc pairs with the free in the deallocator; the caller releases it with
        // TF_DeleteBuffer.
        void* copy = std::malloc(meta.size());
        std::memcpy(copy, meta.data(), meta.size());
        meta_graph_def_out->data = copy;
        meta_graph_def_out->length = meta.size();
        meta_graph_def_out->data_deallocator = [](void* data, size_t) { std::free(data); };
    }
    set_status(status, kOk, "");
    return new TF_Session{graph, run_ms};
}

void TF_CloseSession(TF_Session*, TF_Status* status) { set_status(status, kOk, ""); }
void TF_DeleteSession(TF_Session* s, TF_Status* status) {
    delete s;
    set_status(status, kOk, "");
}

TF_Tensor* TF_AllocateTensor(int type, const int64_t* dims, int num_dims, size_t len) {
    // The byte vector starts zero-filled, so the caller must write the input through
    // TF_TensorData.
    return new TF_Tensor{type, std::vector<int64_t>(dims, dims + num_dims), std::vector<unsigned char>(len)};
}
void TF_DeleteTensor(TF_Tensor* t) { delete t; }
// const_cast lets the caller fill the tensor it allocated, as the C API allows.
void* TF_TensorData(const TF_Tensor* t) { return const_cast<unsigned char*>(t->bytes.data()); }
int TF_TensorType(const TF_Tensor* t) { return t->type; }
int TF_NumDims(const TF_Tensor* t) { return static_cast<int>(t->dims.size()); }
int64_t TF_Dim(const TF_Tensor* t, int i) { return t->dims[static_cast<size_t>(i)]; }
size_t TF_TensorByteSize(const TF_Tensor* t) { return t->bytes.size(); }

void TF_SessionRun(TF_Session* session, const TF_Buffer*, const TF_Output* inputs, TF_Tensor* const* input_values,
                   int ninputs, const TF_Output* outputs, TF_Tensor** output_values, int noutputs,
                   const TF_Operation* const*, int, TF_Buffer*, TF_Status* status) {
    // Operations are matched by address, so only operations looked up from this session's own
    // graph pass.
    if (ninputs != 1 || noutputs != 1 || inputs[0].oper != &session->graph->input ||
        outputs[0].oper != &session->graph->output) {
        set_status(status, kInvalidArgument, "the stand-in model feeds \"Image\" and fetches \"Confidences\"");
        return;
    }
    const TF_Tensor* image = input_values[0];
    // Only the type and the byte count are checked, not the dims: 224*224*3 = 150528 floats, that
    // is 602112 bytes.
    const size_t values = image->bytes.size() / sizeof(float);
    if (image->type != kFloat || values != size_t{224} * 224 * 3) {
        set_status(status, kInvalidArgument, "\"Image\" must be 1x224x224x3 float32");
        return;
    }
    // The delay comes before the work, so every successful run takes at least run_ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(session->run_ms));
    double sums[3] = {0, 0, 0};
    const auto* v = reinterpret_cast<const float*>(image->bytes.data());
    // Pixels are interleaved R, G, B, so i % 3 picks the channel.
    for (size_t i = 0; i < values; ++i) sums[i % 3] += v[i];
    const int64_t dims[] = {1, 3};
    TF_Tensor* out = TF_AllocateTensor(kFloat, dims, 2, 3 * sizeof(float));
    auto* means = reinterpret_cast<float*>(out->bytes.data());
    // values / 3 is 50176 pixels per channel; if every pixel is (1, 0, 0.5), the confidences are
    // (1, 0, 0.5).
    for (size_t c = 0; c < 3; ++c) means[c] = static_cast<float>(sums[c] / static_cast<double>(values / 3));
    // The caller owns the new tensor and frees it with TF_DeleteTensor.
    output_values[0] = out;
    set_status(status, kOk, "");
}

}  // extern "C"
