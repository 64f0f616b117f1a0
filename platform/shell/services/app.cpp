// shell.app.info and shell.cli.matches: what the application is and how it was started.
#include "platform/shell/services/services.hpp"

namespace zelvane::platform::shell {

void add_app_services(Shell::Impl& impl) {
    Shell& shell = impl.shell;
    shell.add_command("shell.app.info", [&shell](Call call) {
        call.resolve({{"name", shell.config().app_name}, {"version", shell.config().version}});
    });
    shell.add_command("shell.cli.matches", [&shell](Call call) {
        const auto& cli = shell.config().cli;
        if (!cli) return call.reject(cli.error());
        call.resolve(cli::to_json(*cli));
    });
}

}  // namespace zelvane::platform::shell
