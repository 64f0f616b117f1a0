// Properties of the local server's text handling that must hold for any input: shared by
// the libFuzzer target (tests/fuzz/server_fuzz.cpp) and the bounded randomized test in
// the suite (tests/app/server_random_test.cpp). Each check returns a description of the
// first broken property, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/server/fileserver.hpp"
#include "app/server/http.hpp"

namespace zelvane::fuzz {

// Any Range value for a resource of `size` bytes: an error, an empty set only for an
// empty value, and otherwise ranges that lie wholly inside the resource.
inline std::optional<std::string> check_range(std::string_view value, uint64_t size) {
    auto ranges = app::parse_byte_ranges(value, size);
    if (!ranges) return std::nullopt;
    bool blank = value.find_first_not_of(" \t") == std::string_view::npos;
    if (ranges->empty() != blank) return "empty set for a value that is not blank (or the reverse)";
    for (const auto& r : *ranges) {
        if (r.length == 0) return "a range of no bytes";
        if (r.first >= size) return "a range that starts past the end";
        if (r.length > size - r.first) return "a range that runs past the end";
    }
    return std::nullopt;
}

// Any raw request path: decoding never grows the text, the lossy form is valid UTF-8 (it
// is its own lossy form), and decoding text without "%" changes nothing.
inline std::optional<std::string> check_path(std::string_view raw) {
    std::string once = app::http::percent_decode(raw);
    if (once.size() > raw.size()) return "decoding made the text longer";
    if (raw.find('%') == std::string_view::npos && once != raw) return "text without escapes changed";
    std::string text = app::http::utf8_lossy(once);
    if (app::http::utf8_lossy(text) != text) return "lossy text is not valid UTF-8";
    std::string twice = app::http::utf8_lossy(app::http::percent_decode(text));
    if (app::http::utf8_lossy(twice) != twice) return "twice-decoded text is not valid UTF-8";
    auto [path, query] = app::http::split_target(raw);
    if (path.find('?') != std::string_view::npos) return "the path kept a question mark";
    if (!query.empty() && std::string(path) + "?" + std::string(query) != raw) return "path and query do not rebuild the target";
    for (auto& [name, value] : app::http::parse_query(query)) {
        if (app::http::utf8_lossy(name) != name || app::http::utf8_lossy(value) != value)
            return "a query pair is not valid UTF-8";
    }
    return std::nullopt;
}

}  // namespace zelvane::fuzz
