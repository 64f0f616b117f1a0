#include "app/server/media_url.hpp"

namespace zelvane::app {

std::string media_path_encode(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ch == '-' ||
                          ch == '.' || ch == '_' || ch == '~' || ch == '/';
        if (keep) {
            out.push_back(ch);
        } else {
            // "%XX" with its "%" encoded once more.
            out += "%25";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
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
