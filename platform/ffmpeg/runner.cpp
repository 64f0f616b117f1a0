#include "platform/ffmpeg/runner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ffmpeg/parse.hpp"

extern char** environ;

namespace zelvane::ffmpeg {

// One started child. Shared by `Child` and its `EventStream`; `m` guards every field
// after `pid`, so that a kill never reaches a pid that was already collected (and
// possibly reused by the system).
struct ProcessState {
    pid_t pid = -1;
    std::mutex m;
    bool reaped = false;
    int wait_status = 0;  // waitpid's status, once reaped
    bool events_opened = false;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;

    ~ProcessState() {
        for (int fd : {stdin_fd, stdout_fd, stderr_fd})
            if (fd >= 0) ::close(fd);
    }
};

namespace {

std::error_code errno_code(int err = errno) { return {err, std::system_category()}; }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Every child that has not been collected yet, for kill_all_children(). Leaked on
// purpose: children may still be killed while static objects are being destroyed.
struct Registry {
    std::mutex m;
    std::map<pid_t, std::weak_ptr<ProcessState>> live;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::expected<void, std::error_code> kill_process(ProcessState& p) {
    std::lock_guard lock(p.m);
    if (p.reaped) return std::unexpected(errno_code(ESRCH));
    if (::kill(p.pid, SIGKILL) != 0) return std::unexpected(errno_code());
    return {};
}

// Blocks until the child has exited, collects it and closes what is left of its pipes.
// Callers make sure no reader thread still uses the pipes.
void reap(ProcessState& p) {
    {
        std::lock_guard lock(p.m);
        if (p.reaped) return;
    }
    // Wait without collecting: the pid stays reserved for us while kill() may still use it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    {
        std::lock_guard lock(registry().m);
        registry().live.erase(p.pid);
    }
    std::lock_guard lock(p.m);
    int status = 0;
    while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {}
    p.reaped = true;
    p.wait_status = status;
    close_fd(p.stdin_fd);
    close_fd(p.stdout_fd);
    close_fd(p.stderr_fd);
}

size_t payload_size(const Event& e) {
    if (auto* f = std::get_if<OutputFrame>(&e)) return f->data.size();
    if (auto* c = std::get_if<OutputChunk>(&e)) return c->data.size();
    return 0;
}

// The merged queue between the two reader threads and the one consumer. Bounded both in
// events and in payload bytes, so a consumer that stops reading makes the readers wait,
// and FFmpeg then waits on its full pipe.
class EventQueue {
public:
    // Blocks while full. False once the consumer has gone (the event is dropped).
    bool push(Event e) {
        size_t bytes = payload_size(e);
        std::unique_lock lock(m_);
        not_full_.wait(lock, [&] {
            return closed_ || q_.empty() || (q_.size() < kMaxEvents && bytes_ + bytes <= kMaxBytes);
        });
        if (closed_) return false;
        bytes_ += bytes;
        q_.emplace_back(std::move(e), bytes);
        not_empty_.notify_one();
        return true;
    }

    void producer_done() {
        std::lock_guard lock(m_);
        --producers_;
        not_empty_.notify_all();
    }

    // Blocks for the next event; empty once both producers are done and all is taken.
    std::optional<Event> pop() {
        std::unique_lock lock(m_);
        not_empty_.wait(lock, [&] { return !q_.empty() || producers_ == 0; });
        if (q_.empty()) return std::nullopt;
        auto [event, bytes] = std::move(q_.front());
        q_.pop_front();
        bytes_ -= bytes;
        not_full_.notify_all();
        return std::move(event);
    }

    // The consumer is gone: wake and release blocked producers.
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        q_.clear();
        bytes_ = 0;
        not_full_.notify_all();
    }

private:
    static constexpr size_t kMaxEvents = 64;
    static constexpr size_t kMaxBytes = size_t{32} << 20;

    std::mutex m_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<std::pair<Event, size_t>> q_;
    size_t bytes_ = 0;
    int producers_ = 2;
    bool closed_ = false;
};

uint32_t bytes_per_pixel(const std::string& pix_fmt) {
    if (pix_fmt == "rgb24" || pix_fmt == "bgr24") return 3;
    if (pix_fmt == "rgba" || pix_fmt == "bgra" || pix_fmt == "argb" || pix_fmt == "abgr" || pix_fmt == "rgb0" ||
        pix_fmt == "bgr0" || pix_fmt == "0rgb" || pix_fmt == "0bgr")
        return 4;
    if (pix_fmt == "gray") return 1;
    return 0;
}

// How standard output is read, decided by the first announced output stream.
enum class OutputMode {
    Undecided,
    Frames,       // raw video in a known pixel format
    Chunks,       // anything else that FFmpeg announced
    Unannounced,  // standard error closed without an output: no Done
    Abandoned,    // the stream is being destroyed
};

struct FrameShape {
    uint32_t output_index = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string pix_fmt;
    size_t bytes = 0;
    double fps = 0;
};

// Reads up to `len` bytes, fewer only at the end of the pipe. -1 with errno on failure.
ssize_t read_full(int fd, uint8_t* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

struct EventStream::Impl {
    explicit Impl(std::shared_ptr<ProcessState> p) : proc(std::move(p)) {
        std::lock_guard lock(proc->m);
        out_fd = proc->stdout_fd;
        err_fd = proc->stderr_fd;
    }

    ~Impl() {
        if (ended) return;
        queue.close();
        decide(OutputMode::Abandoned, {});
        (void)kill_process(*proc);
        join();
        reap(*proc);
    }

    void join() {
        if (err_thread.joinable()) err_thread.join();
        if (out_thread.joinable()) out_thread.join();
    }

    void finish() {
        join();
        reap(*proc);
        ended = true;
    }

    void decide(OutputMode mode, FrameShape frame_shape) {
        std::lock_guard lock(dm);
        if (output != OutputMode::Undecided) return;
        output = mode;
        shape = std::move(frame_shape);
        dcv.notify_all();
    }

    void announce(const StreamInfo& s) {
        uint32_t bpp = bytes_per_pixel(s.pix_fmt);
        if (s.type == "Video" && s.format == "rawvideo" && bpp > 0 && s.width > 0 && s.height > 0) {
            FrameShape f{s.parent_index, s.width, s.height, s.pix_fmt, size_t{s.width} * s.height * bpp, s.fps};
            decide(OutputMode::Frames, std::move(f));
        } else {
            decide(OutputMode::Chunks, {});
        }
    }

    void read_stderr() {
        pthread_setname_np(pthread_self(), "ffmpeg-stderr");
        detail::LineSplitter splitter;
        detail::LogParser parser;
        bool open = true;
        auto on_line = [&](std::string_view line) {
            if (!open) return;
            Event event = parser.parse(line);
            std::optional<StreamInfo> announced;
            if (auto* s = std::get_if<ParsedOutputStream>(&event)) announced = s->stream;
            // The announcement goes into the queue before any frame that it allows.
            open = queue.push(std::move(event));
            if (announced) announce(*announced);
        };
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(err_fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                open = open && queue.push(ErrorEvent{"Failed to read FFmpeg's standard error: " + errno_code().message()});
                break;
            }
            if (n == 0) break;
            splitter.feed(std::string_view(buf, static_cast<size_t>(n)), on_line);
            if (!open) break;
        }
        splitter.finish(on_line);
        if (open) queue.push(EndOfLog{});
        decide(OutputMode::Unannounced, {});
        queue.producer_done();
    }

    void read_stdout() {
        pthread_setname_np(pthread_self(), "ffmpeg-stdout");
        OutputMode mode;
        FrameShape f;
        {
            std::unique_lock lock(dm);
            dcv.wait(lock, [&] { return output != OutputMode::Undecided; });
            mode = output;
            f = shape;
        }
        bool open = mode != OutputMode::Abandoned;
        bool closed = false;  // standard output reached its end
        if (open && mode == OutputMode::Frames) {
            for (uint32_t k = 0; open; ++k) {
                std::vector<uint8_t> data(f.bytes);
                ssize_t got = read_full(out_fd, data.data(), data.size());
                if (got < 0) {
                    queue.push(ErrorEvent{"Failed to read FFmpeg's standard output: " + errno_code().message()});
                    break;
                }
                if (got == 0) {
                    closed = true;
                    break;
                }
                if (static_cast<size_t>(got) < f.bytes) {
                    open = queue.push(ErrorEvent{"FFmpeg's standard output ended inside frame " + std::to_string(k) +
                                                 " (" + std::to_string(got) + " of " + std::to_string(f.bytes) +
                                                 " bytes)"});
                    closed = true;
                    break;
                }
                float timestamp = f.fps > 0 ? static_cast<float>(k) / static_cast<float>(f.fps) : 0.0f;
                open = queue.push(OutputFrame{f.output_index, f.width, f.height, f.pix_fmt, std::move(data), k, timestamp});
            }
        } else if (open) {
            for (;;) {
                std::vector<uint8_t> data(kChunkSize);
                ssize_t n = ::read(out_fd, data.data(), data.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    queue.push(ErrorEvent{"Failed to read FFmpeg's standard output: " + errno_code().message()});
                    break;
                }
                if (n == 0) {
                    closed = true;
                    break;
                }
                data.resize(static_cast<size_t>(n));
                if (!(open = queue.push(OutputChunk{std::move(data)}))) break;
            }
        }
        // Without an announced output FFmpeg never produced any: no Done then.
        if (open && closed && mode != OutputMode::Unannounced) queue.push(Done{});
        queue.producer_done();
    }

    std::optional<Event> next() {
        if (!held.empty()) {
            Event e = std::move(held.front());
            held.pop_front();
            return e;
        }
        if (ended) return std::nullopt;
        auto event = queue.pop();
        if (!event) finish();
        return event;
    }

    std::expected<Metadata, std::string> collect_metadata();

    static constexpr size_t kChunkSize = 64 * 1024;

    std::shared_ptr<ProcessState> proc;
    int out_fd = -1;  // owned by proc; closed when it is reaped
    int err_fd = -1;
    EventQueue queue;

    std::mutex dm;  // guards output and shape
    std::condition_variable dcv;
    OutputMode output = OutputMode::Undecided;
    FrameShape shape;

    std::thread err_thread;
    std::thread out_thread;

    // Consumer-thread state.
    bool ended = false;      // the end was seen: readers joined, child collected
    std::deque<Event> held;  // output kept back while metadata was collected
    std::optional<std::expected<Metadata, std::string>> metadata;
};

std::expected<Metadata, std::string> EventStream::Impl::collect_metadata() {
    if (metadata) return *metadata;
    Metadata md;
    std::string last_error;
    auto complete = [&] {
        if (md.inputs.empty() || md.outputs.empty()) return false;
        for (const auto& out : md.outputs) {
            bool has_stream = false;
            for (const auto& s : md.output_streams) has_stream = has_stream || s.parent_index == out.index;
            if (!has_stream) return false;
        }
        return true;
    };
    for (;;) {
        // Straight from the queue: `held` is where this loop puts output aside.
        if (ended) break;
        auto event = queue.pop();
        if (!event) {
            finish();
            break;
        }
        // Whether this event lies past the outputs' report (their lines are indented).
        bool past_report = false;
        std::visit(
            [&]<class E>(E& e) {
                if constexpr (std::is_same_v<E, ParsedInput>) {
                    md.inputs.push_back(e);
                    md.input_durations.emplace_back();
                } else if constexpr (std::is_same_v<E, ParsedDuration>) {
                    for (size_t i = 0; i < md.inputs.size(); ++i)
                        if (md.inputs[i].index == e.input_index) md.input_durations[i] = e.duration;
                } else if constexpr (std::is_same_v<E, ParsedOutput>) {
                    md.outputs.push_back(e);
                } else if constexpr (std::is_same_v<E, ParsedInputStream>) {
                    md.input_streams.push_back(e.stream);
                } else if constexpr (std::is_same_v<E, ParsedOutputStream>) {
                    md.output_streams.push_back(e.stream);
                } else if constexpr (std::is_same_v<E, LogLine>) {
                    if (e.level == LogLevel::Error || e.level == LogLevel::Fatal) last_error = e.text;
                    past_report = !e.text.starts_with(' ');
                } else if constexpr (std::is_same_v<E, Progress> || std::is_same_v<E, EndOfLog>) {
                    past_report = true;
                } else if constexpr (std::is_same_v<E, OutputFrame> || std::is_same_v<E, OutputChunk> ||
                                     std::is_same_v<E, Done>) {
                    // Output is the caller's data: keep it for next().
                    held.push_back(std::move(e));
                }
            },
            *event);
        if (past_report && complete()) break;
    }
    if (complete()) {
        metadata = std::move(md);
    } else {
        std::string text = "FFmpeg ended before reporting its inputs and outputs";
        if (!last_error.empty()) text += ": " + last_error;
        metadata = std::unexpected(std::move(text));
    }
    return *metadata;
}

// ---- Stdin ----

Stdin::Stdin(Stdin&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Stdin& Stdin::operator=(Stdin&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Stdin::~Stdin() { close(); }

std::expected<void, std::error_code> Stdin::write_all(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(errno_code(EBADF));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

void Stdin::close() { close_fd(fd_); }

// ---- Command ----

Command::Command(std::string exe) : exe_(std::move(exe)), args_{"-loglevel", "level+info"} {}

Command& Command::arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
}

Command& Command::args(std::initializer_list<std::string> list) {
    args_.insert(args_.end(), list.begin(), list.end());
    return *this;
}

Command& Command::hide_banner() { return arg("-hide_banner"); }
Command& Command::overwrite() { return arg("-y"); }

std::expected<Child, std::error_code> Command::spawn() const {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_code());
    if (::pipe2(out, O_CLOEXEC) != 0) {
        auto ec = errno_code();
        ::close(in[0]), ::close(in[1]);
        return std::unexpected(ec);
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        auto ec = errno_code();
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return std::unexpected(ec);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Whatever another library opened without close-on-exec stays out of FFmpeg.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The program ignores SIGPIPE; FFmpeg gets the default back, and no blocked signals.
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
    argv.push_back(const_cast<char*>(exe_.c_str()));
    for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    auto state = std::make_shared<ProcessState>();
    pid_t pid = -1;
    int rc;
    {
        // Registered under the same lock, so kill_all_children() never misses a fresh child.
        std::lock_guard lock(registry().m);
        rc = ::posix_spawnp(&pid, exe_.c_str(), &actions, &attr, argv.data(), environ);
        if (rc == 0) {
            state->pid = pid;
            registry().live[pid] = state;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        return std::unexpected(errno_code(rc));
    }
    state->stdin_fd = in[1];
    state->stdout_fd = out[0];
    state->stderr_fd = err[0];
    return Child(std::move(state));
}

// ---- Child ----

Child::Child(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
}

Child::~Child() {
    if (!state_) return;
    bool opened;
    {
        std::lock_guard lock(state_->m);
        opened = state_->events_opened;
    }
    // Once the event stream is open, it owns the process.
    if (opened) return;
    (void)kill_process(*state_);
    reap(*state_);
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

std::optional<Stdin> Child::take_stdin() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->m);
    if (state_->stdin_fd < 0) return std::nullopt;
    return Stdin(std::exchange(state_->stdin_fd, -1));
}

std::expected<EventStream, std::string> Child::events() {
    if (!state_) return std::unexpected(std::string("The FFmpeg child has been moved away"));
    {
        std::lock_guard lock(state_->m);
        if (state_->events_opened) return std::unexpected(std::string("The event stream is already open"));
        if (state_->reaped) return std::unexpected(std::string("The FFmpeg child has already ended"));
        state_->events_opened = true;
    }
    auto impl = std::make_unique<EventStream::Impl>(state_);
    try {
        impl->err_thread = std::thread([p = impl.get()] { p->read_stderr(); });
        impl->out_thread = std::thread([p = impl.get()] { p->read_stdout(); });
    } catch (const std::system_error& e) {
        // The Impl's destructor kills the child and joins whatever did start.
        return std::unexpected(std::string("Failed to start the FFmpeg reader threads: ") + e.what());
    }
    return EventStream(std::move(impl));
}

std::expected<void, std::error_code> Child::kill() {
    if (!state_) return std::unexpected(errno_code(ESRCH));
    return kill_process(*state_);
}

// ---- EventStream ----

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

std::optional<Event> EventStream::next() { return impl_ ? impl_->next() : std::nullopt; }

std::expected<Metadata, std::string> EventStream::collect_metadata() {
    if (!impl_) return std::unexpected(std::string("The event stream has been moved away"));
    return impl_->collect_metadata();
}

std::expected<void, std::error_code> EventStream::kill() {
    if (!impl_) return std::unexpected(errno_code(ESRCH));
    return kill_process(*impl_->proc);
}

pid_t EventStream::pid() const { return impl_ ? impl_->proc->pid : -1; }

std::optional<int> EventStream::exit_code() const {
    if (!impl_ || !impl_->ended) return std::nullopt;
    std::lock_guard lock(impl_->proc->m);
    int status = impl_->proc->wait_status;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

void kill_all_children() {
    std::vector<std::shared_ptr<ProcessState>> children;
    {
        std::lock_guard lock(registry().m);
        for (auto& [pid, weak] : registry().live)
            if (auto p = weak.lock()) children.push_back(std::move(p));
    }
    for (auto& p : children) (void)kill_process(*p);
}

}  // namespace zelvane::ffmpeg
