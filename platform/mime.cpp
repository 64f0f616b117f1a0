/*
 * Looks up a file extension in one fixed table by a linear scan. The comparison is exact and
 * case-sensitive, so "MP4" or ".mp4" finds nothing.
 */
#include "platform/mime.hpp"

#include <utility>

namespace zelvane::platform {

std::optional<std::string_view> mime_type_of_extension(std::string_view extension) {
    // The table is static constexpr and needs no allocation. The returned views point into string
    // literals, so they stay valid for the whole program.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        // pages and data
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"md", "text/markdown; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"gz", "application/gzip"},
        {"traineddata", "application/octet-stream"},
        // pictures and fonts
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        // video and playlists
        {"flv", "video/x-flv"},
        {"mp4", "video/mp4"},
        {"m3u8", "application/x-mpegurl"},
        {"ts", "video/mp2t"},
        {"3gp", "video/3gpp"},
        {"mov", "video/quicktime"},
        {"avi", "video/x-msvideo"},
        {"wmv", "video/x-ms-wmv"},
        {"mkv", "video/x-matroska"},
        {"webm", "video/webm"},
    };
    // The first match is returned. Each extension appears only once in the table, so the order
    // affects only how long the scan takes.
    for (const auto& [ext, type] : kTypes)
        if (ext == extension) return type;
    // An empty extension, or one not in the table, gives nullopt, and the caller chooses its own
    // fallback type.
    return std::nullopt;
}

}  // namespace zelvane::platform
