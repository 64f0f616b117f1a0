#include "platform/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace zelvane::platform::process {

namespace {

// Every child that has not been collected yet, for kill_all_children(). Leaked on
// purpose: children may still be killed while static objects are being destroyed.
struct Registry {
    std::mutex m;
    std::map<pid_t, std::weak_ptr<ChildProcess>> live;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

struct Pipe {
    UniqueFd read, write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

ChildProcess::ChildProcess(Passkey, pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

std::expected<std::shared_ptr<ChildProcess>, std::error_code> ChildProcess::spawn(
    const std::string& exe, const std::vector<std::string>& args) {
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
    // Whatever another library opened without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The program ignores SIGPIPE; the child gets the default back, and no blocked signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::shared_ptr<ChildProcess> child;
    int rc;
    {
        // Registered under the same lock, so kill_all_children() never misses a fresh child.
        std::lock_guard lock(registry().m);
        pid_t pid = -1;
        rc = ::posix_spawnp(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
        if (rc == 0) {
            child = std::make_shared<ChildProcess>(Passkey{}, pid, std::move(in->write), std::move(out->read),
                                                   std::move(err->read));
            registry().live[pid] = child;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends close here (they live on in the child only).
    if (rc != 0) return std::unexpected(errno_code(rc));
    return child;
}

UniqueFd ChildProcess::take_stdin() {
    std::lock_guard lock(m_);
    return std::move(stdin_);
}

UniqueFd ChildProcess::take_stdout() {
    std::lock_guard lock(m_);
    return std::move(stdout_);
}

UniqueFd ChildProcess::take_stderr() {
    std::lock_guard lock(m_);
    return std::move(stderr_);
}

std::expected<void, std::error_code> ChildProcess::kill() {
    std::lock_guard lock(m_);
    if (collected_) return std::unexpected(errno_code(ESRCH));
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(errno_code());
    return {};
}

bool ChildProcess::collected() {
    std::lock_guard lock(m_);
    return collected_;
}

ExitStatus ChildProcess::wait() {
    {
        std::lock_guard lock(m_);
        if (collected_) return status_;
    }
    // Wait without collecting: the pid stays reserved for us while kill() may still use it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    {
        std::lock_guard lock(registry().m);
        registry().live.erase(pid_);
    }
    std::lock_guard lock(m_);
    if (collected_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    if (WIFSIGNALED(status))
        status_ = ExitStatus{.code = 0, .signal = WTERMSIG(status)};
    else
        status_ = ExitStatus{.code = WIFEXITED(status) ? WEXITSTATUS(status) : 0, .signal = 0};
    collected_ = true;
    wait_status_ = status;
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    return status_;
}

std::string ExitStatus::describe() const {
    if (signal == 0) return "exited with status " + std::to_string(code);
    const char* name = ::sigdescr_np(signal);
    return "was killed by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
}

std::optional<int> ChildProcess::wait_status() {
    std::lock_guard lock(m_);
    if (!collected_) return std::nullopt;
    return wait_status_;
}

void kill_all_children() {
    std::vector<std::shared_ptr<ChildProcess>> children;
    {
        std::lock_guard lock(registry().m);
        for (auto& [pid, weak] : registry().live)
            if (auto p = weak.lock()) children.push_back(std::move(p));
    }
    for (auto& p : children) (void)p->kill();
}

}  // namespace zelvane::platform::process
