// libFuzzer target for the local server's range parser and path decoding. The input is
// a resource size (its first 8 bytes, little-endian) followed by a Range value and a raw
// request path separated by the first line feed. See the README for the commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fuzz/server_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t resource = 0;
    size_t head = size < 8 ? size : 8;
    std::memcpy(&resource, data, head);
    std::string_view rest(reinterpret_cast<const char*>(data) + head, size - head);
    auto nl = rest.find('\n');
    std::string_view range = rest.substr(0, nl);
    std::string_view path = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    for (auto broken : {zelvane::fuzz::check_range(range, resource), zelvane::fuzz::check_range(range, resource % 4096),
                        zelvane::fuzz::check_path(path), zelvane::fuzz::check_path(rest)}) {
        if (broken) {
            std::fprintf(stderr, "property broken: %s\n", broken->c_str());
            std::abort();
        }
    }
    return 0;
}
