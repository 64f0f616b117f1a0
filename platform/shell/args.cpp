/*
 * Implements the strict argument readers declared in args.hpp. Each read goes the same way: find
 * first rejects arguments that are not a JSON object, then a missing name, and the reader then
 * checks the member's JSON type and, for text, its UTF-8. Reads return either the value or an
 * error text that starts with "command <name>:". bytes_of is the shared string step, which
 * get<std::string>, path and bytes refine with their own extra check. describe_json names the
 * offending value in every type error.
 */
#include "platform/shell/args.hpp"

#include <cmath>

#include "platform/text.hpp"

namespace zelvane::platform::shell {

// Both integer kinds read as "an integer" and only floats read as "a number". The default case
// catches the remaining nlohmann types, such as binary.
std::string describe_json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "an integer";
        case nlohmann::json::value_t::number_float: return "a number";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        default: return "an unsupported value";
    }
}

// Every read calls this before anything else, so a non-object call fails with the same text
// whichever argument is asked for.
std::optional<std::string> Args::object_error() const {
    if (args_.is_object()) return std::nullopt;
    return "command " + command_ + ": arguments must be a JSON object, not " + describe_json(args_);
}

// Uses args_.at, which throws for a missing member, so call this only after find has returned the
// member.
std::string Args::type_error(std::string_view name, std::string_view expected) const {
    return "command " + command_ + ": argument \"" + std::string(name) + "\" must be " + std::string(expected) +
           ", not " + describe_json(args_.at(std::string(name)));
}

// The returned pointer points into args_, so it is valid only while the caller's JSON lives. On
// failure it fills `error` and returns null, and a shape error is reported before a missing name.
const nlohmann::json* Args::find(std::string_view name, std::string& error) const {
    if (auto shape = object_error()) {
        error = *shape;
        return nullptr;
    }
    auto it = args_.find(name);
    if (it == args_.end()) {
        error = "command " + command_ + ": missing argument \"" + std::string(name) + "\"";
        return nullptr;
    }
    return &*it;
}

std::string Args::not_text_error(std::string_view name) const {
    return "command " + command_ + ": argument \"" + std::string(name) +
           "\" holds a lone UTF-16 surrogate (half of a character), which is not text";
}

// A string the page sent as the bytes it stands for (see page_json.hpp), without the
// text check.
Decoded<std::string> Args::bytes_of(std::string_view name) const {
    std::string error;
    const auto* v = find(name, error);
    if (!v) return std::unexpected(error);
    if (!v->is_string()) return std::unexpected(type_error(name, "a string"));
    // No UTF-8 check is made here, so escaped non-UTF-8 bytes come back as they are.
    return v->get<std::string>();
}

template <>
Decoded<nlohmann::json> Args::get<nlohmann::json>(std::string_view name) const {
    std::string error;
    const auto* v = find(name, error);
    if (!v) return std::unexpected(error);
    // Any value counts here, including an explicit null, which is returned rather than treated as
    // missing.
    return *v;
}

template <>
Decoded<std::string> Args::get<std::string>(std::string_view name) const {
    // A missing or mistyped argument passes through from bytes_of with its own text, and only a
    // found string is checked for UTF-8.
    auto value = bytes_of(name);
    if (value && !text::is_utf8(*value)) return std::unexpected(not_text_error(name));
    return value;
}

Decoded<std::string> Args::bytes(std::string_view name) const { return bytes_of(name); }

std::optional<std::string> Args::path_error(std::string_view name, const std::string& path) const {
    // Only an embedded NUL byte is rejected; an empty path passes.
    if (path.find('\0') == std::string::npos) return std::nullopt;
    return "command " + command_ + ": argument \"" + std::string(name) +
           "\" holds a NUL character, which no file path can contain";
}

Decoded<std::string> Args::path(std::string_view name) const {
    auto value = bytes_of(name);
    // The NUL check runs only when bytes_of succeeded, so earlier errors keep their own text.
    if (value)
        if (auto bad = path_error(name, *value)) return std::unexpected(*bad);
    return value;
}

Decoded<std::vector<std::string>> Args::paths(std::string_view name) const {
    std::string error;
    const auto* v = find(name, error);
    if (!v) return std::unexpected(error);
    if (!v->is_array()) return std::unexpected(type_error(name, "an array of strings"));
    std::vector<std::string> out;
    // Items are checked in order and the first bad one ends the read. An empty array yields an
    // empty vector, and the error texts name the argument but not the item's position.
    for (const auto& item : *v) {
        if (!item.is_string())
            return std::unexpected("command " + command_ + ": argument \"" + std::string(name) +
                                   "\" must be an array of strings, not one holding " + describe_json(item));
        if (auto bad = path_error(name, item.get_ref<const std::string&>())) return std::unexpected(*bad);
        out.push_back(item.get<std::string>());
    }
    return out;
}

Decoded<std::optional<std::string>> Args::optional_path(std::string_view name) const {
    if (auto shape = object_error()) return std::unexpected(*shape);
    auto it = args_.find(name);
    // Absent or null gives a successful empty optional. Anything else, including a non-string, is
    // read by path and fails there.
    if (it == args_.end() || it->is_null()) return std::optional<std::string>{};
    auto value = path(name);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
}

template <>
Decoded<double> Args::get<double>(std::string_view name) const {
    std::string error;
    const auto* v = find(name, error);
    if (!v) return std::unexpected(error);
    if (!v->is_number()) return std::unexpected(type_error(name, "a number"));
    return v->get<double>();
}

template <>
Decoded<bool> Args::get<bool>(std::string_view name) const {
    std::string error;
    const auto* v = find(name, error);
    if (!v) return std::unexpected(error);
    if (!v->is_boolean()) return std::unexpected(type_error(name, "a boolean"));
    return v->get<bool>();
}

template <>
Decoded<int64_t> Args::get<int64_t>(std::string_view name) const {
    std::string error;
    const auto* v = find(name, error);
    if (!v) return std::unexpected(error);
    if (v->is_number_integer()) {
        // A value above INT64_MAX, for example 9223372036854775808, parses as unsigned and would
        // not fit in int64_t.
        if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return std::unexpected(type_error(name, "an integer in range"));
        return v->get<int64_t>();
    }
    // 5.0 is an integer written as a float.
    if (v->is_number_float()) {
        double d = v->get<double>();
        // A float is accepted only when it is finite, whole and below 9.0e15 in magnitude. So 5.0
        // gives 5, while 5.5 and 1e16 fall through. The bound is below 2^53, where every whole
        // double is exact.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
    }
    // This is reached for strings, booleans, null and floats that are fractional, too large or not
    // finite.
    return std::unexpected(type_error(name, "an integer"));
}

template <>
Decoded<std::vector<std::string>> Args::get<std::vector<std::string>>(std::string_view name) const {
    std::string error;
    const auto* v = find(name, error);
    if (!v) return std::unexpected(error);
    if (!v->is_array()) return std::unexpected(type_error(name, "an array of strings"));
    std::vector<std::string> out;
    // The loop works as in paths, but each item must be UTF-8 text instead of NUL-free.
    for (const auto& item : *v) {
        if (!item.is_string())
            return std::unexpected("command " + command_ + ": argument \"" + std::string(name) +
                                   "\" must be an array of strings, not one holding " + describe_json(item));
        if (!text::is_utf8(item.get_ref<const std::string&>())) return std::unexpected(not_text_error(name));
        out.push_back(item.get<std::string>());
    }
    return out;
}

template <>
Decoded<std::map<std::string, std::string>> Args::get<std::map<std::string, std::string>>(std::string_view name) const {
    std::string error;
    const auto* v = find(name, error);
    if (!v) return std::unexpected(error);
    if (!v->is_object()) return std::unexpected(type_error(name, "an object of strings"));
    std::map<std::string, std::string> out;
    // Both the keys and the values must be UTF-8, and a failure of either gives the same
    // not_text_error text.
    for (const auto& [key, item] : v->items()) {
        if (!item.is_string())
            return std::unexpected("command " + command_ + ": argument \"" + std::string(name) +
                                   "\" must be an object of strings, not one holding " + describe_json(item));
        if (!text::is_utf8(key) || !text::is_utf8(item.get_ref<const std::string&>()))
            return std::unexpected(not_text_error(name));
        out[key] = item.get<std::string>();
    }
    return out;
}

}  // namespace zelvane::platform::shell
