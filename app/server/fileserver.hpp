// The file route of the local server: byte ranges of local video files for the page's
// video element ("/file/<path>"). Shares nothing between requests and takes no lock, so
// every function here may be called from any request thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/http.hpp"

namespace zelvane::app {

// One answer carries at most this many bytes of a file (32 MiB), except a range that runs
// to the end of the file, which is sent whole: the web view's media loader takes the end of
// such an answer for the end of the file and never asks for the rest. Every answer is read
// from the file kStreamPieceBytes at a time while it is sent, the next piece only once the
// client has taken the last, so a client that does not read holds at most one piece.
inline constexpr uint64_t kMaxRangeBytes = 33'554'432;
inline constexpr uint64_t kStreamPieceBytes = 1'048'576;

// One satisfiable range of a resource: bytes first .. first + length - 1, length >= 1,
// always inside the resource.
struct ByteRange {
    uint64_t first = 0;
    uint64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
    Malformed,      // not a "bytes=" range set
    Unsatisfiable,  // well-formed, but no range overlaps the resource
};

// Parses a Range header value ("bytes=0-99", "bytes=500-", "bytes=-100", comma-separated
// lists of them) for a resource of `size` bytes. An empty value (spaces only) gives an
// empty set. Ranges that do not overlap the resource are left out; if none is left the
// answer is Unsatisfiable. A last byte past the end is cut to the end, a suffix longer
// than the resource is the whole resource, and numbers too large for 64 bits count as
// the largest value (so they behave like any other number past the end).
std::expected<std::vector<ByteRange>, RangeError> parse_byte_ranges(std::string_view value, uint64_t size);

// Content type of a file extension ("mp4" -> "video/mp4"), compared exactly (case-
// sensitive); empty for an extension outside the table.
std::optional<std::string_view> mime_type_for(std::string_view extension);

// The text after the last "." of the path's last component; empty when the name has no
// dot, only a leading one (".mp4"), or is "..".
std::optional<std::string> path_extension(std::string_view path);

// Answers a request for the file at `path` (already decoded by the gate): 206 with the
// first requested range (at most kMaxRangeBytes of it unless it runs to the end of the
// file), or one of the refusals. A request without a Range header asks for the whole file.
http::Response handle_file(const http::Request& request, const std::string& path);

}  // namespace zelvane::app
