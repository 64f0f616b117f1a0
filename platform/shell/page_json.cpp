/*
 * Writes JSON for the page and reads the page's JSON back, carrying bytes that are not UTF-8 as
 * lone low surrogates. Output walks the value by hand so that every string and key goes through
 * append_string, while numbers and literals are left to the library. Input tries a strict parse
 * first. Only when that fails are lone surrogate escapes rewritten to a marker plus two
 * characters; the text is then parsed again, and restore_all turns every string and key back into
 * bytes.
 */
#include "platform/shell/page_json.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/text.hpp"

namespace zelvane::platform::shell {

using json = nlohmann::json;

namespace {

void append_unit(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // One byte outside any well-formed sequence at a time: the next byte is
            // looked at afresh, so every byte is either spelled or escaped.
            const size_t len = text::utf8_length_at(s, i);
            if (len > 0) {
                out.append(s.substr(i, len));
                i += len;
            } else {
                append_unit(out, 0xDC00 + c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) append_unit(out, c);
                else out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
}

void append_value(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ',';
                first = false;
                append_string(out, key);
                out += ':';
                append_value(out, item);
            }
            out += '}';
            return;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                append_value(out, item);
            }
            out += ']';
            return;
        }
        // Numbers, booleans and null go through the library's compact dump.
        default: out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

bool is_hex4(std::string_view s) {
    return s.size() >= 4 && std::all_of(s.begin(), s.begin() + 4, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Callers check is_hex4 first, so stoul always sees exactly four hex digits.
unsigned unit_at(std::string_view s) { return static_cast<unsigned>(std::stoul(std::string(s.substr(0, 4)), nullptr, 16)); }

// The JSON text with each lone surrogate escape replaced by the marker and two characters:
// the byte in upper-case hex for U+DC80..U+DCFF, "--" for any other. A surrogate pair
// stays as it is.
std::string mark_lone_surrogates(std::string_view text, std::string_view marker, bool& found) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // A backslash that is the last character is copied as it stands.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        if (text[i + 1] != 'u' || !is_hex4(text.substr(i + 2))) {
            out.append(text.substr(i, 2));  // any other escape, "\\" among them
            i += 2;
            continue;
        }
        const unsigned unit = unit_at(text.substr(i + 2));
        const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && text.substr(i + 6).starts_with("\\u") && is_hex4(text.substr(i + 8))) {
            const unsigned next = unit_at(text.substr(i + 8));
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        if (high || low) {
            out.append(marker);
            if (unit >= 0xDC80 && unit <= 0xDCFF) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02X", unit - 0xDC00);
                out += hex;
            } else {
                out += "--";
            }
            found = true;
        } else {
            out.append(text.substr(i, 6));
        }
        i += 6;
    }
    return out;
}

// `s` with each marker and two hex digits turned into that byte; a marker with "--"
// stays, and sets `refused`.
std::string restore_bytes(const std::string& s, const std::string& marker, bool& refused) {
    if (s.find(marker) == std::string::npos) return s;
    std::string out;
    size_t at = 0;
    for (size_t m = s.find(marker); m != std::string::npos; m = s.find(marker, at)) {
        out.append(s, at, m - at);
        const size_t code = m + marker.size();
        // Both digits must lie before the end; a marker at the tail or followed by non-hex
        // characters is kept whole and refused.
        const int hi = code + 1 < s.size() ? text::hex_value(s[code]) : -1;
        const int lo = code + 1 < s.size() ? text::hex_value(s[code + 1]) : -1;
        if (hi >= 0 && lo >= 0) {
            // "E9" gives 14 * 16 + 9 = 233, the byte 0xE9.
            out += static_cast<char>(hi * 16 + lo);
        } else {
            out.append(s, m, marker.size() + 2);
            refused = true;
        }
        // For a marker at the very tail, at can pass the end of s, which is why the final append
        // clamps it with min.
        at = code + 2;
    }
    out.append(s, std::min(at, s.size()));
    return out;
}

json restore_all(json value, const std::string& marker, bool& refused) {
    if (value.is_string()) return restore_bytes(value.get_ref<const std::string&>(), marker, refused);
    if (value.is_array()) {
        for (auto& item : value) item = restore_all(std::move(item), marker, refused);
        return value;
    }
    if (value.is_object()) {
        json out = json::object();
        // Keys are restored too, since page_json_text escapes object keys in the same way as
        // values.
        for (auto& [key, item] : value.items()) out[restore_bytes(key, marker, refused)] = restore_all(item, marker, refused);
        return out;
    }
    return value;
}

}  // namespace

std::string page_json_text(const json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

json parse_page_json(std::string_view text, const Marker& marker, bool& refused) {
    json value = json::parse(text, nullptr, false);
    // Well-formed messages return here without any scan for surrogates.
    if (!value.is_discarded()) return value;
    bool found = false;
    std::string marked = mark_lone_surrogates(text, marker.escaped, found);
    // With no lone surrogate the parse failed for some other reason, and the discarded value is
    // returned.
    if (!found) return value;
    value = json::parse(marked, nullptr, false);
    if (value.is_discarded()) return value;
    // The parsed strings hold the marker in decoded form, so marker.utf8 is searched, not
    // marker.escaped.
    return restore_all(std::move(value), marker.utf8, refused);
}

}  // namespace zelvane::platform::shell
