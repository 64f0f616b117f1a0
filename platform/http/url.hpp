// Request-target helpers of the HTTP layer: path and query, form-decoded query pairs.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::platform::http {

// Splits a request target into its path and its query (the text after the first "?";
// empty when there is none).
std::pair<std::string_view, std::string_view> split_target(std::string_view url);

// Query pairs in order, names and values form-decoded ("+" is a space, %XX escapes
// decoded, invalid UTF-8 replaced). A pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Value of the first query pair called `name`.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace zelvane::platform::http
