// The application's command table on the window shell, and the event sink that sends job
// and log events into the shell's windows.
#pragma once

#include <string>

#include "app/events.hpp"
#include "app/jobs.hpp"
#include "app/startup.hpp"
#include "platform/shell/shell.hpp"
#include "platform/task_pool.hpp"

namespace zelvane::app {

// Events into the shell's windows: `emit` reaches every window (the pages filter by
// their own label when they care), `emit_to` one window by label. The shell must outlive
// every holder of the sink. Any thread.
class ShellEventSink final : public EventSink {
public:
    explicit ShellEventSink(platform::shell::Shell& shell) : shell_(shell) {}
    bool emit(std::string_view event, const nlohmann::json& payload) override;
    bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;

private:
    platform::shell::Shell& shell_;
};

// The managed state that commands share, registered at start-up. Lives (in main) as long
// as the process; `credentials` is read-only, `pipeline` carries its own lock.
struct ManagedState {
    LocalhostCredentials credentials;
    PipelineState pipeline;
    // The one ordered job worker: "start_job" and "stop_job" run here, one after another
    // in the order the page sent them, so a start (Tesseract, a language-data download, a
    // classifier model) never holds up the window, and a stop never overtakes the start
    // before it.
    platform::TaskPool job_worker{1};
    // "language_download" runs here: downloads of language data one after another, never
    // holding up the shell's workers (a download may take minutes).
    platform::TaskPool language_worker{1};
};

// Registers "get_port", "get_access_token", "print_line" (answered on the GTK main thread), "start_job",
// "stop_job" (decoded on the main thread, run on `state.job_worker`; the page's promise
// settles when the start or stop has finished or failed) and "clip", "concat" (run on
// the shell's worker threads), "languages_installed" (a shell worker) and
// "language_download" (on `state.language_worker`). `state` and `shell` must outlive the shell's run. Main
// thread, before Shell::run.
void install_commands(platform::shell::Shell& shell, ManagedState& state);

}  // namespace zelvane::app
