/*
 * Drives the TensorFlow C API through tf::Api to load a saved model into a shared graph, build
 * float input tensors from RGB bytes, run the "serving_default" signature and pick the highest
 * output element. TfTensor, StatusGuard and SavedModelBundle release tensors, statuses and the
 * session through the same Api on every return path. TensorflowTrigger::create loads the model and
 * runs it once on zeros, so a model that breaks the contract fails before a trigger exists. After
 * that, each on_frame call crops, squares and resizes the frame, converts it to a tensor, predicts
 * and reports to the callback, and changes no trigger state.
 */
#include "core/tensorflow.hpp"

#include "core/console.hpp"
#include "core/resize.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace zelvane {

namespace {

constexpr const char* kSignature = "serving_default";
constexpr const char* kInput = "Image";
constexpr const char* kOutput = "Confidences";
// The layout is batch 1, rows, columns, channels, so its product equals kInputBytes (150528).
constexpr int64_t kInputDims[] = {1, kModelSide, kModelSide, 3};

void say(std::string_view line) { print_line("[tensorflow] " + std::string(line)); }

// A status object that deletes itself.
class StatusGuard {
public:
    // Each guard owns one status from NewStatus. Copying is deleted so that status is deleted
    // exactly once. The Api must outlive the guard.
    explicit StatusGuard(const tf::Api& api) : api_(api), s_(api.NewStatus()) {}
    ~StatusGuard() { api_.DeleteStatus(s_); }
    StatusGuard(const StatusGuard&) = delete;
    StatusGuard& operator=(const StatusGuard&) = delete;

    tf::Status* get() const { return s_; }
    bool ok() const { return api_.GetCode(s_) == tf::kOk; }
    Error error() const { return tf::status_error(api_, s_); }

private:
    const tf::Api& api_;
    tf::Status* s_;
};

Result<TfTensor> allocate_input(const tf::Api& api) {
    // The byte length is 150528 floats of 4 bytes each, and a null tensor becomes an Error.
    tf::Tensor* t = api.AllocateTensor(tf::kFloat, kInputDims, 4, kInputBytes * sizeof(float));
    if (!t) return fail("TensorFlow could not allocate the input tensor");
    return TfTensor(&api, t);
}

// Resolves one signature entry to output 0 of its operation.
Result<tf::Output> signature_output(const tf::Api& api, tf::Graph& graph, const std::map<std::string, std::string>& entries,
                                    const char* key, const char* kind) {
    auto it = entries.find(key);
    if (it == entries.end()) {
        return fail(std::string("the model's signature \"") + kSignature + "\" has no " + kind + " \"" + key + "\"");
    }
    // Signature entries name a tensor. Its operation is looked up by name, and output 0 of that
    // operation is always the one used.
    std::string op_name = tf::operation_name(it->second);
    tf::Operation* op = api.GraphOperationByName(&graph, op_name.c_str());
    if (!op) return fail("the model's graph has no operation \"" + op_name + "\" for " + kind + " \"" + key + "\"");
    return tf::Output{op, 0};
}

}  // namespace

TfTensor& TfTensor::operator=(TfTensor&& o) noexcept {
    if (this != &o) {
        // The tensor held here is deleted before the other's is taken. Nulling the other's pointer
        // keeps its destructor from deleting the tensor twice.
        if (t_) api_->DeleteTensor(t_);
        api_ = o.api_;
        t_ = std::exchange(o.t_, nullptr);
    }
    return *this;
}

TfTensor::~TfTensor() {
    if (t_) api_->DeleteTensor(t_);
}

std::span<const float> TfTensor::floats() const {
    if (!t_ || api_->TensorType(t_) != tf::kFloat) return {};
    const void* data = api_->TensorData(t_);
    if (!data) return {};
    // The length is the byte size divided by 4; a null or non-float tensor gives an empty span.
    return {static_cast<const float*>(data), api_->TensorByteSize(t_) / sizeof(float)};
}

SavedModelBundle::~SavedModelBundle() {
    if (!session) return;
    StatusGuard status(*api);
    // One status serves both calls and is not checked. Members are destroyed after this body, so
    // `graph` outlives the session.
    api->CloseSession(session, status.get());
    api->DeleteSession(session, status.get());
}

Result<std::unique_ptr<SavedModelBundle>> load_saved_model(const tf::Api& api, const std::string& model_dir,
                                                           GraphHandle graph) {
    // Session options and the meta-graph buffer are freed by their API deleters on every return.
    std::unique_ptr<tf::SessionOptions, void (*)(tf::SessionOptions*)> options(api.NewSessionOptions(),
                                                                               api.DeleteSessionOptions);
    std::unique_ptr<tf::Buffer, void (*)(tf::Buffer*)> meta(api.NewBuffer(), api.DeleteBuffer);
    StatusGuard status(api);
    const char* tags[] = {"serve"};
    tf::Session* session = api.LoadSessionFromSavedModel(options.get(), nullptr, model_dir.c_str(), tags, 1,
                                                         graph.get(), meta.get(), status.get());
    if (!status.ok()) {
        Error e = status.error();
        // A session returned alongside a failure is deleted under a separate status, so the error
        // already taken from `status` is unaffected.
        if (session) {
            StatusGuard ignored(api);
            api.DeleteSession(session, ignored.get());
        }
        return fail(std::move(e));
    }
    // The bundle owns the session before the signatures are parsed, so a parse failure still
    // closes and deletes it through the destructor.
    auto bundle = std::make_unique<SavedModelBundle>();
    bundle->api = &api;
    bundle->session = session;
    bundle->graph = std::move(graph);
    auto sigs = tf::parse_signature_defs({static_cast<const uint8_t*>(meta->data), meta->length});
    if (!sigs) return fail(sigs.error());
    bundle->signatures = std::move(*sigs);
    return bundle;
}

Result<TfTensor> buffer_to_tensor(std::span<const uint8_t> bytes) {
    if (bytes.size() < kInputBytes) {
        return fail("the image buffer holds " + std::to_string(bytes.size()) + " bytes; the model input needs " +
                    std::to_string(kInputBytes));
    }
    auto api = tf::api();
    if (!api) return std::unexpected(api.error());
    // Only the first kInputBytes bytes are read; extra bytes are ignored. The interleaved R, G, B
    // order matches the tensor's channel layout.
    auto tensor = allocate_input(**api);
    if (!tensor) return tensor;
    auto* out = static_cast<float*>((*api)->TensorData(tensor->get()));
    // For example, byte 255 becomes 1.0 and 128 becomes about 0.502.
    for (size_t i = 0; i < kInputBytes; ++i) out[i] = float(bytes[i]) / 255.0f;
    return tensor;
}

Result<TfTensor> dummy_tensor() {
    auto api = tf::api();
    if (!api) return std::unexpected(api.error());
    auto tensor = allocate_input(**api);
    if (!tensor) return tensor;
    auto* out = static_cast<float*>((*api)->TensorData(tensor->get()));
    // The test run only needs a tensor of the right type and shape, so its values are all zero.
    std::fill_n(out, kInputBytes, 0.0f);
    return tensor;
}

Result<std::pair<size_t, float>> predict(const SavedModelBundle& bundle, tf::Graph& graph, const TfTensor& tensor) {
    const tf::Api& api = *bundle.api;
    // The signature, input and output are resolved again on every call; the operations are looked
    // up in `graph`, not in bundle.graph.
    auto sig = bundle.signatures.find(kSignature);
    if (sig == bundle.signatures.end()) {
        return fail(std::string("the model has no signature \"") + kSignature + "\"");
    }
    auto input = signature_output(api, graph, sig->second.inputs, kInput, "input");
    if (!input) return std::unexpected(input.error());
    auto output = signature_output(api, graph, sig->second.outputs, kOutput, "output");
    if (!output) return std::unexpected(output.error());

    StatusGuard status(api);
    tf::Tensor* in_values[] = {tensor.get()};
    tf::Tensor* out_value = nullptr;
    api.SessionRun(bundle.session, nullptr, &*input, in_values, 1, &*output, &out_value, 1, nullptr, 0, nullptr,
                   status.get());
    // The output is wrapped before the status check, so it is deleted on every return path. The
    // destructor skips a null pointer.
    TfTensor result(&api, out_value);
    if (!status.ok()) return fail(status.error());
    if (!out_value) return fail("the model run returned no output");

    if (tf::DataType type = api.TensorType(out_value); type != tf::kFloat) {
        return fail("the model output \"" + std::string(kOutput) + "\" is not float32 (type " + std::to_string(type) +
                    ")");
    }
    // The element count comes from the shape; the byte size guards against a short buffer.
    size_t count = 1;
    // Dimensions below zero count as 0, and a scalar (no dimensions) counts as 1. The count is
    // then clamped to the floats the buffer really holds.
    for (int d = 0; d < api.NumDims(out_value); ++d) count *= size_t(std::max<int64_t>(api.Dim(out_value, d), 0));
    std::span<const float> values = result.floats();
    count = std::min(count, values.size());
    if (count == 0) return fail("the model output \"" + std::string(kOutput) + "\" has no elements");

    size_t best = 0;
    float best_value = values[0];
    // For example, values {0.2, 0.7, 0.7} give index 2 and value 0.7.
    for (size_t i = 0; i < count; ++i) {
        // `<=` hands ties to the later index.
        if (best_value <= values[i]) best = i;
        best_value = std::fmax(best_value, values[i]);
    }
    return std::pair{best, best_value};
}

Result<std::shared_ptr<TensorflowTrigger>> TensorflowTrigger::create(const std::string& model_dir,
                                                                     std::optional<Crop> crop,
                                                                     TensorflowCallback callback) {
    say("Loading saved model");
    // The timing covers getting the library and loading the model, not the test run.
    auto start = std::chrono::steady_clock::now();

    auto api = tf::api();
    if (!api) return std::unexpected(api.error());
    const tf::Api& a = **api;

    // One graph is shared: load_saved_model keeps a copy in the bundle, and the trigger keeps
    // another for predict.
    GraphHandle graph(a.NewGraph(), a.DeleteGraph);
    auto bundle = load_saved_model(a, model_dir, graph);
    if (!bundle) return std::unexpected(bundle.error());

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    say("load_tensorflow_model " + std::to_string(ms) + "ms.");

    auto zeros = dummy_tensor();
    if (!zeros) return std::unexpected(zeros.error());
    // The prediction is discarded; the run only surfaces contract or runtime errors now rather
    // than on the first frame.
    if (auto test = predict(**bundle, *graph, *zeros); !test) return std::unexpected(test.error());
    say("finished test run");

    // The constructor is private, so the trigger is built with `new` rather than make_shared.
    std::shared_ptr<TensorflowTrigger> trigger(new TensorflowTrigger());
    trigger->callback_ = std::move(callback);
    trigger->bundle_ = std::move(*bundle);
    trigger->graph_ = std::move(graph);
    trigger->crop_ = crop;
    return trigger;
}

Result<void> TensorflowTrigger::on_frame(const Frame& frame) const {
    RgbaBuffer image = rgb_to_rgba_image(frame.image);
    if (crop_) {
        auto cropped = crop_->apply(image);
        if (!cropped) return std::unexpected(cropped.error());
        image = std::move(*cropped);
    }
    // A non-square image is cut to its centred square first, so the resize to 224 x 224 does not
    // distort the aspect.
    if (image.width != image.height) image = center_square_crop(image);
    if (image.width != kModelSide || image.height != kModelSide) image = resize_lanczos3(image, kModelSide, kModelSide);

    // Alpha is dropped, leaving the R, G, B bytes that buffer_to_tensor expects.
    std::vector<uint8_t> rgb = rgba32_to_rgb24(image.pixels);
    auto tensor = buffer_to_tensor(rgb);
    if (!tensor) return std::unexpected(tensor.error());
    auto best = predict(*bundle_, *graph_, *tensor);
    if (!best) return std::unexpected(best.error());

    // Both the shared pointer and the function it holds are checked, so a missing or empty
    // callback is skipped.
    if (callback_ && *callback_) {
        (*callback_)(TensorflowResult{best->first, best->second, frame.timestamp, frame.frame_num});
    }
    return {};
}

}  // namespace zelvane
