/*
 * Finds and opens the TensorFlow C library at run time, binds the C functions the program calls
 * into an Api table, and reads the signature map of a serialized MetaGraphDef. load_api walks a
 * LibrarySearch and calls try_open on each candidate. try_open dlopens the file and fills the
 * table through bind, and every failure adds a reason to the `tried` list that ends up in the
 * final error. api() runs the default search once per process and hands out a raw pointer into the
 * cached Api. The parsers nest: parse_signature_defs, then parse_map_entry and parse_signature,
 * then parse_map_entry and parse_tensor_info, each reading through its own WireReader over a
 * sub-span.
 */
#include "core/tf_api.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace zelvane::tf {

namespace {

// Every load_api failure message starts with this text; load_api appends "; tried " and then each
// recorded reason.
constexpr const char* kNotFound =
    "TensorFlow C library not found: set ZELVANE_TENSORFLOW_LIB to libtensorflow.so.2 or install the "
    "tensorflow-cpu Python package (pip install tensorflow-cpu)";

// The wheel's C interface lives in this library (it loads libtensorflow_framework.so.2
// from its own folder).
constexpr const char* kWheelLibraries[] = {"libtensorflow_cc.so.2", "libtensorflow.so.2"};

// An unset variable and an empty one both come back as "", so callers treat the two the same way.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Only the first missing symbol name is kept, so the error names one function even when several
// are absent; on failure `out` is left untouched.
template <class F>
bool bind(void* handle, const char* name, F& out, std::string& missing) {
    void* sym = dlsym(handle, name);
    if (!sym) {
        if (missing.empty()) missing = name;
        return false;
    }
    // dlsym hands out an object pointer; copying the bits is the portable way to a function pointer.
    static_assert(sizeof(F) == sizeof(void*));
    // The static_assert above guarantees that the copy fills `out` exactly.
    std::memcpy(&out, &sym, sizeof out);
    return true;
}

// Opens `file` and resolves every function; on failure appends why to `tried`.
std::shared_ptr<const Api> try_open(const std::string& file, std::vector<std::string>& tried) {
    // RTLD_NOW resolves the library's undefined symbols at open time, so a file with unmet
    // dependencies fails here with a dlerror reason rather than at its first call; RTLD_LOCAL
    // keeps its symbols out of the global namespace.
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        // dlerror can return null, so the file name stands in as the reason.
        tried.push_back(why ? why : file + ": cannot be opened");
        return nullptr;
    }
    auto api = std::make_shared<Api>();
    api->library = file;
    std::string missing;
    // Each result is folded in with &= rather than &&, so every bind runs; `missing` still holds
    // the first name that failed.
    bool ok = true;
    ok &= bind(h, "TF_NewGraph", api->NewGraph, missing);
    ok &= bind(h, "TF_DeleteGraph", api->DeleteGraph, missing);
    ok &= bind(h, "TF_GraphOperationByName", api->GraphOperationByName, missing);
    ok &= bind(h, "TF_NewSessionOptions", api->NewSessionOptions, missing);
    ok &= bind(h, "TF_DeleteSessionOptions", api->DeleteSessionOptions, missing);
    ok &= bind(h, "TF_LoadSessionFromSavedModel", api->LoadSessionFromSavedModel, missing);
    ok &= bind(h, "TF_SessionRun", api->SessionRun, missing);
    ok &= bind(h, "TF_CloseSession", api->CloseSession, missing);
    ok &= bind(h, "TF_DeleteSession", api->DeleteSession, missing);
    ok &= bind(h, "TF_AllocateTensor", api->AllocateTensor, missing);
    ok &= bind(h, "TF_DeleteTensor", api->DeleteTensor, missing);
    ok &= bind(h, "TF_TensorData", api->TensorData, missing);
    ok &= bind(h, "TF_TensorType", api->TensorType, missing);
    ok &= bind(h, "TF_NumDims", api->NumDims, missing);
    ok &= bind(h, "TF_Dim", api->Dim, missing);
    ok &= bind(h, "TF_TensorByteSize", api->TensorByteSize, missing);
    ok &= bind(h, "TF_NewStatus", api->NewStatus, missing);
    ok &= bind(h, "TF_DeleteStatus", api->DeleteStatus, missing);
    ok &= bind(h, "TF_GetCode", api->GetCode, missing);
    ok &= bind(h, "TF_Message", api->Message, missing);
    ok &= bind(h, "TF_NewBuffer", api->NewBuffer, missing);
    ok &= bind(h, "TF_DeleteBuffer", api->DeleteBuffer, missing);
    if (!ok) {
        tried.push_back(file + ": does not export " + missing);
        dlclose(h);
        return nullptr;
    }
    // The handle stays open for the life of the process: TensorFlow does not support unloading.
    return api;
}

// The wheel's C library inside a Python prefix: <prefix>/lib*/python3*/site-packages/tensorflow/.
std::vector<std::string> wheel_candidates(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    // Both lib and lib64 are scanned, and candidates under lib come first.
    for (const char* libdir : {"lib", "lib64"}) {
        std::error_code ec;
        fs::path dir = fs::path(prefix) / libdir;
        std::vector<fs::path> pythons;
        // A missing or unreadable directory sets `ec` and ends the loop without throwing, so a
        // prefix that does not exist simply yields no candidates.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with("python3")) pythons.push_back(it->path());
        }
        // Newest Python first, for a prefix that holds several.
        std::sort(pythons.rbegin(), pythons.rend());
        for (const auto& py : pythons) {
            // Within one Python directory, libtensorflow_cc.so.2 is listed before
            // libtensorflow.so.2, and both are listed when both exist.
            for (const char* name : kWheelLibraries) {
                fs::path lib = py / "site-packages" / "tensorflow" / name;
                // An error from the file check counts as "not a file" instead of throwing.
                if (fs::is_regular_file(lib, ec)) found.push_back(lib.string());
            }
        }
    }
    return found;
}

// Keeps TensorFlow's status code beside its message, so debug() shows both while display() gives
// only the message.
class StatusSource : public ErrorSource {
public:
    StatusSource(Code code, std::string text) : code_(code), text_(std::move(text)) {}
    std::string display() const override { return text_; }
    std::string debug() const override {
        return "Status { code: " + std::to_string(code_) + ", message: " + quote_debug(text_) + " }";
    }

private:
    Code code_;
    std::string text_;
};

// Minimal protocol-buffer wire-format reader over a byte span; every read is bounds-checked.
class WireReader {
public:
    // The span does not own its bytes, so the buffer must outlive the reader and every sub-span it
    // hands out.
    explicit WireReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool done() const { return pos_ >= bytes_.size(); }

    // Base-128 little-endian: 7 bits per byte, with the high bit meaning "more follows". For
    // example, bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 300.
    bool varint(uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= bytes_.size()) return false;
            uint8_t b = bytes_[pos_++];
            out |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;  // more than ten bytes
    }

    bool tag(uint64_t& field, uint32_t& wire) {
        uint64_t key = 0;
        if (!varint(key)) return false;
        // The key packs the field number above three wire-type bits: key 42 gives field 5 with
        // wire type 2, the signature_def case.
        field = key >> 3;
        wire = uint32_t(key & 7);
        // Field number 0 is rejected, which every caller reports as malformed.
        return field != 0;
    }

    bool length_delimited(std::span<const uint8_t>& out) {
        uint64_t len = 0;
        // Comparing against the remaining byte count instead of computing pos_ + len cannot
        // overflow, even for a huge encoded length.
        if (!varint(len) || len > bytes_.size() - pos_) return false;
        // The sub-span aliases the input; nothing is copied.
        out = bytes_.subspan(pos_, size_t(len));
        pos_ += size_t(len);
        return true;
    }

    bool skip(uint32_t wire) {
        uint64_t ignored = 0;
        std::span<const uint8_t> span;
        switch (wire) {
            case 0: return varint(ignored);
            case 1: return advance(8);
            case 2: return length_delimited(span);
            case 5: return advance(4);
            default: return false;  // groups (3, 4) are not used by these messages
        }
    }

private:
    bool advance(size_t n) {
        // Same remainder check as length_delimited, so fixed-width skips never step past the end.
        if (n > bytes_.size() - pos_) return false;
        pos_ += n;
        return true;
    }

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

std::unexpected<Error> malformed(const char* what) {
    return fail(std::string("malformed MetaGraphDef: ") + what);
}

// The bytes are copied verbatim; no text encoding is checked.
std::string to_string(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

// TensorInfo: the tensor's name is field 1.
Result<std::string> parse_tensor_info(std::span<const uint8_t> bytes) {
    // If field 1 appears more than once, the last one wins; if it is absent, the result is an
    // empty name, not an error.
    WireReader r(bytes);
    std::string name;
    while (!r.done()) {
        uint64_t field = 0;
        uint32_t wire = 0;
        if (!r.tag(field, wire)) return malformed("bad TensorInfo field");
        if (field == 1 && wire == 2) {
            std::span<const uint8_t> s;
            if (!r.length_delimited(s)) return malformed("truncated tensor name");
            name = to_string(s);
        } else if (!r.skip(wire)) {
            return malformed("truncated TensorInfo");
        }
    }
    return name;
}

// A map entry: key is field 1, value is field 2. Hands the raw value bytes back.
bool parse_map_entry(std::span<const uint8_t> bytes, std::string& key, std::span<const uint8_t>& value) {
    // A key or value that is absent leaves the caller's variable as it was; callers pass empty
    // ones, so a missing value later parses as an empty name.
    WireReader r(bytes);
    while (!r.done()) {
        uint64_t field = 0;
        uint32_t wire = 0;
        if (!r.tag(field, wire)) return false;
        std::span<const uint8_t> s;
        if (field == 1 && wire == 2) {
            if (!r.length_delimited(s)) return false;
            key = to_string(s);
        } else if (field == 2 && wire == 2) {
            if (!r.length_delimited(s)) return false;
            value = s;
        } else if (!r.skip(wire)) {
            return false;
        }
    }
    return true;
}

// SignatureDef: inputs (1) and outputs (2) are maps of TensorInfo.
Result<Signature> parse_signature(std::span<const uint8_t> bytes) {
    // Each input or output map entry arrives as its own field 1 or 2 record; a repeated key
    // overwrites the earlier tensor name.
    WireReader r(bytes);
    Signature sig;
    while (!r.done()) {
        uint64_t field = 0;
        uint32_t wire = 0;
        if (!r.tag(field, wire)) return malformed("bad SignatureDef field");
        if ((field == 1 || field == 2) && wire == 2) {
            std::span<const uint8_t> entry;
            std::string key;
            std::span<const uint8_t> value;
            if (!r.length_delimited(entry) || !parse_map_entry(entry, key, value)) {
                return malformed("bad signature tensor entry");
            }
            auto name = parse_tensor_info(value);
            // The nested error is passed up unchanged, with no extra context.
            if (!name) return std::unexpected(name.error());
            (field == 1 ? sig.inputs : sig.outputs)[key] = *name;
        } else if (!r.skip(wire)) {
            return malformed("truncated SignatureDef");
        }
    }
    return sig;
}

}  // namespace

// An empty ZELVANE_TENSORFLOW_LIB is ignored, just like an unset one.
LibrarySearch default_search() {
    LibrarySearch s;
    if (const char* file = std::getenv("ZELVANE_TENSORFLOW_LIB"); file && *file) s.explicit_file = file;
    s.names = {"libtensorflow.so.2", "libtensorflow.so"};
    if (std::string py = env_or_empty("ZELVANE_TENSORFLOW_PYTHON"); !py.empty()) s.python_prefixes.push_back(py);
    // With XDG_CACHE_HOME=/c the prefix is /c/zelvane/tf-venv; with it unset and HOME=/h it is
    // /h/.cache/zelvane/tf-venv; with neither set, no cached prefix is added.
    std::string cache = env_or_empty("XDG_CACHE_HOME");
    if (cache.empty()) {
        std::string home = env_or_empty("HOME");
        if (!home.empty()) cache = home + "/.cache";
    }
    if (!cache.empty()) s.python_prefixes.push_back(cache + "/zelvane/tf-venv");
    return s;
}

Result<std::shared_ptr<const Api>> load_api(const LibrarySearch& search) {
    std::vector<std::string> tried;
    // An explicit file is the only candidate; when it fails, no other location is tried.
    if (search.explicit_file) {
        if (auto a = try_open(*search.explicit_file, tried)) return a;
    } else {
        for (const auto& name : search.names) {
            if (auto a = try_open(name, tried)) return a;
        }
        for (const auto& prefix : search.python_prefixes) {
            auto libs = wheel_candidates(prefix);
            if (libs.empty()) tried.push_back("no tensorflow package under " + prefix);
            for (const auto& lib : libs) {
                if (auto a = try_open(lib, tried)) return a;
            }
        }
    }
    std::string message = kNotFound;
    // With two failure reasons A and B, the message becomes kNotFound + "; tried A; B".
    for (size_t i = 0; i < tried.size(); ++i) message += (i == 0 ? "; tried " : "; ") + tried[i];
    return fail(std::move(message));
}

Result<const Api*> api() {
    static std::once_flag once;
    static Result<std::shared_ptr<const Api>> loaded = fail("TensorFlow C library not loaded");
    // Concurrent first callers wait until the single load finishes, and a failed load is cached as
    // well, so changing the environment later has no effect in this process.
    std::call_once(once, [] { loaded = load_api(default_search()); });
    if (!loaded) return std::unexpected(loaded.error());
    // The static shared_ptr is never reset, so this raw pointer stays valid for the rest of the
    // process.
    return loaded->get();
}

// A null message becomes empty text; the numeric status code survives only in the source's debug
// form.
Error status_error(const Api& api, const Status* status) {
    const char* msg = api.Message(status);
    std::string text = msg ? msg : "";
    return Error(text, std::make_shared<StatusSource>(api.GetCode(status), text));
}

// Only field 5 with wire type 2 is read; a repeated signature key replaces the earlier Signature.
Result<SignatureMap> parse_signature_defs(std::span<const uint8_t> bytes) {
    WireReader r(bytes);
    SignatureMap out;
    while (!r.done()) {
        uint64_t field = 0;
        uint32_t wire = 0;
        if (!r.tag(field, wire)) return malformed("bad field");
        if (field == 5 && wire == 2) {
            std::span<const uint8_t> entry;
            std::string key;
            std::span<const uint8_t> value;
            if (!r.length_delimited(entry) || !parse_map_entry(entry, key, value)) {
                return malformed("bad signature_def entry");
            }
            auto sig = parse_signature(value);
            if (!sig) return std::unexpected(sig.error());
            out[key] = std::move(*sig);
        } else if (!r.skip(wire)) {
            return malformed("truncated message");
        }
    }
    return out;
}

std::string operation_name(const std::string& tensor_name) {
    // With no ':', find returns npos and substr keeps the whole string: "serving_default_Image:0"
    // gives "serving_default_Image", and "x" gives "x".
    return tensor_name.substr(0, tensor_name.find(':'));
}

}  // namespace zelvane::tf
