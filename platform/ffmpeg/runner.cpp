#include "platform/ffmpeg/runner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ffmpeg/parse.hpp"
#include "platform/queue.hpp"

namespace zelvane::ffmpeg {

namespace {

using platform::errno_code;
using platform::process::ChildProcess;

size_t payload_size(const Event& e) {
    if (auto* f = std::get_if<OutputFrame>(&e)) return f->data.size();
    if (auto* c = std::get_if<OutputChunk>(&e)) return c->data.size();
    return 0;
}

// The merged queue between the two reader threads and the one consumer. Bounded both in
// events and in payload bytes, so a consumer that stops reading makes the readers wait,
// and FFmpeg then waits on its full pipe.
constexpr size_t kMaxQueuedEvents = 64;
constexpr size_t kMaxQueuedBytes = size_t{32} << 20;
using EventSender = platform::queue::Sender<Event>;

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

}  // namespace

struct EventStream::Impl {
    Impl(std::shared_ptr<ChildProcess> p, platform::queue::Receiver<Event> receiver)
        : proc(std::move(p)), out_fd(proc->take_stdout()), err_fd(proc->take_stderr()), queue(std::move(receiver)) {}

    ~Impl() {
        if (ended) return;
        queue.close();
        decide(OutputMode::Abandoned, {});
        (void)proc->kill();
        join();
        proc->wait();
    }

    void join() {
        if (err_thread.joinable()) err_thread.join();
        if (out_thread.joinable()) out_thread.join();
    }

    void finish() {
        join();
        proc->wait();
        out_fd.reset();
        err_fd.reset();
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

    void read_stderr(const EventSender& queue) {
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
            open = queue.send(std::move(event));
            if (announced) announce(*announced);
        };
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(err_fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                open = open && queue.send(ErrorEvent{"Failed to read FFmpeg's standard error: " + errno_code().message()});
                break;
            }
            if (n == 0) break;
            splitter.feed(std::string_view(buf, static_cast<size_t>(n)), on_line);
            if (!open) break;
        }
        splitter.finish(on_line);
        if (open) queue.send(EndOfLog{});
        decide(OutputMode::Unannounced, {});
    }

    void read_stdout(const EventSender& queue) {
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
            // A 1080p RGB24 frame is 6 MB: a pipe of 1 MiB (the usual unprivileged maximum)
            // instead of 64 KiB moves it in a few reads, with far fewer wake-ups of FFmpeg
            // and of this thread. Where the system refuses, the pipe keeps its size.
            (void)::fcntl(out_fd.get(), F_SETPIPE_SZ, 1 << 20);
            for (uint32_t k = 0; open; ++k) {
                std::vector<uint8_t> data(f.bytes);
                auto got = platform::read_full(out_fd.get(), data.data(), data.size());
                if (!got) {
                    queue.send(ErrorEvent{"Failed to read FFmpeg's standard output: " + got.error().message()});
                    break;
                }
                if (*got == 0) {
                    closed = true;
                    break;
                }
                if (*got < f.bytes) {
                    open = queue.send(ErrorEvent{"FFmpeg's standard output ended inside frame " + std::to_string(k) +
                                                 " (" + std::to_string(*got) + " of " + std::to_string(f.bytes) +
                                                 " bytes)"});
                    closed = true;
                    break;
                }
                float timestamp = f.fps > 0 ? static_cast<float>(k) / static_cast<float>(f.fps) : 0.0f;
                open = queue.send(OutputFrame{f.output_index, f.width, f.height, f.pix_fmt, std::move(data), k, timestamp});
            }
        } else if (open) {
            for (;;) {
                std::vector<uint8_t> data(kChunkSize);
                ssize_t n = ::read(out_fd.get(), data.data(), data.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    queue.send(ErrorEvent{"Failed to read FFmpeg's standard output: " + errno_code().message()});
                    break;
                }
                if (n == 0) {
                    closed = true;
                    break;
                }
                data.resize(static_cast<size_t>(n));
                if (!(open = queue.send(OutputChunk{std::move(data)}))) break;
            }
        }
        // Without an announced output FFmpeg never produced any: no Done then. Otherwise
        // Done says how FFmpeg ended, so wait for it (it exits right after closing its
        // output; a kill from the stream's destructor ends this wait too).
        if (open && closed && mode != OutputMode::Unannounced) queue.send(Done{proc->wait()});
        // The thread's sender goes with its function object: the queue ends with the last.
    }

    std::optional<Event> next(std::optional<std::chrono::milliseconds> limit, bool& timed_out) {
        if (!held.empty()) {
            Event e = std::move(held.front());
            held.pop_front();
            return e;
        }
        if (ended) return std::nullopt;
        auto event = limit ? queue.recv_for(*limit, timed_out) : queue.recv();
        if (!event && !timed_out) finish();
        return event;
    }

    std::expected<Metadata, std::string> collect_metadata();

    static constexpr size_t kChunkSize = 64 * 1024;

    std::shared_ptr<ChildProcess> proc;
    platform::UniqueFd out_fd;  // read by the stdout reader only
    platform::UniqueFd err_fd;  // read by the stderr reader only
    platform::queue::Receiver<Event> queue;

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
        auto event = queue.recv();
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

std::expected<void, std::error_code> Stdin::write_all(std::string_view bytes) {
    return platform::write_all(fd_.get(), bytes);
}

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
    auto process = ChildProcess::spawn(exe_, args_);
    if (!process) return std::unexpected(process.error());
    return Child(std::move(*process));
}

// ---- Child ----

Child::Child(std::shared_ptr<ChildProcess> process) : process_(std::move(process)) {}
Child::Child(Child&& other) noexcept
    : process_(std::move(other.process_)), events_opened_(std::exchange(other.events_opened_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
    Child old(std::move(*this));
    process_ = std::move(other.process_);
    events_opened_ = std::exchange(other.events_opened_, false);
    return *this;
}

Child::~Child() {
    // Once the event stream is open, it owns the process.
    if (!process_ || events_opened_) return;
    (void)process_->kill();
    process_->wait();
}

pid_t Child::pid() const { return process_ ? process_->pid() : -1; }

std::optional<Stdin> Child::take_stdin() {
    if (!process_) return std::nullopt;
    platform::UniqueFd fd = process_->take_stdin();
    if (!fd) return std::nullopt;
    return Stdin(std::move(fd));
}

std::expected<EventStream, std::string> Child::events() {
    if (!process_) return std::unexpected(std::string("The FFmpeg child has been moved away"));
    if (events_opened_) return std::unexpected(std::string("The event stream is already open"));
    if (process_->collected()) return std::unexpected(std::string("The FFmpeg child has already ended"));
    events_opened_ = true;
    auto [sender, receiver] = platform::queue::bounded<Event>(kMaxQueuedEvents, kMaxQueuedBytes, payload_size);
    auto impl = std::make_unique<EventStream::Impl>(process_, std::move(receiver));
    try {
        impl->err_thread = std::thread([p = impl.get(), sender] { p->read_stderr(sender); });
        impl->out_thread = std::thread([p = impl.get(), sender] { p->read_stdout(sender); });
    } catch (const std::system_error& e) {
        // The Impl's destructor kills the child and joins whatever did start.
        return std::unexpected(std::string("Failed to start the FFmpeg reader threads: ") + e.what());
    }
    return EventStream(std::move(impl));
}

std::expected<void, std::error_code> Child::kill() {
    if (!process_) return std::unexpected(errno_code(ESRCH));
    return process_->kill();
}

// ---- EventStream ----

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

std::optional<Event> EventStream::next() {
    bool timed_out = false;
    return impl_ ? impl_->next(std::nullopt, timed_out) : std::nullopt;
}

std::optional<Event> EventStream::next(std::chrono::milliseconds limit, bool& timed_out) {
    timed_out = false;
    return impl_ ? impl_->next(limit, timed_out) : std::nullopt;
}

std::expected<Metadata, std::string> EventStream::collect_metadata() {
    if (!impl_) return std::unexpected(std::string("The event stream has been moved away"));
    return impl_->collect_metadata();
}

std::expected<void, std::error_code> EventStream::kill() {
    if (!impl_) return std::unexpected(errno_code(ESRCH));
    return impl_->proc->kill();
}

pid_t EventStream::pid() const { return impl_ ? impl_->proc->pid() : -1; }

std::optional<int> EventStream::exit_status() const {
    if (!impl_ || !impl_->ended) return std::nullopt;
    return impl_->proc->wait_status();
}

}  // namespace zelvane::ffmpeg
