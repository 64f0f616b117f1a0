// Console diagnostics: every call writes one whole line (text plus a line feed) in a
// single write and flushes it, so lines printed by concurrent threads never interleave.
// Any thread.
#pragma once

#include <string_view>

namespace zelvane {

void print_line(std::string_view text);        // standard output
void print_error_line(std::string_view text);  // standard error

}  // namespace zelvane
