#include "platform/process/child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>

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

// The one thread that starts children. A child asks the kernel for SIGKILL when its
// parent dies, and "parent" there means the thread that forked it: a child started on a
// connection thread or a job's thread would be killed as soon as that thread ended. This
// thread forks every child and lives as long as the process (it is never joined, and the
// state it waits on is leaked), so the signal comes exactly when the process dies,
// however it dies. It has every signal blocked: the process's signals go to its other
// threads, and a fresh child starts with them blocked until it is set up.
class Spawner {
public:
    static Spawner& get() {
        static Spawner* s = new Spawner;
        return *s;
    }

    // Runs `task` on the spawner thread and returns when it has run. Fails only when the
    // thread cannot be started.
    std::expected<void, std::error_code> run(const std::function<void()>& task) {
        Task t{&task};
        std::unique_lock lock(m_);
        if (!started_) {
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &old);  // inherited by the new thread
            try {
                std::thread([this] { loop(); }).detach();
                started_ = true;
            } catch (const std::system_error& e) {
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
                return std::unexpected(e.code());
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
        pending_.push_back(&t);
        cv_.notify_all();
        cv_.wait(lock, [&] { return t.done; });
        return {};
    }

private:
    struct Task {
        const std::function<void()>* fn;
        bool done = false;
    };

    [[noreturn]] void loop() {
        pthread_setname_np(pthread_self(), "child-spawner");
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return !pending_.empty(); });
            Task* t = pending_.front();
            pending_.pop_front();
            lock.unlock();
            (*t->fn)();
            lock.lock();
            t->done = true;
            cv_.notify_all();
        }
    }

    std::mutex m_;  // guards started_, pending_ and every Task::done
    std::condition_variable cv_;
    bool started_ = false;
    std::deque<Task*> pending_;
};

// Everything the forked child needs, prepared before the fork: between fork and exec
// the child may only make system calls (no allocation, no locks).
struct Launch {
    std::vector<std::string> candidates;  // paths to try, in PATH order
    std::vector<char*> argv;
    int in = -1, out = -1, err = -1;  // become 0, 1 and 2
    static constexpr size_t kMaxInherit = 8;
    int inherit[kMaxInherit] = {};  // become 4, 5, ...
    size_t inherited = 0;
};

// The paths execvp would try for `exe`: itself when it has a slash, else each PATH entry.
std::vector<std::string> exec_candidates(const std::string& exe) {
    if (exe.find('/') != std::string::npos) return {exe};
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        out.push_back(dir.empty() ? exe : dir + "/" + exe);  // an empty entry is the current folder
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

[[noreturn]] void child_fail(int status_fd, int err) {
    while (::write(status_fd, &err, sizeof err) < 0 && errno == EINTR) {}
    ::_exit(127);
}

// The forked child, all signals blocked. Reports a failure as an errno value on
// `status_fd` (close-on-exec: a successful exec closes it with nothing written).
[[noreturn]] void exec_child(const Launch& l, pid_t parent, int status_fd) {
    // Die with the program. If it died before this line, there is nobody to signal us.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(status_fd, errno);
    if (::getppid() != parent) ::_exit(127);
    // A process group of its own: the terminal's Ctrl-C reaches the program only, which
    // stops its children in order. A key press that came before this line is dropped.
    if (::setpgid(0, 0) != 0) child_fail(status_fd, errno);
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP}) {
        struct sigaction ign {}, old{};
        ign.sa_handler = SIG_IGN;
        if (::sigaction(sig, &ign, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(sig, &old, nullptr);
    }

    // Standard streams: first out of the way of 0..2 (a pipe may have got one of those
    // numbers when the program's own stream was closed), then into place.
    // Handed-over descriptors likewise move above where they go (4 …), so that putting
    // one in place never closes another still to be placed.
    const int first_free = 4 + static_cast<int>(l.inherited);
    int fds[4] = {l.in, l.out, l.err, status_fd};
    for (int& fd : fds)
        if ((fd = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free)) < 0) child_fail(status_fd, errno);
    status_fd = fds[3];
    int moved[Launch::kMaxInherit];
    for (size_t i = 0; i < l.inherited; ++i)
        if ((moved[i] = ::fcntl(l.inherit[i], F_DUPFD_CLOEXEC, first_free)) < 0) child_fail(status_fd, errno);
    for (int i = 0; i < 3; ++i)
        if (::dup2(fds[i], i) < 0) child_fail(status_fd, errno);
    if (status_fd != 3) {
        if (::dup2(status_fd, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) child_fail(status_fd, errno);
        status_fd = 3;
    }
    // dup2 leaves the copies without close-on-exec: these survive the exec.
    for (size_t i = 0; i < l.inherited; ++i)
        if (::dup2(moved[i], 4 + static_cast<int>(i)) < 0) child_fail(status_fd, errno);
    // Whatever another library opened without close-on-exec stays out of the child.
    if (::close_range(static_cast<unsigned>(first_free), ~0U, 0) != 0) {
        struct rlimit limit {};
        rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
        for (rlim_t fd = static_cast<rlim_t>(first_free); fd < top; ++fd) ::close(static_cast<int>(fd));
    }

    // Signals: the program's handlers are not the child's (exec would reset them too, but
    // none may run in between), SIGPIPE back at its default, and nothing blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;  // signals reserved by the C library
        if (sig == SIGPIPE || (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL)) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // As execvp: on to the next PATH entry when this one has no such program.
    int failure = ENOENT;
    for (const auto& path : l.candidates) {
        ::execve(path.c_str(), l.argv.data(), environ);
        int e = errno;
        if (e == EACCES) {
            failure = e;
        } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
            failure = e;
            break;
        }
    }
    child_fail(status_fd, failure);
}

// On the spawner thread: forks and execs; the child's pid or the error.
std::expected<pid_t, int> fork_exec(const Launch& l) {
    auto status = make_pipe();
    if (!status) return std::unexpected(status.error().value());
    const pid_t parent = ::getpid();
    // _Fork runs no fork handlers, so the child is a plain copy of this thread.
    pid_t pid = ::_Fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) exec_child(l, parent, status->write.get());
    status->write.reset();
    int err = 0;
    ssize_t n;
    while ((n = ::read(status->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {}
    if (n == 0) return pid;  // exec closed the pipe
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return std::unexpected(n == sizeof err ? err : EIO);
}

}  // namespace

ChildProcess::ChildProcess(Passkey, pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

std::expected<std::shared_ptr<ChildProcess>, std::error_code> ChildProcess::spawn(
    const std::string& exe, const std::vector<std::string>& args) {
    return spawn(exe, args, {});
}

std::expected<std::shared_ptr<ChildProcess>, std::error_code> ChildProcess::spawn(
    const std::string& exe, const std::vector<std::string>& args, const std::vector<int>& inherit) {
    if (exe.empty()) return std::unexpected(errno_code(ENOENT));
    if (inherit.size() > Launch::kMaxInherit) return std::unexpected(errno_code(EINVAL));
    for (int fd : inherit)
        if (fd < 0) return std::unexpected(errno_code(EBADF));
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());

    Launch launch;
    launch.candidates = exec_candidates(exe);
    launch.argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) launch.argv.push_back(const_cast<char*>(a.c_str()));
    launch.argv.push_back(nullptr);
    launch.in = in->read.get();
    launch.out = out->write.get();
    launch.err = err->write.get();
    for (int fd : inherit) launch.inherit[launch.inherited++] = fd;

    std::shared_ptr<ChildProcess> child;
    int rc = 0;
    auto ran = Spawner::get().run([&] {
        // Registered under the same lock, so kill_all_children() never misses a fresh child.
        std::lock_guard lock(registry().m);
        auto pid = fork_exec(launch);
        if (!pid) {
            rc = pid.error();
            return;
        }
        child = std::make_shared<ChildProcess>(Passkey{}, *pid, std::move(in->write), std::move(out->read),
                                               std::move(err->read));
        registry().live[*pid] = child;
    });
    if (!ran) return std::unexpected(ran.error());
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
