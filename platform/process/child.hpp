// Child processes: started with an argument vector (never a shell), their three standard
// streams piped, every other descriptor closed (but those handed over on purpose), SIGPIPE back at its default and no
// signal blocked. Children never outlive the program's intent: every child is listed in
// a process-wide registry until it has been collected, and `kill_all_children()` ends
// whatever is still running (application exit). Children never outlive the program
// either: each asks the kernel for SIGKILL when the program dies, however it dies
// (SIGKILL included). Each child is the leader of a process group of its own, so the
// terminal's Ctrl-C reaches the program alone, which stops its children in order.
//
// Every child is forked by one long-lived thread, "child-spawner", started by the first
// `spawn` and never ended: the kernel's parent-death signal follows the thread that
// forked, so a child started from a short-lived thread (a connection, a job) must not be
// forked there. `spawn` hands the work to that thread and waits for it.
//
// Threads: a `ChildProcess` is shared (std::shared_ptr) between the threads that use it.
// `kill` may be called from any thread at any time; `wait` from one thread at a time.
// The child's own mutex makes a kill and the final collection exclusive, so a kill never
// reaches a pid that was already collected (and possibly reused by the system). The
// registry has its own mutex, never held while waiting for a child.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fd.hpp"

namespace zelvane::platform::process {

// How a collected child ended: by exiting with a code, or by a signal.
struct ExitStatus {
    int code = 0;    // the exit code; meaningful when `signal` is 0
    int signal = 0;  // the signal that ended the child, 0 when it exited

    bool success() const { return signal == 0 && code == 0; }
    // "exited with status 1", "was killed by signal 9 (Killed)".
    std::string describe() const;
};

class ChildProcess {
    struct Passkey {};

public:
    // Starts `exe` (looked up on PATH as execvp does when it has no slash) with argv
    // [exe, args...], from any thread. A failure is the system's error (ENOENT for a
    // missing executable).
    static std::expected<std::shared_ptr<ChildProcess>, std::error_code> spawn(const std::string& exe,
                                                                             const std::vector<std::string>& args);
    // The same, and the child inherits `inherit` (descriptors of this program, at most
    // eight) as descriptors 4, 5, ... in that order: a pipe or socket handed from one child
    // or a service to another. Descriptor 3 stays unused.
    static std::expected<std::shared_ptr<ChildProcess>, std::error_code> spawn(const std::string& exe,
                                                                             const std::vector<std::string>& args,
                                                                             const std::vector<int>& inherit);

    ChildProcess(Passkey, pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipes nobody took; does not wait for the child (call `wait` for that).
    ~ChildProcess() = default;

    pid_t pid() const { return pid_; }

    // Each pipe end is handed out once; an invalid descriptor afterwards, and once the
    // child has been collected (which closes what nobody took).
    UniqueFd take_stdin();   // the write end of the child's standard input
    UniqueFd take_stdout();  // the read end of its standard output
    UniqueFd take_stderr();  // the read end of its standard error

    // SIGKILL. Fails with the system's error (ESRCH once the child has been collected).
    std::expected<void, std::error_code> kill();

    // Blocks until the child has exited, collects it, closes the pipes nobody took and
    // returns how it ended. Later calls return the same at once.
    ExitStatus wait();

    bool collected();

    // The status waitpid reported (WIFEXITED, WEXITSTATUS, WIFSIGNALED, ...) once the
    // child has been collected; empty before.
    std::optional<int> wait_status();

private:
    const pid_t pid_;
    std::mutex m_;  // guards everything below
    bool collected_ = false;
    int wait_status_ = 0;  // valid once collected_
    ExitStatus status_;  // set when collected
    UniqueFd stdin_, stdout_, stderr_;
};

// Kills every child that has not been collected yet. Any thread.
void kill_all_children();

}  // namespace zelvane::platform::process
