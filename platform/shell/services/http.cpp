// shell.http.fetch: the page's HTTP requests (http and https only), run on workers of
// their own because they block for the whole transfer.
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "platform/http/client.hpp"
#include "platform/shell/args.hpp"
#include "platform/shell/http_fetch.hpp"
#include "platform/shell/services/services.hpp"
#include "platform/task_pool.hpp"
#include "platform/text.hpp"

namespace zelvane::platform::shell {

using json = nlohmann::json;

namespace {

// The page's HTTP requests have workers of their own, so that slow or stalled servers
// never hold up the export commands on the shell's workers, and every request is bounded
// in time and size.
constexpr size_t kWorkers = 4;
constexpr size_t kMaxWaiting = 64;             // requests queued or running; more are refused
constexpr long kTimeoutSeconds = 120;          // one whole request, redirects included
constexpr long kLowSpeedSeconds = 20;          // ended when nothing arrives for this long
constexpr size_t kMaxBodyBytes = 32u << 20;    // 32 MiB

struct PageHttp {
    platform::TaskPool pool{kWorkers};
    std::atomic<size_t> waiting{0};
};

}  // namespace

void add_http_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    // Lives as long as the command table; its destruction lets running requests end.
    auto http = std::make_shared<PageHttp>();
    shell.add_command("shell.http.fetch", [http](Call call) {
        ArgReader args(call.args(), call.name());
        auto url = args.get<std::string>("url");
        auto method = args.optional<std::string>("method");
        auto headers = args.optional<std::map<std::string, std::string>>("headers");
        auto body = args.optional<std::string>("body");
        auto response_type = args.optional<std::string>("responseType");
        if (auto bad = args.error()) return call.reject(*bad);
        if (response_type && *response_type != "text" && *response_type != "base64")
            return call.reject("command shell.http.fetch: argument \"responseType\" must be \"text\" or \"base64\"");
        HttpRequest request{std::move(url), method.value_or("GET"), {}, std::move(body)};
        request.timeout_seconds = kTimeoutSeconds;
        request.low_speed_seconds = kLowSpeedSeconds;
        request.max_body_bytes = kMaxBodyBytes;
        if (headers)
            for (auto& [k, v] : *headers) request.headers.emplace_back(k, v);
        // Refused here, with the command's name, rather than later by the client.
        if (auto fault = platform::http::request_fault({request.url, request.method, request.headers, request.body}))
            return call.reject("command shell.http.fetch: " + *fault);
        bool base64 = response_type.value_or("text") == "base64";
        if (http->waiting.fetch_add(1) >= kMaxWaiting) {
            http->waiting.fetch_sub(1);
            return call.reject("too many HTTP requests at once");
        }
        http->pool.submit([http = http.get(), call = std::move(call), request = std::move(request), base64]() mutable {
            auto response = http_fetch(request);
            http->waiting.fetch_sub(1);
            if (!response) return call.reject(response.error());
            json headers_out = json::object();
            // A response is text as a browser reads it (U+FFFD for stray bytes), not bytes
            // kept for a path (page_json.hpp).
            for (auto& [k, v] : response->headers) {
                const std::string value = platform::text::utf8_lossy(v);
                headers_out[k] = headers_out.contains(k) ? headers_out[k].get<std::string>() + ", " + value : value;
            }
            std::string body_out = base64 ? response->body : platform::text::utf8_lossy(response->body);
            if (base64) {
                gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body_out.data()), body_out.size());
                body_out = encoded;
                g_free(encoded);
            }
            call.resolve({{"status", response->status}, {"headers", std::move(headers_out)}, {"body", std::move(body_out)}});
        }, [] {});
    });
}

}  // namespace zelvane::platform::shell
