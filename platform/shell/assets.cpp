/*
 * Serves the front-end files compiled into the program and gives the build a matching compressor.
 * find_asset turns a request path into a stored path and scans the table for an exact match.
 * decompress then unpacks that file's Brotli stream into memory. mime_type and fill_csp prepare
 * the response: one picks the content type from the extension, the other puts the security policy
 * into the HTML.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/mime.hpp"
#include "platform/text.hpp"

namespace zelvane::platform::shell {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path) {
    // The query and fragment are cut before decoding, so an escaped "%3F" stays in the path:
    // "/a%3Fb?x" becomes "/a%3Fb", then "/a?b".
    if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos)
        request_path = request_path.substr(0, cut);
    std::string path = text::percent_decode(request_path);
    // "" becomes "/" and then "/index.html"; "app.js" becomes "/app.js". This also makes the path
    // non-empty for the back() check below.
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    if (path.back() == '/') path += "index.html";
    for (const auto& asset : assets)
        if (path == asset.path) return &asset;
    return nullptr;
}

std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected(std::string("out of memory"));
    std::string out;
    std::array<uint8_t, 64 * 1024> chunk{};
    size_t available_in = asset.size;
    const uint8_t* next_in = asset.data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // A full 64 KiB chunk keeps the loop going. All input is supplied at once, so a result asking
    // for more input ends the loop and is rejected below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = chunk.size();
        uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    }
    // The decoder is freed before the result check, so both the success and the error return
    // release it.
    BrotliDecoderDestroyInstance(state);
    // Input left over or a stream cut short are both corrupt stored data.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
        return std::unexpected(std::string("stored file ") + asset.path + " is not a valid Brotli stream");
    return out;
}

std::string compress(std::string_view bytes) {
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    // If the bound comes back as 0, the buffer falls back to the input size plus 1024 bytes.
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    // size goes in as the buffer's capacity and comes back as the compressed length, which the
    // resize uses. On failure an empty string is returned.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

std::string_view mime_type(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "/v1.2/readme" has its dot at 3 and its
    // slash at 5, so it gets "application/octet-stream".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    return mime_type_of_extension(path.substr(dot + 1)).value_or("application/octet-stream");
}

std::string fill_csp(std::string html, std::string_view policy) {
    static constexpr std::string_view kPlaceholder = "%ZELVANE_CSP%";
    // Searching resumes past the inserted policy, so a policy that itself contains the placeholder
    // is not replaced again.
    for (size_t at = html.find(kPlaceholder); at != std::string::npos; at = html.find(kPlaceholder, at + policy.size()))
        html.replace(at, kPlaceholder.size(), policy);
    return html;
}

}  // namespace zelvane::platform::shell
