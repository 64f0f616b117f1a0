// The stored front end: files compiled into the program, each Brotli-compressed and keyed
// by its path ("/index.html", "/assets/..."), and how a request path finds one.
//
// Pure functions over read-only tables; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvane::platform::shell {

// One stored file. The bytes are the Brotli stream of the file's contents; they live in
// the program image for the whole run.
struct EmbeddedAsset {
    const char* path;  // "/index.html", "/terminal/index.html", "/assets/main-1a2b.js"
    const unsigned char* data;
    size_t size;
};

// The stored file for a request path: the query and fragment are ignored, "%xx" escapes
// are decoded, "" and a path ending in "/" mean its "index.html". Nothing when absent.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path);

// The file's contents. Fails with a text when the stored stream is not valid Brotli.
std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset);

// Brotli-compresses `bytes` at the highest quality (the build-time side of `decompress`).
std::string compress(std::string_view bytes);

// The MIME type by file extension ("text/html; charset=utf-8", "text/javascript", ...);
// "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

// Every occurrence of the placeholder "%ZELVANE_CSP%" replaced by `policy`.
std::string fill_csp(std::string html, std::string_view policy);

}  // namespace zelvane::platform::shell
