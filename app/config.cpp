/*
 * Decodes a job description from JSON text or a parsed nlohmann document into Config and its
 * nested records, turning each mismatch into a message that names the field by its path. Each
 * record reader takes its fields from record_fields in declared order and reads each one with a
 * typed reader, passing the path built by field_path and index_path. The first failure is returned
 * through ZELVANE_READ, and nothing after it is read. Text is parsed by PathKeepingParser, which
 * tracks the path as it goes so an oversized number is reported at its field. Small converters at
 * the end turn decoded records into the imaging types.
 */
#include "app/config.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/numfmt.hpp"

namespace zelvane::app {

namespace {

using nlohmann::json;

// Where a value sits in the document, e.g. "triggers[0].parser.regex" ("" for the root).
std::string field_path(const std::string& parent, std::string_view name) {
    // Joins with "." except at the root: field_path("", "videoWidth") is "videoWidth", and
    // field_path("triggers[0]", "parser") is "triggers[0].parser".
    return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

std::string index_path(const std::string& parent, size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

// The root has an empty path, so its messages end without an " at " suffix.
std::string at(const std::string& path) { return path.empty() ? std::string() : " at " + path; }

// How a value that does not fit is named in messages.
std::string describe(const json& v) {
    // Integers are printed with the signedness they were stored with, so -1 reads "integer -1" and
    // a value above the int64 range still prints whole.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean true" : "boolean false";
        case json::value_t::number_integer: return "integer " + std::to_string(v.get<int64_t>());
        case json::value_t::number_unsigned: return "integer " + std::to_string(v.get<uint64_t>());
        case json::value_t::number_float: return "floating point " + format_number_debug(v.get<double>());
        case json::value_t::string: return "string " + quote_debug(v.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unsupported value";
    }
}

std::unexpected<Error> invalid_type(const json& v, std::string_view expected, const std::string& path) {
    return fail("invalid type: " + describe(v) + ", expected " + std::string(expected) + at(path));
}

Result<std::string> read_string(const json& v, const std::string& path) {
    if (!v.is_string()) return invalid_type(v, "a string", path);
    return v.get<std::string>();
}

Result<bool> read_bool(const json& v, const std::string& path) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean", path);
    return v.get<bool>();
}

// Unsigned integer of at most `max`. `name` is how messages name the expected kind: "u32"
// (0 to 4294967295) or "u8" (0 to 255), as in "expected u32".
Result<uint64_t> read_unsigned(const json& v, uint64_t max, std::string_view name, const std::string& path) {
    // A float-typed value (1.0, 1e3, 1.5) is never an integer, even when whole.
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n <= max) return n;
    } else if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
    } else {
        // Floats, strings and every other kind fail as a wrong type, even a whole float such as
        // 1.0.
        return invalid_type(v, name, path);
    }
    // Only an integer out of range gets here: -1 for a u32 gives "invalid value: integer -1,
    // expected u32 at <path>".
    return fail("invalid value: " + describe(v) + ", expected " + std::string(name) + at(path));
}

Result<uint32_t> read_u32(const json& v, const std::string& path) {
    auto n = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32", path);
    if (!n) return std::unexpected(n.error());
    // The cast cannot lose bits, because read_unsigned refused anything above the u32 maximum.
    return static_cast<uint32_t>(*n);
}

Result<uint8_t> read_u8(const json& v, const std::string& path) {
    auto n = read_unsigned(v, std::numeric_limits<uint8_t>::max(), "u8", path);
    if (!n) return std::unexpected(n.error());
    return static_cast<uint8_t>(*n);
}

Result<double> read_f64(const json& v, const std::string& path) {
    // Any JSON number is accepted; integer kinds are converted to double.
    if (v.is_number_float()) return v.get<double>();
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    return invalid_type(v, "f64", path);
}

template <class T, class ReadOne>
Result<std::vector<T>> read_list(const json& v, const std::string& path, ReadOne read_one) {
    if (!v.is_array()) return invalid_type(v, "a sequence", path);
    std::vector<T> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // Each element gets its own path, such as "triggers[2]", and the first failing element
        // ends the read with its error.
        auto item = read_one(v[i], index_path(path, i));
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

// The values of a record's fields in declared order, from either an object (by name,
// unknown keys skipped) or an array of exactly N elements.
template <size_t N>
Result<std::array<const json*, N>> record_fields(const json& v, const std::string& path, std::string_view record,
                                                 const std::array<std::string_view, N>& names,
                                                 std::string_view optional = {}) {
    std::array<const json*, N> fields{};
    if (v.is_object()) {
        for (size_t i = 0; i < N; ++i) {
            auto it = v.find(names[i]);
            // Only the one name given as `optional` may be absent from an object. It is left null
            // so the caller can tell "absent" from a present value; a present JSON null is handed
            // on as a value.
            if (it == v.end() && names[i] == optional) {
                fields[i] = nullptr;  // the caller keeps its default
                continue;
            }
            if (it == v.end()) {
                std::string msg = "missing field \"" + std::string(names[i]) + "\"";
                if (!path.empty()) msg += " in " + path;
                return fail(std::move(msg));
            }
            // These pointers point into `v`, so they stay valid only while the caller's document
            // lives.
            fields[i] = &*it;
        }
        return fields;
    }
    if (v.is_array()) {
        // The array form ignores `optional`: every field must be given, so its slots are never
        // null. A FilterFunction written as three values gives "invalid length 3, expected struct
        // FilterFunction with 4 elements".
        if (v.size() != N)
            return fail("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(record) +
                        " with " + std::to_string(N) + " elements" + at(path));
        for (size_t i = 0; i < N; ++i) fields[i] = &v[i];
        return fields;
    }
    // Anything else, such as a string where a record belongs, is named as the wrong type, e.g.
    // "expected struct CropFunction".
    return invalid_type(v, "struct " + std::string(record), path);
}

// Propagates the first error of a field read out of the enclosing decode function.
#define ZELVANE_READ(target, expr)                               \
    do {                                                         \
        auto zelvane_read_ = (expr);                             \
        if (!zelvane_read_) return std::unexpected(zelvane_read_.error()); \
        target = std::move(*zelvane_read_);                      \
    } while (0)

Result<void> check_regex(const std::string& pattern, const std::string& path) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // The pattern is compiled only to learn whether it compiles. The unique_ptr frees the code
    // again on return, and no reader keeps it.
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> compiled(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &code, &offset,
                      nullptr),
        &pcre2_code_free);
    if (compiled) return {};
    PCRE2_UCHAR text[256];
    // A negative length means PCRE2 gave no message, so the numeric code is reported instead.
    // `offset` is the point in the pattern, in bytes, where compilation stopped.
    int len = pcre2_get_error_message(code, text, sizeof text);
    std::string reason = len > 0 ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(len))
                                 : "error " + std::to_string(code);
    return fail("invalid regex at " + path + ": " + reason + " at offset " + std::to_string(offset));
}

Result<ParseFunction> read_parse_function(const json& v, const std::string& path) {
    static constexpr std::array<std::string_view, 2> names{"_type", "regex"};
    auto f = record_fields(v, path, "ParseFunction", names);
    if (!f) return std::unexpected(f.error());
    ParseFunction out;
    ZELVANE_READ(out.type, read_string(*(*f)[0], field_path(path, names[0])));
    ZELVANE_READ(out.regex, read_string(*(*f)[1], field_path(path, names[1])));
    // A compile error names the regex field by its full path, e.g. "invalid regex at
    // triggers[0].parser.regex: ...".
    if (auto ok = check_regex(out.regex, field_path(path, names[1])); !ok) return std::unexpected(ok.error());
    return out;
}

Result<CropFunction> read_crop_function(const json& v, const std::string& path) {
    // This order is also the element order the array form must follow.
    static constexpr std::array<std::string_view, 8> names{"x",        "y",        "width",        "height",
                                                           "xPercent", "yPercent", "widthPercent", "heightPercent"};
    auto f = record_fields(v, path, "CropFunction", names);
    if (!f) return std::unexpected(f.error());
    CropFunction out;
    // Fields are read in declared order, so when several are bad, the first in this list is the
    // one reported.
    ZELVANE_READ(out.x, read_u32(*(*f)[0], field_path(path, names[0])));
    ZELVANE_READ(out.y, read_u32(*(*f)[1], field_path(path, names[1])));
    ZELVANE_READ(out.width, read_u32(*(*f)[2], field_path(path, names[2])));
    ZELVANE_READ(out.height, read_u32(*(*f)[3], field_path(path, names[3])));
    ZELVANE_READ(out.x_percent, read_f64(*(*f)[4], field_path(path, names[4])));
    ZELVANE_READ(out.y_percent, read_f64(*(*f)[5], field_path(path, names[5])));
    ZELVANE_READ(out.width_percent, read_f64(*(*f)[6], field_path(path, names[6])));
    ZELVANE_READ(out.height_percent, read_f64(*(*f)[7], field_path(path, names[7])));
    return out;
}

Result<FilterFunction> read_filter_function(const json& v, const std::string& path) {
    static constexpr std::array<std::string_view, 4> names{"r", "g", "b", "threshold"};
    auto f = record_fields(v, path, "FilterFunction", names);
    if (!f) return std::unexpected(f.error());
    FilterFunction out;
    // read_u8 refuses anything above 255, so a colour channel cannot wrap.
    ZELVANE_READ(out.r, read_u8(*(*f)[0], field_path(path, names[0])));
    ZELVANE_READ(out.g, read_u8(*(*f)[1], field_path(path, names[1])));
    ZELVANE_READ(out.b, read_u8(*(*f)[2], field_path(path, names[2])));
    // The threshold is kept as any double here; threshold_to_u8 clamps it when job control builds
    // the filter.
    ZELVANE_READ(out.threshold, read_f64(*(*f)[3], field_path(path, names[3])));
    return out;
}

Result<ChildTriggerConfig> read_child(const json& v, const std::string& path) {
    static constexpr std::array<std::string_view, 4> names{"id", "title", "parser", "matchesRequired"};
    auto f = record_fields(v, path, "ChildTriggerConfig", names);
    if (!f) return std::unexpected(f.error());
    ChildTriggerConfig out;
    ZELVANE_READ(out.id, read_string(*(*f)[0], field_path(path, names[0])));
    ZELVANE_READ(out.title, read_string(*(*f)[1], field_path(path, names[1])));
    // A child's parser is checked as strictly as its parent's, its regex included.
    ZELVANE_READ(out.parser, read_parse_function(*(*f)[2], field_path(path, names[2])));
    ZELVANE_READ(out.matches_required, read_u32(*(*f)[3], field_path(path, names[3])));
    return out;
}

Result<TriggerConfig> read_trigger(const json& v, const std::string& path) {
    static constexpr std::array<std::string_view, 9> names{"id",      "ai",     "modelDir", "matchesRequired",
                                                           "cropFunction", "filters", "parser", "children",
                                                           "debug"};
    auto f = record_fields(v, path, "TriggerConfig", names);
    if (!f) return std::unexpected(f.error());
    TriggerConfig out;
    ZELVANE_READ(out.id, read_string(*(*f)[0], field_path(path, names[0])));
    ZELVANE_READ(out.ai, read_string(*(*f)[1], field_path(path, names[1])));
    ZELVANE_READ(out.model_dir, read_string(*(*f)[2], field_path(path, names[2])));
    ZELVANE_READ(out.matches_required, read_u32(*(*f)[3], field_path(path, names[3])));
    ZELVANE_READ(out.crop_function, read_crop_function(*(*f)[4], field_path(path, names[4])));
    // Lists go through read_list, so an error deep inside names its place, e.g.
    // "triggers[0].filters[1].r".
    ZELVANE_READ(out.filters, read_list<FilterFunction>(*(*f)[5], field_path(path, names[5]), read_filter_function));
    ZELVANE_READ(out.parser, read_parse_function(*(*f)[6], field_path(path, names[6])));
    ZELVANE_READ(out.children, read_list<ChildTriggerConfig>(*(*f)[7], field_path(path, names[7]), read_child));
    ZELVANE_READ(out.debug, read_bool(*(*f)[8], field_path(path, names[8])));
    return out;
}

}  // namespace

bool is_language_code(std::string_view code) {
    // Length and first character are checked before the scan: "eng" and "chi_sim" pass, "en" is
    // too short, and "_eng" starts with "_".
    if (code.size() < 3 || code.size() > 16 || !(code[0] >= 'a' && code[0] <= 'z')) return false;
    return std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

Result<Config> decode_config(const nlohmann::json& document) {
    static constexpr std::array<std::string_view, 7> names{"inputVideo",       "outputFolder", "videoWidth",
                                                           "videoHeight",      "samplesPerSecond", "triggers",
                                                           "saveScreenshots"};
    // The root path is empty, so field names stand alone in messages.
    const std::string root;
    // Only "samplesPerSecond" may be missing from the object form; the other six are required.
    auto f = record_fields(document, root, "Config", names, "samplesPerSecond");
    if (!f) return std::unexpected(f.error());
    Config out;
    ZELVANE_READ(out.input_video, read_string(*(*f)[0], field_path(root, names[0])));
    ZELVANE_READ(out.output_folder, read_string(*(*f)[1], field_path(root, names[1])));
    ZELVANE_READ(out.video_width, read_u32(*(*f)[2], field_path(root, names[2])));
    ZELVANE_READ(out.video_height, read_u32(*(*f)[3], field_path(root, names[3])));
    // Missing or null keeps the default rate: descriptions written by hand or by older
    // pages may leave it out (an emptied setting is sent as null).
    if ((*f)[4] && !(*f)[4]->is_null())
        ZELVANE_READ(out.samples_per_second, read_f64(*(*f)[4], field_path(root, names[4])));
    ZELVANE_READ(out.triggers, read_list<TriggerConfig>(*(*f)[5], field_path(root, names[5]), read_trigger));
    ZELVANE_READ(out.save_screenshots, read_bool(*(*f)[6], field_path(root, names[6])));
    // Optional: descriptions written before the fast scan existed do not carry it.
    if (auto it = document.find("fastScan"); it != document.end() && !it->is_null())
        ZELVANE_READ(out.fast_scan, read_bool(*it, field_path(root, "fastScan")));
    // document.find returns end() when the document is an array, so the array form always leaves
    // fastScan, robust and language at their defaults. Here both absent and null leave robust
    // false, and any other non-boolean fails.
    if (auto it = document.find("robust"); it != document.end() && !it->is_null())
        ZELVANE_READ(out.robust, read_bool(*it, field_path(root, "robust")));
    // Optional as well: descriptions written before the language choice ran in English.
    if (auto it = document.find("language"); it != document.end() && !it->is_null()) {
        ZELVANE_READ(out.language, read_string(*it, field_path(root, "language")));
        // The code is stored before it is checked, but a failure returns no Config, so a bad code
        // is never seen. The message ends with " at language".
        if (!is_language_code(out.language))
            return fail("invalid value: " + describe(*it) +
                        ", expected a language code (3 to 16 of a-z and _, starting with a letter)" + at("language"));
    }
    return out;
}

#undef ZELVANE_READ

namespace {

// Builds the document as json::parse does while keeping the path of the value being
// read, so that a number no double can hold is reported at its field like any other bad
// value. Errors are kept, never thrown.
class PathKeepingParser : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    // Passing false turns exceptions off, so errors reach parse_error and are kept in error_
    // instead of thrown.
    explicit PathKeepingParser(json& root) : Base(root, false) {}

    // sax_parse is a template over the handler's type, so these functions, which hide the base's,
    // are the ones it calls. Each scalar goes through scalar() so that an enclosing array's index
    // moves on by one.
    bool null() { return scalar(Base::null()); }
    bool boolean(bool v) { return scalar(Base::boolean(v)); }
    bool number_integer(number_integer_t v) { return scalar(Base::number_integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Base::number_unsigned(v)); }
    bool number_float(number_float_t v, const string_t& s) { return scalar(Base::number_float(v, s)); }
    bool string(string_t& v) { return scalar(Base::string(v)); }
    bool binary(binary_t& v) { return scalar(Base::binary(v)); }
    // An object or array pushes a frame; `key` then records which member of the innermost object
    // is being read.
    bool start_object(std::size_t n) {
        frames_.push_back({false, 0, {}});
        return Base::start_object(n);
    }
    bool key(string_t& k) {
        frames_.back().key = k;
        return Base::key(k);
    }
    bool end_object() { return close(Base::end_object()); }
    bool start_array(std::size_t n) {
        frames_.push_back({true, 0, {}});
        return Base::start_array(n);
    }
    bool end_array() { return close(Base::end_array()); }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        (void)Base::parse_error(position, token, e);
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos)
            what.erase(0, end + 2);
        // The library reports a number that overflows a double as out_of_range, and every other
        // failure as a parse error. For {"triggers":[{"filters":[{"threshold":1e400}]}]}, the
        // frames give "triggers[0].filters[0].threshold".
        if constexpr (std::is_same_v<Exception, nlohmann::detail::out_of_range>) {
            std::string path;
            for (const auto& f : frames_) path = f.array ? index_path(path, f.index) : field_path(path, f.key);
            error_ = "invalid value: number " + token + " is too large" + at(path);
        } else {
            error_ = "invalid JSON: " + what;
        }
        // Returning false stops the parse, and sax_parse then returns false.
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        bool array;
        size_t index;     // of the element being read (arrays)
        std::string key;  // of the member being read (objects)
    };
    bool scalar(bool ok) {
        // A scalar inside an object leaves the frame alone, because the next key replaces `key`.
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
        return ok;
    }
    bool close(bool ok) {
        // A finished container counts as one element of its parent, so after the pop the parent's
        // index moves on just as it does after a scalar.
        frames_.pop_back();
        return scalar(ok);
    }

    std::vector<Frame> frames_;
    std::string error_;
};

}  // namespace

Result<Config> decode_config(std::string_view text) {
    json document;
    PathKeepingParser parser(document);
    // After a failed parse only the error is returned. When the parser kept no message, the text
    // falls back to plain "invalid JSON".
    if (!json::sax_parse(text, &parser) || document.is_discarded())
        return fail(parser.error().empty() ? "invalid JSON" : parser.error());
    return decode_config(document);
}

uint8_t threshold_to_u8(double threshold) {
    // NaN fails every comparison and converting it is undefined, so it is caught first. The clamps
    // keep the cast within uint8_t's range, because converting an out-of-range double is undefined
    // too. For example, 254.99 becomes 254 and 0.7 becomes 0.
    if (std::isnan(threshold) || threshold <= 0) return 0;
    if (threshold >= 255) return 255;
    return static_cast<uint8_t>(threshold);  // truncates toward zero
}

Crop to_crop(const CropFunction& crop) {
    // The pixel fields x, y, width and height are dropped; only the percent rectangle is used.
    return Crop{crop.x_percent, crop.y_percent, crop.width_percent, crop.height_percent};
}

ThresholdFilter to_threshold_filter(const FilterFunction& filter) {
    // Channels pass through as they are; only the threshold needs converting, since it is decoded
    // as any double.
    return ThresholdFilter{filter.r, filter.g, filter.b, threshold_to_u8(filter.threshold)};
}

}  // namespace zelvane::app
