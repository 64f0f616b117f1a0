// A deliberately plain HTTP/1.1 client for tests: sends the request bytes exactly as
// given to 127.0.0.1 and returns the answer with its headers in wire order, so tests can
// send unusual targets and check header order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::testing {

struct RawResponse {
    int status = 0;  // 0 when no answer could be read
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;

    // First header with this name in any letter case; empty when absent.
    std::optional<std::string> header(const std::string& name) const;
};

// Sends `method target HTTP/1.1`, the given headers, "Connection: close" and an empty
// line to 127.0.0.1:port, then reads the answer until the server closes the connection.
// The body is whatever follows the header block (HEAD answers carry none).
RawResponse raw_request(uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

// Percent-encodes every byte outside unreserved characters and "/" (for building
// "/file/<path>" targets from real paths).
std::string url_path_encode(const std::string& path);

}  // namespace zelvane::testing
