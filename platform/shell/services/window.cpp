// shell.window.*: the calling window's label, opening, showing and minimizing windows.
#include <algorithm>
#include <regex>
#include <string>

#include "platform/shell/args.hpp"
#include "platform/shell/services/services.hpp"

namespace zelvane::platform::shell {

void add_window_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    // The answer is the label of the window whose page made the call.
    shell.add_command("shell.window.current", [](Call call) { call.resolve({{"label", call.window()}}); });
    shell.add_command("shell.window.create", [&impl](Call call) {
        ArgReader args(call.args(), call.name());
        auto label = args.get<std::string>("label");
        auto url = args.get<std::string>("url");
        auto title = args.optional<std::string>("title");
        auto width = args.optional<double>("width");
        auto height = args.optional<double>("height");
        auto center = args.optional<bool>("center");
        auto visible = args.optional<bool>("visible");
        if (auto bad = args.error()) return call.reject(*bad);
        // A window shows our own pages only: a path of the stored front end or a URL of
        // its origin. Anything with another scheme ("about:", "javascript:", "file:",
        // "http:") or another host is refused.
        static const std::regex kScheme("^[A-Za-z][A-Za-z0-9+.-]*:");
        // A URL with a scheme must be one of the shell's own pages. Without a scheme, only a
        // scheme-relative "//host/..." is refused, so "settings.html" passes while
        // "//example.org/x" does not.
        bool has_scheme = std::regex_search(url, kScheme);
        if (has_scheme ? !impl.is_own_page(url) : url.starts_with("//"))
            return call.reject("only the application's own pages can be opened in a window: " + url);
        WindowConfig wc;
        wc.label = std::move(label);
        wc.url = std::move(url);
        wc.title = title.value_or(impl.shell.config().app_name);
        // Sizes are held to 1 through 16384 and truncated to whole numbers: 0 gives 1, 20000 gives
        // 16384 and 800.7 gives 800.
        auto clamp = [](double v) { return static_cast<int>(std::clamp(v, 1.0, 16384.0)); };
        wc.width = clamp(width.value_or(800));
        wc.height = clamp(height.value_or(600));
        wc.center = center.value_or(false);
        wc.visible = visible.value_or(true);
        // open_window refuses an empty label or one already in use, and its text becomes the
        // rejection.
        auto opened = impl.open_window(wc);
        if (!opened) return call.reject(opened.error());
        call.resolve(nullptr);
    });
    shell.add_command("shell.window.show", [&impl](Call call) {
        ArgReader args(call.args(), call.name());
        auto label = args.get<std::string>("label");
        if (auto bad = args.error()) return call.reject(*bad);
        Window* w = impl.find(label);
        // An unknown label resolves false instead of rejecting, unlike shell.window.minimize,
        // which rejects.
        if (!w) return call.resolve(false);
        // Showing first lets a window created with visible false appear before it is presented.
        gtk_widget_show(w->window.get());
        gtk_window_present(GTK_WINDOW(w->window.get()));
        call.resolve(true);
    });
    shell.add_command("shell.window.minimize", [&impl](Call call) {
        ArgReader args(call.args(), call.name());
        auto label = args.get<std::string>("label");
        if (auto bad = args.error()) return call.reject(*bad);
        Window* w = impl.find(label);
        if (!w) return call.reject("no window with label " + label);
        gtk_window_iconify(GTK_WINDOW(w->window.get()));
        call.resolve(nullptr);
    });
}

}  // namespace zelvane::platform::shell
