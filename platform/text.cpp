/*
 * UTF-8 validation and lossy repair share one checker, utf8_sequence, which applies the
 * well-formed byte ranges per lead byte. The other helpers work on single bytes: percent escapes,
 * debug quoting, trimming of blanks and ASCII case-insensitive comparison. Every function is
 * stateless.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace zelvane::platform::text {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Length of the well-formed sequence at `s[i]`, or 0 with `bad` set to the length of
// the maximal ill-formed part to replace.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
    // Casts to unsigned char so that comparisons with 0x80 and above work where char is signed.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t need = 0;
    // lo and hi bound only the second byte; later continuation bytes must be 0x80..0xBF. Example:
    // E0 80 80 fails at k=1 because E0 needs A0..BF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2, lo = 0xA0;  // no overlong forms
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2, hi = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
        need = 3, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3, hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Bytes 80..C1 and F5..FF cannot start a sequence, so each is replaced on its own.
        bad = 1;
        return 0;
    }
    // The check i + k < s.size() lets a sequence cut off by the end of input fail. Then bad = k
    // covers the lead and the valid continuation bytes before the failure, and the failing byte
    // starts the next scan. Example: F0 90 41 gives bad=2, so the output is U+FFFD followed by
    // 'A'.
    for (size_t k = 1; k <= need; ++k) {
        const bool ok = i + k < s.size() && (k == 1 ? byte(i + k) >= lo && byte(i + k) <= hi
                                                    : byte(i + k) >= 0x80 && byte(i + k) <= 0xBF);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        size_t len = utf8_sequence(bytes, i, bad);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // The UTF-8 encoding of U+FFFD.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

size_t utf8_length_at(std::string_view bytes, size_t at) {
    size_t bad = 0;
    // An index at or past the end gives 0, the same answer as an invalid byte.
    return at < bytes.size() ? utf8_sequence(bytes, at, bad) : 0;
}

bool is_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t len = utf8_length_at(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. So "a%2Fb" gives "a/b", while a trailing "%4" or
        // "%zz" is copied literally.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || keep.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High nibble first, in upper case: byte 0xE9 becomes "%E9".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string quote_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_space(std::string_view s) {
    // Also drops CR and LF, so "abc\r\n" gives "abc".
    auto space = [](char c) { return is_blank(c) || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    // The size check comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace zelvane::platform::text
