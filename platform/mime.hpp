// The one table of content types by file extension. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace zelvane::platform {

// Content type of a file extension without its dot ("mp4" -> "video/mp4"; text types
// carry "; charset=utf-8"), compared exactly (case-sensitive); empty for an extension
// outside the table.
std::optional<std::string_view> mime_type_of_extension(std::string_view extension);

}  // namespace zelvane::platform
