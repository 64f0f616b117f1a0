// shell.http.fetch: the page's HTTP requests (http and https only), run on the shell's
// workers because they block for the whole transfer.
#include <map>
#include <string>

#include "platform/shell/args.hpp"
#include "platform/shell/http_fetch.hpp"
#include "platform/shell/services/services.hpp"

namespace zelvane::platform::shell {

namespace {

using json = nlohmann::json;

}  // namespace

void add_http_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    shell.add_command("shell.http.fetch", [&shell](Call call) {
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
        if (headers)
            for (auto& [k, v] : *headers) request.headers.emplace_back(k, v);
        bool base64 = response_type.value_or("text") == "base64";
        shell.submit([call = std::move(call), request = std::move(request), base64]() mutable {
            auto response = http_fetch(request);
            if (!response) return call.reject(response.error());
            json headers_out = json::object();
            for (auto& [k, v] : response->headers)
                headers_out[k] = headers_out.contains(k) ? headers_out[k].get<std::string>() + ", " + v : v;
            std::string body_out = response->body;
            if (base64) {
                gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body_out.data()), body_out.size());
                body_out = encoded;
                g_free(encoded);
            }
            call.resolve({{"status", response->status}, {"headers", std::move(headers_out)}, {"body", std::move(body_out)}});
        });
    });
}

}  // namespace zelvane::platform::shell
