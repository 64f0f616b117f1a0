// Run-time binding to the TensorFlow 2 C library.
//
// The program builds and runs without TensorFlow: the library is opened with dlopen the
// first time a classifier needs it, and only the handful of C functions the classifier
// uses are looked up. The declarations here are our own, written from the documented C
// interface: opaque handles, plain structs and the numeric values of the few enum
// members we use.
//
// Where the library is looked for, in order:
//   1. the file named by the environment variable ZELVANE_TENSORFLOW_LIB (when set, only
//      that file is tried, so a wrong setting is reported instead of silently bypassed);
//   2. "libtensorflow.so.2", then "libtensorflow.so", through the dynamic loader's usual
//      search path;
//   3. the C library shipped in the tensorflow-cpu wheel (libtensorflow_cc.so.2, which
//      pulls in libtensorflow_framework.so.2 beside it) inside a Python prefix:
//      ZELVANE_TENSORFLOW_PYTHON when set, then the project's cached virtual environment
//      ${XDG_CACHE_HOME:-$HOME/.cache}/zelvane/tf-venv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zelvane::tf {

// Opaque objects owned by the library.
struct Graph;
struct SessionOptions;
struct Session;
struct Status;
struct Operation;
struct Tensor;

// A block of bytes handed across the C interface (same layout as the library's buffer).
struct Buffer {
    const void* data;
    size_t length;
    void (*data_deallocator)(void* data, size_t length);
};

// One output of an operation.
struct Output {
    Operation* oper;
    int index;
};

// Element types (the C enum is int-sized); only those we name.
using DataType = int;
inline constexpr DataType kFloat = 1;
inline constexpr DataType kInt32 = 3;

// Status codes; 0 is success.
using Code = int;
inline constexpr Code kOk = 0;

// The C functions the classifier calls, resolved from the loaded library.
// Immutable after loading; safe to use from any thread (the library's own functions are
// thread-safe where the classifier relies on it: one session run per call).
struct Api {
    std::string library;  // the file that was opened

    Graph* (*NewGraph)();
    void (*DeleteGraph)(Graph*);
    Operation* (*GraphOperationByName)(Graph*, const char* oper_name);

    SessionOptions* (*NewSessionOptions)();
    void (*DeleteSessionOptions)(SessionOptions*);
    Session* (*LoadSessionFromSavedModel)(const SessionOptions* options, const Buffer* run_options,
                                          const char* export_dir, const char* const* tags, int tags_len,
                                          Graph* graph, Buffer* meta_graph_def, Status* status);
    void (*SessionRun)(Session* session, const Buffer* run_options, const Output* inputs,
                       Tensor* const* input_values, int ninputs, const Output* outputs,
                       Tensor** output_values, int noutputs, const Operation* const* target_opers,
                       int ntargets, Buffer* run_metadata, Status* status);
    void (*CloseSession)(Session*, Status*);
    void (*DeleteSession)(Session*, Status*);

    Tensor* (*AllocateTensor)(DataType type, const int64_t* dims, int num_dims, size_t len);
    void (*DeleteTensor)(Tensor*);
    void* (*TensorData)(const Tensor*);
    DataType (*TensorType)(const Tensor*);
    int (*NumDims)(const Tensor*);
    int64_t (*Dim)(const Tensor*, int dim_index);
    size_t (*TensorByteSize)(const Tensor*);

    Status* (*NewStatus)();
    void (*DeleteStatus)(Status*);
    Code (*GetCode)(const Status*);
    const char* (*Message)(const Status*);

    Buffer* (*NewBuffer)();
    void (*DeleteBuffer)(Buffer*);
};

// Where to look for the library (see the top of this file).
struct LibrarySearch {
    std::optional<std::string> explicit_file;  // ZELVANE_TENSORFLOW_LIB
    std::vector<std::string> names;            // plain names for the dynamic loader
    std::vector<std::string> python_prefixes;  // virtual environments or Python installs
};

// The search the program uses, from the environment variables above.
LibrarySearch default_search();

// Opens the first library of `search` that exports every function of Api. Not cached:
// each call dlopens again (the loader keeps one copy). The library is never closed.
// When none is found, the Error reads "TensorFlow C library not found: set
// ZELVANE_TENSORFLOW_LIB to libtensorflow.so.2 or install the tensorflow-cpu Python
// package (pip install tensorflow-cpu)" followed by what was tried.
// Any thread may call it.
Result<std::shared_ptr<const Api>> load_api(const LibrarySearch& search);

// The process-wide binding: loaded with default_search() on the first call, once, under a
// lock; later calls return the same Api (or the same Error). Any thread may call it; the
// Api lives until the process ends.
Result<const Api*> api();

// An Error carrying TensorFlow's message, with the status text kept as the source.
Error status_error(const Api& api, const Status* status);

// Signatures of a saved model, read from its serialized MetaGraphDef.
struct Signature {
    std::map<std::string, std::string> inputs;   // key -> tensor name, e.g. "serving_default_Image:0"
    std::map<std::string, std::string> outputs;  // key -> tensor name
};
using SignatureMap = std::map<std::string, Signature>;

// Reads the signature_def map of a serialized MetaGraphDef (protocol-buffer wire format).
// Every other field is skipped. A malformed message is an Error, never a read past the
// end of `bytes`.
Result<SignatureMap> parse_signature_defs(std::span<const uint8_t> bytes);

// The operation name of a tensor name: the part before the ":" output index.
std::string operation_name(const std::string& tensor_name);

}  // namespace zelvane::tf
