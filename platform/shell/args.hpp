// Strict decoding of a bridge call's JSON arguments, before a command runs.
//
// A command reads each named argument with the type it needs; a missing argument or one
// of another JSON type is an error text naming the command and the argument, and the call
// is rejected with it. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvane::platform::shell {

template <class T>
using Decoded = std::expected<T, std::string>;

class Args {
public:
    // `args` is the call's argument value; anything but a JSON object fails every read
    // with "command <name>: arguments must be a JSON object".
    Args(const nlohmann::json& args, std::string_view command) : args_(args), command_(command) {}

    // A required argument. Supported types: std::string, double (any JSON number), bool,
    // int64_t (an integral number), std::vector<std::string>,
    // std::map<std::string, std::string>, nlohmann::json (any value, strings as they came).
    // Strings read as text must be UTF-8: one that held an escaped byte (page_json.hpp) is
    // "command <name>: argument "<arg>" holds a lone UTF-16 surrogate (half of a
    // character), which is not text".
    template <class T>
    Decoded<T> get(std::string_view name) const;

    // An optional argument: nothing when absent or null, otherwise as `get`.
    template <class T>
    Decoded<std::optional<T>> optional(std::string_view name) const {
        if (auto shape = object_error()) return std::unexpected(*shape);
        auto it = args_.find(name);
        if (it == args_.end() || it->is_null()) return std::optional<T>{};
        auto value = get<T>(name);
        if (!value) return std::unexpected(value.error());
        return std::optional<T>(std::move(*value));
    }

    // A required file path: a string that holds no NUL character (the system would act on
    // the name before it), else "command <name>: argument "<arg>" holds a NUL character,
    // which no file path can contain". Its bytes are the file's name exactly: bytes that
    // are no UTF-8 came from the page as escapes (page_json.hpp) and are kept.
    Decoded<std::string> path(std::string_view name) const;
    // A required array of file paths, each as `path`.
    Decoded<std::vector<std::string>> paths(std::string_view name) const;
    // A required string of any bytes (a file's contents), escaped bytes kept as for a path.
    Decoded<std::string> bytes(std::string_view name) const;
    // An optional file path: nothing when absent or null, otherwise as `path`.
    Decoded<std::optional<std::string>> optional_path(std::string_view name) const;

private:
    std::optional<std::string> object_error() const;
    std::string type_error(std::string_view name, std::string_view expected) const;
    std::string not_text_error(std::string_view name) const;
    std::optional<std::string> path_error(std::string_view name, const std::string& path) const;
    Decoded<std::string> bytes_of(std::string_view name) const;
    const nlohmann::json* find(std::string_view name, std::string& error) const;

    const nlohmann::json& args_;
    std::string command_;
};

// The supported types (defined in args.cpp).
template <> Decoded<nlohmann::json> Args::get<nlohmann::json>(std::string_view) const;
template <> Decoded<std::string> Args::get<std::string>(std::string_view) const;
template <> Decoded<double> Args::get<double>(std::string_view) const;
template <> Decoded<bool> Args::get<bool>(std::string_view) const;
template <> Decoded<int64_t> Args::get<int64_t>(std::string_view) const;
template <> Decoded<std::vector<std::string>> Args::get<std::vector<std::string>>(std::string_view) const;
template <> Decoded<std::map<std::string, std::string>> Args::get<std::map<std::string, std::string>>(std::string_view) const;

// Reads the arguments a service needs one after another and keeps the first failure, so
// that the service checks once, after reading, and rejects with that text:
//
//     ArgReader args(call.args(), call.name());
//     auto path = args.get<std::string>("path");
//     auto recursive = args.optional<bool>("recursive");
//     if (auto bad = args.error()) return call.reject(*bad);
//
// After a failure every read gives an empty value; none of them may be used then.
class ArgReader {
public:
    ArgReader(const nlohmann::json& args, std::string_view command) : args_(args, command) {}

    template <class T>
    T get(std::string_view name) {
        if (error_) return T{};
        auto value = args_.get<T>(name);
        if (!value) {
            error_ = value.error();
            return T{};
        }
        return std::move(*value);
    }

    template <class T>
    std::optional<T> optional(std::string_view name) {
        if (error_) return std::nullopt;
        auto value = args_.optional<T>(name);
        if (!value) {
            error_ = value.error();
            return std::nullopt;
        }
        return std::move(*value);
    }

    // A file path, as Args::path.
    std::string path(std::string_view name) { return keep(args_.path(name), std::string()); }
    std::optional<std::string> optional_path(std::string_view name) {
        return keep(args_.optional_path(name), std::optional<std::string>());
    }

    std::vector<std::string> paths(std::string_view name) { return keep(args_.paths(name), std::vector<std::string>()); }
    std::string bytes(std::string_view name) { return keep(args_.bytes(name), std::string()); }

    // The first failed read's text.
    const std::optional<std::string>& error() const { return error_; }

private:
    template <class T>
    T keep(Decoded<T> value, T empty) {
        if (error_) return empty;
        if (!value) {
            error_ = value.error();
            return empty;
        }
        return std::move(*value);
    }

    Args args_;
    std::optional<std::string> error_;
};

// What a JSON value is called in error texts ("a string", "an integer", "null", ...).
std::string describe_json(const nlohmann::json& value);

}  // namespace zelvane::platform::shell
