// shell.opener.open: mailto:, tel: and http(s) links in the desktop's default application.
// Nothing else is opened: not files (the page has no use for that, and a file's default
// application may run it) and no other scheme.
#include <regex>
#include <string>

#include "platform/shell/args.hpp"
#include "platform/shell/services/services.hpp"

namespace zelvane::platform::shell {

bool is_openable_link(const std::string& target) {
    static const std::regex kLink(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(target, kLink);
}

std::expected<void, std::string> open_link(const std::string& target) {
    if (!is_openable_link(target)) return std::unexpected("not allowed to open " + target);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no application";
        if (error) g_error_free(error);
        return std::unexpected("cannot open " + target + ": " + text);
    }
    return {};
}

void add_opener_services(Shell::Impl& impl) {
    impl.shell.add_command("shell.opener.open", [](Call call) {
        ArgReader args(call.args(), call.name());
        auto target = args.get<std::string>("target");
        if (auto bad = args.error()) return call.reject(*bad);
        auto opened = open_link(target);
        if (!opened) return call.reject(opened.error());
        call.resolve(nullptr);
    });
}

}  // namespace zelvane::platform::shell
