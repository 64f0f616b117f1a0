// The desktop window shell: GTK 3 windows with WebKitGTK web views showing the stored
// front end through the shell's own URI scheme, the command bridge (the page calls a
// named command with one JSON object of arguments and gets a promise), events to the
// pages, and the page-facing shell services ("shell.*" commands).
//
// Threads: a Shell is made and run on the process's main thread, which becomes the GTK
// main thread. Commands are registered before `run`. Command handlers are called on the
// main thread; a handler may hand its `Call` to another thread and settle it there.
// `emit`/`emit_to`, `submit` and the `Call` methods may be used from any thread; every
// step that touches GTK or WebKit goes through `dispatch()`.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cli.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/fs_scope.hpp"
#include "platform/task_pool.hpp"

namespace zelvane::platform::shell {

struct WindowConfig {
    std::string label;   // "main", "terminal"
    std::string url;     // a path of the stored front end ("index.html") or an absolute URL
    std::string title;
    int width = 800;     // logical pixels; the size when not maximized
    int height = 600;
    bool maximized = false;
    bool resizable = true;
    bool center = false;
    bool visible = true;
    bool accepts_drops = true;  // file drops become "file-drop*" events instead of page drops
};

struct ShellConfig {
    std::string app_name;     // "shell.app.info" name
    std::string version;      // "shell.app.info" version
    std::string identifier;   // reverse-domain application id (names the cache folder)
    std::string scheme = "zelvane";  // pages load from <scheme>://app/<path>
    std::span<const EmbeddedAsset> assets;
    std::string csp;          // put into every served page
    std::filesystem::path data_dir;   // web storage (IndexedDB, localStorage) lives here
    std::filesystem::path cache_dir;  // the application's cache folder (in the file scope)
    WindowConfig main_window;
    // The command line as the shell's parser saw it; "shell.cli.matches" answers it.
    cli::ParseResult cli = std::unexpected(std::string("command line not parsed"));
    // Accept a WebDriver session (WebKitWebDriver): views are made automation-controlled
    // and the first one requested is the main window's.
    bool allow_automation = false;
    std::vector<std::string> argv;   // the program's arguments (without argv[0]), for relaunch
    bool console_to_stdout = false;  // the pages' console messages go to standard output
    size_t workers = 4;              // threads of the asynchronous runtime (`submit`)
};

class Shell;

// One call from a page. Move-only. Settle it once with `resolve` or `reject`, from any
// thread; a Call destroyed unsettled rejects with "command <name> was dropped".
class Call {
public:
    struct State;
    explicit Call(std::shared_ptr<State> state);
    Call(Call&&) noexcept;
    Call& operator=(Call&&) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    const std::string& name() const;
    const nlohmann::json& args() const;
    const std::string& window() const;  // label of the calling window

    void resolve(nlohmann::json value);
    void reject(std::string message);
    // Resolve with the value or reject with the text.
    void settle(std::expected<nlohmann::json, std::string> result);
    // Never answers: for calls whose page goes away with the process (exit, relaunch).
    void forget();

private:
    // Rejects an unsettled call as dropped (or leaves that to run_command while the
    // handler runs).
    void drop();

    std::shared_ptr<State> state_;
};

using CommandHandler = std::function<void(Call)>;

class Shell {
public:
    explicit Shell(ShellConfig config);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Registers a command (replacing a shell service of the same name). Main thread,
    // before `run`.
    void add_command(std::string name, CommandHandler handler);

    // Initializes GTK (fails with a text when no display can be opened), opens the main
    // window and serves it until the last window is gone or `exit` is asked. Returns the
    // exit code. Main thread, once.
    std::expected<int, std::string> run();

    // Sends an event to every window (`emit`) or to the window with this label
    // (`emit_to`). A window's events wait in order until its page has called ready().
    // False when no window (with that label) exists at the time of the call. Any thread.
    bool emit(std::string event, nlohmann::json payload);
    bool emit_to(std::string label, std::string event, nlohmann::json payload);

    // Runs blocking work on the shell's asynchronous runtime (a pool of worker threads).
    // Any thread while the Shell lives.
    void submit(std::move_only_function<void()> task);

    // Closes every window and ends `run` with `code`. Any thread.
    void exit(int code);

    // Starts `program` with this program's arguments (`config().argv`), then forgets
    // `call` and ends `run` with 0; rejects `call` with "cannot relaunch: <reason>" when
    // the program cannot be started (this one then goes on). Any thread.
    void relaunch(Call call, const std::string& program);

    const ShellConfig& config() const { return config_; }
    FsScope& fs_scope() { return fs_scope_; }

    struct Impl;

private:
    void add_services();

    ShellConfig config_;
    FsScope fs_scope_;
    std::map<std::string, CommandHandler> commands_;
    std::unique_ptr<Impl> impl_;  // GTK and WebKit state; main thread only
    std::mutex labels_mutex_;
    std::set<std::string> labels_;  // open windows; guarded by labels_mutex_
    std::unique_ptr<TaskPool> pool_;

    friend struct Impl;
};

// The security policy text from (directive, sources) pairs, in the given order:
// "a b c; d e".
std::string build_csp(const std::vector<std::pair<std::string, std::vector<std::string>>>& directives);

}  // namespace zelvane::platform::shell
