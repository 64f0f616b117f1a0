/*
 * Builds the local server's media URLs: the path is percent-encoded once with "/" kept, then each
 * "%" becomes "%25", so the server's two decodes give back exactly the path's bytes.
 */
#include "app/server/media_url.hpp"

#include "platform/text.hpp"

namespace zelvane::app {

std::string media_path_encode(std::string_view path) {
    // Each "%XX" of the plain encoding gets its "%" encoded once more.
    const std::string once = platform::text::percent_encode(path, "/");
    std::string out;
    out.reserve(once.size() + once.size() / 2);
    for (char ch : once) {
        if (ch == '%') out += "%25";
        else out.push_back(ch);
    }
    return out;
}

std::string media_url(uint16_t port, std::string_view route, std::string_view path) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    url += route;
    url += "/";
    url += media_path_encode(path);
    return url;
}

}  // namespace zelvane::app
