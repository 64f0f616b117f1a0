// The relay route of the local server ("/proxy/<absolute URL>"): the page fetches a remote
// http or https resource through the local server, which answers with the remote status,
// body and content type plus a header that allows every origin.
//
// Each relayed request blocks its own request thread until the remote answer is complete
// or its client has gone (then the remote transfer is dropped at once); relays share
// nothing and take no lock. Any thread may call handle_proxy.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/server/http.hpp"

namespace zelvane::app {

// The request header that carries the run's access token to the relay. It is read here
// and never forwarded to the remote host (the relay forwards no incoming header at all).
inline constexpr std::string_view kTokenHeader = "X-Zelvane-Token";

// How long a relay waits for the remote's head (status line and headers) before it gives
// up and answers 504; the body then has the client's own stall limit.
struct RelayLimits {
    std::chrono::milliseconds head_timeout{20'000};
};

// Prepares the HTTP client library; call once from the main thread before any relay (the
// first relay does it otherwise). Safe to call more than once.
void init_proxy_client();

// Answers a request whose decoded path (`decoded_path`: the raw path percent-decoded once,
// without the query) starts with "/proxy/". `access_token` is the run's token, which the
// request must carry in kTokenHeader (a CORS preflight is answered without it).
http::Response handle_proxy(const http::Request& request, const std::string& decoded_path,
                            const std::string& access_token, const RelayLimits& limits = {});

}  // namespace zelvane::app
