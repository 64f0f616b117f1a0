// How a file's path is written into the local server's media URLs ("/file/<path>",
// "/m3u8/<path>", "/transcode/<path>.ts").
//
// The server percent-decodes a request's path twice: the whole path once, then the text
// after its leading "/" once more, each time into bytes, never checked as UTF-8. A path
// therefore goes into a URL encoded twice over, and this is the one rule for it, used by
// the transcoder for the segment URLs of its playlists and by the page for the URLs it
// builds itself:
//
//   1. every byte outside the unreserved characters (A-Z a-z 0-9 "-" "." "_" "~") and "/"
//      becomes "%" and two upper-case hex digits;
//   2. every "%" of that text becomes "%25".
//
// Decoding the result twice gives back exactly the path: "?" and "#" never start a query
// or a fragment, and a "%" that belongs to the name stays in it. Examples:
//
//   /v/a b.mp4     -> /v/a%2520b.mp4
//   /v/q?m.mp4     -> /v/q%253Fm.mp4
//   /v/h#sh.mp4    -> /v/h%2523sh.mp4
//   /v/pct%41.mp4  -> /v/pct%252541.mp4
//   /v/é.mp4       -> /v/%25C3%25A9.mp4
//   /v/caf\xe9.mp4 -> /v/caf%25E9.mp4   (a Latin-1 name: not UTF-8, reached all the same)
//
// A file name is bytes, and so is the encoding: a name that is not UTF-8 is written byte
// for byte and decodes to the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvane::app {

// The path encoded by the rule above.
std::string media_path_encode(std::string_view path);

// "http://127.0.0.1:<port>/<route>/" followed by the encoded path (no query). The server
// listens on 127.0.0.1 only, so its URLs name that address, never "localhost" (which may
// resolve to ::1, where another program could listen on the same port).
std::string media_url(uint16_t port, std::string_view route, std::string_view path);

}  // namespace zelvane::app
