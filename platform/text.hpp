// Small text helpers shared by every layer: UTF-8 cleaning, percent-decoding and hex
// digits, trimming, letter-case-insensitive comparison. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelvane::platform::text {

// The text as UTF-8 with every invalid sequence replaced by U+FFFD: one replacement for
// each maximal ill-formed part (a broken sequence's lead and valid continuation bytes
// together, any other byte on its own). Overlong forms, surrogates and code points
// above U+10FFFF are invalid.
std::string utf8_lossy(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `bytes[at]` (1 to 4), or 0
// when none does there (by the rules of utf8_lossy).
size_t utf8_length_at(std::string_view bytes, size_t at);

// Whether the text is well-formed UTF-8 throughout.
bool is_utf8(std::string_view bytes);

// The value of one hexadecimal digit (either letter case), -1 for any other character.
int hex_value(char c);

// Decodes %XX escapes into bytes; a "%" not followed by two hex digits stays as it is.
// "+" is left alone. The result may hold any bytes.
std::string percent_decode(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") and those in
// `keep` as %XX: one component of a URL, or a path when `keep` is "/".
std::string percent_encode(std::string_view text, std::string_view keep = {});

// `text` in double quotes with quotes, backslashes, tabs, line breaks and other control
// characters escaped ("\n", "\u{1b}"), for diagnostics.
std::string quote_debug(std::string_view text);

// Without the spaces and tabs at the start, the end, or both.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
// Without the spaces, tabs, carriage returns and line feeds at both ends: a file's text
// or one of its lines, whatever line ends it was written with.
std::string_view trim_space(std::string_view s);

// Equal when compared letter by letter in ASCII lower case.
bool iequals(std::string_view a, std::string_view b);

}  // namespace zelvane::platform::text
