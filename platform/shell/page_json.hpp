// How strings cross between native code and the page.
//
// Native strings are bytes: a Linux file name is any bytes but "/" and NUL, and need not
// be UTF-8. The page's strings are UTF-16. Every string goes to the page in one lossless
// form (Python calls it "surrogateescape"): well-formed UTF-8 as the characters it spells,
// and each byte b that belongs to no well-formed sequence as the lone low surrogate
// U+DC00+b (U+DC80..U+DCFF, since such a byte is always 0x80 or above). Latin-1
// "caf\xe9.mp4" reaches the page as "caf\udce9.mp4".
//
// The way back is the same rule reversed, in the bridge for every message: each lone
// U+DC80..U+DCFF becomes the byte again, so a path the page was given names the same file
// when the page hands it back. Which arguments may hold such bytes is the command's
// decision (Args): a path may, text may not. Any other lone surrogate (U+D800..U+DBFF, or
// U+DC00..U+DC7F, which no byte escapes to) is no text nor a byte, and the message is
// refused. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvane::platform::shell {

// `value` as JSON text for the page, strings (object keys too) in the lossless form above:
// "\udcXX" for each byte that belongs to no well-formed UTF-8 sequence.
std::string page_json_text(const nlohmann::json& value);

// A random marker that no page text holds: `escaped` is how it is written in JSON text,
// `utf8` what it parses to.
struct Marker {
    std::string escaped;
    std::string utf8;
};

// Parses a message of the page. Lone surrogate escapes that JSON parsers refuse are read
// first: U+DC80..U+DCFF as the bytes they stand for, any other one as `marker` followed by
// "--" in the string that held it (so that the caller can say which argument holds it),
// with `refused` set. Discarded when the text is no JSON even so.
nlohmann::json parse_page_json(std::string_view text, const Marker& marker, bool& refused);

}  // namespace zelvane::platform::shell
