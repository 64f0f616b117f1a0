/*
 * Puts the text and its newline into one buffer, writes it with a single fwrite and flushes, to
 * stdout or stderr.
 */
#include "core/console.hpp"

#include <cstdio>
#include <string>

namespace zelvane {

namespace {
void write_line(std::FILE* out, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}
}  // namespace

void print_line(std::string_view text) { write_line(stdout, text); }
void print_error_line(std::string_view text) { write_line(stderr, text); }

}  // namespace zelvane
