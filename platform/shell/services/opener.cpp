// shell.opener.open: links and absolute paths in the desktop's default application.
#include <filesystem>
#include <regex>
#include <string>

#include "platform/shell/args.hpp"
#include "platform/shell/services/services.hpp"

namespace zelvane::platform::shell {

void add_opener_services(Shell::Impl& impl) {
    impl.shell.add_command("shell.opener.open", [](Call call) {
        ArgReader args(call.args(), call.name());
        auto target = args.get<std::string>("target");
        if (auto bad = args.error()) return call.reject(*bad);
        static const std::regex kLink(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
        std::string uri;
        if (std::regex_search(target, kLink)) {
            uri = target;
        } else if (std::filesystem::path(target).is_absolute()) {
            GFile* file = g_file_new_for_path(target.c_str());
            gchar* file_uri = g_file_get_uri(file);
            uri = file_uri;
            g_free(file_uri);
            g_object_unref(file);
        } else {
            return call.reject("not allowed to open " + target);
        }
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "no application";
            if (error) g_error_free(error);
            return call.reject("cannot open " + target + ": " + text);
        }
        call.resolve(nullptr);
    });
}

}  // namespace zelvane::platform::shell
