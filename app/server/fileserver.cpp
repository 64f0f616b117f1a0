#include "app/server/fileserver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <utility>

#include "core/error.hpp"
#include "platform/fd.hpp"
#include "platform/mime.hpp"
#include "platform/text.hpp"

namespace zelvane::app {

namespace {

using platform::text::trim;

// Decimal digits only (no sign, no spaces); saturates at the largest 64-bit value.
std::optional<uint64_t> parse_position(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<uint64_t>(c - '0');
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    return v;
}

http::Response blocked(int status) {
    http::Response r;
    r.status = status;
    // The gate's 403 answers carry a text type; its 400 and 404 answers no header at all.
    if (status == 403) r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return r;
}

}  // namespace

std::expected<std::vector<ByteRange>, RangeError> parse_byte_ranges(std::string_view value, uint64_t size) {
    value = trim(value);
    std::vector<ByteRange> ranges;
    if (value.empty()) return ranges;
    constexpr std::string_view kUnit = "bytes=";
    if (!value.starts_with(kUnit)) return std::unexpected(RangeError::Malformed);
    value.remove_prefix(kUnit.size());

    for (;;) {
        auto comma = value.find(',');
        std::string_view one_range = trim(value.substr(0, comma));
        auto dash = one_range.find('-');
        if (dash == std::string_view::npos) return std::unexpected(RangeError::Malformed);
        std::string_view a = one_range.substr(0, dash), b = one_range.substr(dash + 1);
        if (a.empty()) {
            // Suffix form: the last n bytes.
            auto n = parse_position(b);
            if (!n) return std::unexpected(RangeError::Malformed);
            if (*n > 0 && size > 0) {
                uint64_t len = std::min(*n, size);
                ranges.push_back({size - len, len});
            }
        } else {
            auto first = parse_position(a);
            if (!first) return std::unexpected(RangeError::Malformed);
            std::optional<uint64_t> last;
            if (!b.empty()) {
                last = parse_position(b);
                if (!last || *last < *first) return std::unexpected(RangeError::Malformed);
            }
            if (*first < size) {
                uint64_t end = last ? std::min(*last, size - 1) : size - 1;
                ranges.push_back({*first, end - *first + 1});
            }
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (ranges.empty()) return std::unexpected(RangeError::Unsatisfiable);
    return ranges;
}

std::optional<std::string_view> mime_type_for(std::string_view extension) {
    // The route serves videos and HLS playlists only.
    auto type = platform::mime_type_of_extension(extension);
    if (type && (type->starts_with("video/") || *type == "application/x-mpegurl")) return type;
    return std::nullopt;
}

std::optional<std::string> path_extension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

// The path of the file behind an open descriptor, every link resolved.
std::optional<std::string> opened_path(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    return target;
}

http::Response handle_file(const http::Request& request, const std::string& path) {
    // The web view's media loader asks for a file's start without a Range header (it sends
    // one only from the first seek on); that is the open range from byte 0.
    static const std::string kWholeFile = "bytes=0-";
    const std::string* range = request.header("range");
    if (!range) range = &kWholeFile;

    platform::UniqueFd file;
    // A NUL would cut the name short inside the C library and open another file.
    if (path.find('\0') == std::string::npos) {
        // Non-blocking, so that a FIFO in place of a video cannot hold the request thread.
        int fd;
        do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        while (fd < 0 && errno == EINTR);
        file.reset(fd);
    }
    if (!file) {
        http::print_line("[localhost] Blocked request with invalid path " + quote_debug(path));
        return blocked(404);
    }

    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || st.st_size < 0) return http::error_page();
    const auto size = static_cast<uint64_t>(st.st_size);

    auto ranges = parse_byte_ranges(*range, size);
    if (!ranges) return http::error_page();
    if (ranges->empty()) {
        http::print_line("[localhost] Blocked request with missing range");
        return blocked(403);
    }
    const uint64_t first = ranges->front().first;
    const uint64_t to_end = ranges->front().length;
    // A range to the end of the file is sent whole; others up to kMaxRangeBytes.
    uint64_t length = first + to_end == size ? to_end : std::min(to_end, kMaxRangeBytes);

    // The first piece is read now, so that an unreadable file (a folder, a read error) or one
    // that has shrunk since its size was read still gets a fitting answer.
    std::string piece;
    piece.resize(static_cast<size_t>(std::min(length, kStreamPieceBytes)));
    uint64_t got = 0;
    while (got < piece.size()) {
        ssize_t n = ::pread(file.get(), piece.data() + got, piece.size() - static_cast<size_t>(got),
                            static_cast<off_t>(first + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return http::error_page();
        if (n == 0) break;  // the file ended early (it shrank since its size was read)
        got += static_cast<uint64_t>(n);
    }
    if (got == 0) return http::error_page();
    if (got < piece.size()) {
        piece.resize(static_cast<size_t>(got));
        length = got;
    }

    // The file that was opened decides, not the name asked for: a link "x.mp4" to a text
    // file is a text file.
    auto opened = opened_path(file.get());
    if (!opened) return http::error_page();
    auto ext = path_extension(*opened);
    if (!ext) return http::error_page();
    auto mime = mime_type_for(*ext);
    if (!mime) {
        http::print_line("[fileserver] Blocked request with unsupported extension " + *ext);
        return blocked(403);
    }

    // Content-Range names exactly the bytes sent.
    const uint64_t last = first + length - 1;
    http::Response r;
    r.status = 206;
    r.headers = {
        {"Content-Type", std::string(*mime)},
        {"Connection", "Keep-Alive"},
        {"Accept-Ranges", "bytes"},
        {"Access-Control-Allow-Origin", "*"},
        {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)},
    };
    r.body_length = length;
    // The connection's thread asks for the next piece only once the last is sent: a client
    // that reads slowly or not at all holds back the reading.
    auto shared = std::make_shared<platform::UniqueFd>(std::move(file));
    r.body_source = [handle = std::move(shared), first_piece = std::move(piece), offset = first + got](
                        std::string& out) mutable {
        if (!first_piece.empty()) {
            out.swap(first_piece);
            first_piece = std::string();
            return true;
        }
        out.resize(static_cast<size_t>(kStreamPieceBytes));
        ssize_t n;
        do n = ::pread(handle->get(), out.data(), out.size(), static_cast<off_t>(offset));
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // a read error, or the file shrank
        out.resize(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
        return true;
    };
    return r;
}

}  // namespace zelvane::app
