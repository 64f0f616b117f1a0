/*
 * Runs a screen capture as an FFmpeg child process that encodes a frame source into one-second
 * MPEG-TS segments in a private temporary folder, keeps the newest of them in a ring, and rewrites
 * a live HLS playlist after each one. Three threads feed on FFmpeg's pipes: the stdout reader
 * takes the segment list and does all segment disk work, the stderr reader takes progress
 * counters, the sampled frames' size and error lines, and the optional frame reader cuts raw RGB
 * pictures from a FIFO for a consumer. The mutex `m_` guards the state they share, and
 * `lifecycle_` serializes start and stop. Clips pin their first segment so trimming spares it, and
 * a recording appends each new segment to a file.
 */
#include "app/capture/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "platform/ffmpeg/parse.hpp"

namespace zelvane::app::capture {

namespace fs = std::filesystem;
using platform::UniqueFd;
using platform::process::ChildProcess;

namespace {

// The live playlist names this many newest segments; `kept_seconds` keeps one more second than
// that on disk.
constexpr size_t kPlaylistSegments = 4;
// How many of FFmpeg's latest error lines `last_errors_` holds; older ones are dropped first.
constexpr size_t kErrorLines = 6;
// The FIFO's name inside the capture folder, where FFmpeg's raw RGB output goes.
constexpr const char* kFramesFifo = "frames.rgb";
// How long the frame branch's bytes may wait for its size to be known before they are
// thrown away (FFmpeg would otherwise wait on the full FIFO and the capture with it).
constexpr auto kFrameSizeWait = std::chrono::seconds(10);

// Wall-clock milliseconds; the capture's `epoch_ms_` comes from here and is passed to the live
// playlist.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// FFmpeg's `-progress` output goes to stderr here, mixed with the log; a key on this list, or one
// starting with "stream_", marks a progress line rather than a log line.
bool is_progress_key(std::string_view key) {
    static constexpr std::string_view keys[] = {"frame", "fps", "bitrate", "total_size", "out_time_us", "out_time_ms",
                                                "out_time", "dup_frames", "drop_frames", "speed", "progress"};
    for (auto k : keys)
        if (key == k) return true;
    return key.starts_with("stream_");
}

// Reads `fd` line by line until its end.
template <class F>
void for_each_line(int fd, F&& on_line) {
    // Bytes after the last line break wait here until the next read completes their line.
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; any other error ends the loop as the end of the stream
        // does.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t pos;
        // A "\r" also ends a line, so "\r\n" yields an empty line, which the check below skips.
        while ((pos = pending.find_first_of("\r\n")) != std::string::npos) {
            std::string line = pending.substr(0, pos);
            pending.erase(0, pos + 1);
            if (!line.empty()) on_line(line);
        }
    }
    // A last line with no line break after it is still delivered.
    if (!pending.empty()) on_line(pending);
}

// The window never drops below what the live playlist still names.
double kept_seconds(double window) { return std::max(window, static_cast<double>(kPlaylistSegments + 1)); }

}  // namespace

// Serializes the status with camelCase keys; every field of `CaptureStatus` is written, whatever
// its value.
void to_json(nlohmann::json& j, const CaptureStatus& s) {
    j = nlohmann::json{{"running", s.running},
                       {"dir", s.dir},
                       {"playlist", s.playlist},
                       {"epochMs", s.epoch_ms},
                       {"capturedUntil", s.captured_until},
                       {"buffered", s.buffered},
                       {"segments", s.segments},
                       {"windowSeconds", s.window_seconds},
                       {"recording", s.recording},
                       {"recordingPath", s.recording_path},
                       {"frames", s.frames},
                       {"dropped", s.dropped},
                       {"fps", s.fps},
                       {"sampleFps", s.sample_fps},
                       {"sampled", s.sampled},
                       {"sampleDropped", s.sample_dropped},
                       {"detecting", s.detecting},
                       {"pid", s.pid},
                       {"source", s.source},
                       {"error", s.error}};
}

// `notify` receives named events ("capture-ended", "capture-recording-failed") with a JSON
// payload; it may be empty.
ScreenCapture::ScreenCapture(Notify notify) : notify_(std::move(notify)) {}

// Stopping joins the reader threads and deletes the capture folder before the object goes.
ScreenCapture::~ScreenCapture() { stop(); }

Result<CaptureStatus> ScreenCapture::start(const CaptureOptions& options, std::unique_ptr<FrameSource> given) {
    // Held for the whole start, so a concurrent start or stop cannot spawn or tear down a second
    // FFmpeg halfway through.
    std::lock_guard lifecycle(lifecycle_);
    {
        std::lock_guard lock(m_);
        // A start on a running capture only takes the new window length; the status check below
        // then returns the running capture unchanged.
        if (running_) options_.window_seconds = options.window_seconds;
    }
    if (auto current = status(); current.running) return current;
    // A capture whose FFmpeg ended by itself still has joinable threads and a folder; these are
    // cleared before a new one begins.
    stop_locked();  // collects a capture that ended by itself

    std::shared_ptr<FrameSource> source = std::move(given);
    // With no source given, the display comes from the options or `DISPLAY`; a failure of
    // `choose_source` ends the start with its error.
    if (!source) {
        std::string display = options.display;
        if (display.empty())
            if (const char* d = std::getenv("DISPLAY")) display = d;
        auto kind = choose_source(SourcePreference::Auto, display, std::getenv("WAYLAND_DISPLAY"), false);
        if (!kind) return std::unexpected(kind.error());
        source = std::make_shared<X11FrameSource>(display);
    }

    fs::path root = options.temp_root;
    if (root.empty()) {
        std::error_code ec;
        root = fs::temp_directory_path(ec);
        // Without a usable temporary directory the folder goes under /tmp.
        if (ec) root = "/tmp";
    }
    // `mkdtemp` replaces the trailing XXXXXX with a unique suffix in place, so `templ` becomes the
    // folder's path.
    std::string templ = (root / "zelvane-capture-XXXXXX").string();
    // mkdtemp makes the folder readable by its owner only.
    if (!::mkdtemp(templ.data())) {
        // Each failure from here on closes the source, and once the folder exists, deletes it, so
        // a failed start leaves nothing running or on disk.
        source->close();
        return fail(fmt::format("Cannot make the capture folder in {}: {}", root.string(), std::strerror(errno)));
    }
    const fs::path dir = templ;

    // The frame rate also sets the key-frame interval below (`-g` equal to the rate, for one
    // second), so each one-second segment can begin on a key frame.
    const int fps = std::clamp(options.fps, 1, 240);
    auto input = source->open(fps);
    if (!input) {
        source->close();
        std::error_code ec;
        fs::remove_all(dir, ec);
        return std::unexpected(input.error());
    }
    const std::string gop = std::to_string(fps);
    // The sample rate is capped at 30 per second; NaN or infinity gives 0, and 0 means no frame
    // branch, no FIFO and no frame reader.
    const double sample_fps = std::isfinite(options.sample_fps) ? std::clamp(options.sample_fps, 0.0, 30.0) : 0.0;
    const fs::path fifo = dir / kFramesFifo;
    UniqueFd frames;
    if (sample_fps > 0) {
        // Opened for reading and writing: the open never waits for FFmpeg, FFmpeg's own
        // open for writing finds a reader at once, and the descriptor stays valid whatever
        // FFmpeg does (the frame reader is ended through its wake pipe).
        if (::mkfifo(fifo.c_str(), 0600) == 0) frames = UniqueFd(::open(fifo.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
        // When `mkfifo` fails, `frames` stays empty and `errno` still holds the reason from
        // `mkfifo`.
        if (!frames) {
            std::string why = std::strerror(errno);
            source->close();
            std::error_code ec;
            fs::remove_all(dir, ec);
            return fail(fmt::format("Cannot make the capture's frame pipe in {}: {}", dir.string(), why));
        }
        // A whole sampled frame or more in flight, where the system allows it.
        (void)::fcntl(frames.get(), F_SETPIPE_SZ, 1 << 20);
    }
    // Info lines carry the frame branch's size; "level" tags tell them from errors.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "level+info", "-nostats", "-progress", "pipe:2", "-y"};
    // The source's own input arguments come before every output option.
    args.insert(args.end(), input->ffmpeg_args.begin(), input->ffmpeg_args.end());
    std::vector<int> inherit;
    // The source's descriptors are passed down to FFmpeg by number, so its input arguments can
    // name them.
    for (const auto& fd : input->fds) inherit.push_back(fd.get());
    // H.264 needs even sizes.
    const std::string crop = "crop=trunc(iw/2)*2:trunc(ih/2)*2";
    // With sampling, one filter graph splits the cropped video into the encoded branch and the
    // sampled RGB branch.
    if (sample_fps > 0) {
        // Output #0 is the segments (FFmpeg's progress counts its frames), #1 the frame
        // branch. "start_time=0" anchors the samples to capture time 0: sample n is the
        // picture at n / sample_fps, as the segments' times count.
        args.insert(args.end(), {"-filter_complex",
                                 fmt::format("[0:v]{},split=2[enc][det];[det]fps=fps={}:start_time=0,format=rgb24[frames]",
                                             crop, format_number(sample_fps)),
                                 "-map", "[enc]"});
    } else {
        // Without sampling, a plain video filter crops and output #0 is the only output.
        args.insert(args.end(), {"-vf", crop});
    }
    // The segment list is written as CSV to stdout, which `read_segments` parses.
    // `-reset_timestamps 0` keeps the timestamps running across segments, so joined segments keep
    // capture time.
    args.insert(args.end(), {
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
        "-g", gop, "-keyint_min", gop, "-force_key_frames", "expr:gte(t,n_forced*1)",
        "-f", "segment", "-segment_time", "1", "-segment_format", "mpegts", "-reset_timestamps", "0",
        "-segment_list", "pipe:1", "-segment_list_type", "csv", (dir / "seg%06d.ts").string()});
    // The "file:" prefix makes FFmpeg treat the FIFO path as a plain file, not as a protocol or
    // pattern.
    if (sample_fps > 0) args.insert(args.end(), {"-map", "[frames]", "-f", "rawvideo", "file:" + fifo.string()});
    // The wake pipe exists only with sampling; without it both ends stay -1, `frames_wake_` is
    // empty, and `attach` and `status` treat the capture as sampling nothing.
    int wake[2] = {-1, -1};
    if (sample_fps > 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::string why = std::strerror(errno);
        source->close();
        std::error_code ec;
        fs::remove_all(dir, ec);
        return fail("Cannot start the screen capture's frame reader: " + why);
    }
    UniqueFd wake_read(wake[0]), wake_write(wake[1]);
    // If the spawn fails, `wake_read` and `wake_write` close their ends on return.
    auto child = ChildProcess::spawn(options.ffmpeg_exe, args, inherit);
    input->fds.clear();  // FFmpeg has its own copies now
    // FFmpeg did not start, so the source is closed and the folder removed before the error
    // returns.
    if (!child) {
        source->close();
        std::error_code ec;
        fs::remove_all(dir, ec);
        return fail(fmt::format("Cannot start FFmpeg ({}) for the screen capture: {}", options.ffmpeg_exe,
                                child.error().message()));
    }
    {
        // All shared state is reset under the lock before any thread starts, so no thread sees
        // counters or a ring from an earlier capture.
        std::lock_guard lock(m_);
        options_ = options;
        options_.fps = fps;
        options_.sample_fps = sample_fps;
        dir_ = dir;
        child_ = *child;
        source_ = source;
        stdin_ = (*child)->take_stdin();
        ring_ = SegmentRing{};
        playlists_ = 0;
        pins_.reset();
        epoch_ms_ = now_ms();
        frames_ = dropped_ = 0;
        frame_width_ = frame_height_ = 0;
        sampled_ = sample_dropped_ = 0;
        consumer_.reset();
        frames_wake_ = std::move(wake_write);
        frames_wake_read_ = std::move(wake_read);
        last_errors_.clear();
        error_.clear();
        running_ = true;
        stopping_ = false;
        // The thread holds its own handles to the child, the source and the folder, so it can
        // finish even after `stop_locked` has cleared the members.
        out_thread_ = std::thread([this, fd = (*child)->take_stdout(), c = *child, source, dir]() mutable {
            read_segments(fd.get(), c, source, dir);
        });
        // The stderr reader owns its descriptor; its loop ends when FFmpeg closes stderr.
        err_thread_ = std::thread([this, fd = (*child)->take_stderr()]() mutable { read_errors(fd.get()); });
        if (frames)
            frame_thread_ = std::thread([this, fd = std::move(frames), wake = frames_wake_read_.get()]() mutable {
                read_frames(fd.get(), wake);
            });
    }

    // `on_segment` counts playlists, and `read_segments` clears `running_` when FFmpeg ends;
    // either one wakes this wait.
    std::unique_lock lock(m_);
    // The page plays the live playlist as soon as this answers: wait until it is written.
    cv_.wait_for(lock, std::chrono::seconds(15), [&] { return !running_ || playlists_ > 0; });
    if (!running_ || playlists_ == 0) {
        // `error_` is set by `read_segments` when FFmpeg ended by itself; a timeout leaves it
        // empty and gets the generic message.
        std::string message = error_.empty() ? "The screen capture did not start: FFmpeg wrote nothing for 15 seconds"
                                              : error_;
        lock.unlock();
        // `lifecycle_` is still held, so the locked stop is used to tear down the half-started
        // capture.
        stop_locked();
        return fail(message);
    }
    lock.unlock();
    return status();
}

// Runs on the stderr thread until FFmpeg closes stderr. Level-tagged log lines begin with '[',
// which keeps them apart from "key=value" progress lines.
void ScreenCapture::read_errors(int fd) {
    ffmpeg::detail::LogParser parser;
    for_each_line(fd, [&](const std::string& line) {
        auto eq = line.find('=');
        if (line.front() != '[' && eq != std::string::npos && is_progress_key(std::string_view(line).substr(0, eq))) {
            auto key = std::string_view(line).substr(0, eq);
            auto value = line.substr(eq + 1);
            std::lock_guard lock(m_);
            // The running totals of encoded and dropped frames are taken from progress lines;
            // other progress keys are ignored.
            if (key == "frame") frames_ = std::atoll(value.c_str());
            if (key == "drop_frames") dropped_ = std::atoll(value.c_str());
            return;
        }
        // Non-progress lines go to FFmpeg's log parser, which tells stream reports from log and
        // error lines.
        auto event = parser.parse(line);
        if (auto* out = std::get_if<ffmpeg::ParsedOutputStream>(&event)) {
            // Output #1 is the frame branch (raw RGB24), when there is one.
            if (out->stream.parent_index == 1 && out->stream.type == "Video" && out->stream.width > 0 &&
                out->stream.height > 0) {
                {
                    std::lock_guard lock(m_);
                    // Without a frame branch there is no reader waiting for a size, so the report
                    // is ignored.
                    if (!frames_wake_) return;
                    frame_width_ = out->stream.width;
                    frame_height_ = out->stream.height;
                }
                // Waiters on `cv_` are woken; the frame reader itself picks the size up on its
                // next 50 ms turn.
                cv_.notify_all();
            }
            return;
        }
        // An error event keeps the raw line, and a log line keeps only its text.
        std::string text = line;
        if (auto* log = std::get_if<ffmpeg::LogLine>(&event)) {
            // Information and warnings are not why a capture ends.
            if (log->level == ffmpeg::LogLevel::Info || log->level == ffmpeg::LogLevel::Warning) return;
            text = log->text;
        } else if (!std::holds_alternative<ffmpeg::ErrorEvent>(event)) {
            return;  // the report of the inputs and outputs
        }
        std::lock_guard lock(m_);
        // Only the last `kErrorLines` lines are kept: a seventh line pushes out the oldest.
        last_errors_.push_back(text);
        if (last_errors_.size() > kErrorLines) last_errors_.pop_front();
    });
}

// Runs on the frame thread. It waits, polling only the wake pipe, until `read_errors` publishes
// the sampled frames' size, then reads frames of width*height*3 bytes from the nonblocking FIFO:
// 1280x720 gives 2,764,800 bytes. It ends when the wake pipe becomes readable or hangs up.
void ScreenCapture::read_frames(int fd, int wake_fd) {
    std::vector<uint8_t> frame;
    size_t filled = 0, frame_bytes = 0;
    uint32_t width = 0, height = 0, index = 0;
    bool discard = false;  // the size never came: the bytes are read and thrown away
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    std::vector<uint8_t> scratch(1 << 16);
    for (;;) {
        // The size is read only once; after that `frame_bytes` stays fixed for the rest of the
        // capture.
        if (frame_bytes == 0 && !discard) {
            std::unique_lock lock(m_);
            if (frame_width_ > 0) {
                width = frame_width_;
                height = frame_height_;
                frame_bytes = static_cast<size_t>(width) * height * 3;
                frame.resize(frame_bytes);
            }
        }
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        // Until the size is known the bytes wait in the FIFO: only the wake pipe is watched.
        const bool reading = frame_bytes > 0 || discard;
        // Until the size is known, the wait is 50 ms, so the size and the FIFO are checked again
        // at that pace.
        int n = ::poll(fds, reading ? 2 : 1, reading ? -1 : 50);
        if (n < 0 && errno == EINTR) continue;
        // A byte on the wake pipe from `read_segments` or `stop_locked`, or its closing, ends the
        // reader.
        if (n < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
        if (!reading) {
            pollfd probe{fd, POLLIN, 0};
            // The wait is timed only from when bytes are first found waiting in the FIFO; after 10
            // seconds more, the reader starts discarding, so FFmpeg never blocks on a full FIFO.
            if (::poll(&probe, 1, 0) == 1 && (probe.revents & POLLIN)) {
                if (!waiting_since) waiting_since = std::chrono::steady_clock::now();
                if (std::chrono::steady_clock::now() - *waiting_since > kFrameSizeWait) {
                    print_error_line("[capture] FFmpeg did not report the size of the sampled frames: the live "
                                     "detection gets no frames from this capture");
                    discard = true;
                }
            }
            continue;
        }
        if (!(fds[1].revents & POLLIN)) continue;
        if (discard) {
            // Discarding reads until the FIFO is empty (EAGAIN), then polls again.
            while (::read(fd, scratch.data(), scratch.size()) > 0) {
            }
            continue;
        }
        for (;;) {
            // A frame can arrive over several reads; `filled` keeps its place across polls.
            ssize_t got = ::read(fd, frame.data() + filled, frame_bytes - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // EAGAIN: the FIFO is empty for now
            filled += static_cast<size_t>(got);
            if (filled < frame_bytes) continue;
            filled = 0;
            // The frame is numbered from 0; its time is filled in under the lock, because
            // `options_` is shared.
            LiveFrame live{width, height, std::move(frame), index, 0};
            std::shared_ptr<FrameConsumer> consumer;
            {
                std::lock_guard lock(m_);
                // The sample's time is its index over the sample rate: index 5 at 2 per second
                // gives 2.5 s, matching the segments' clock through "start_time=0".
                live.time = index / options_.sample_fps;
                // Counted whether or not a consumer exists; only a consumer's refusal counts as
                // dropped.
                ++sampled_;
                consumer = consumer_;
            }
            ++index;
            // `offer` gets the frame by rvalue; when it refuses, `live.rgb` may still hold the
            // buffer.
            const bool taken = consumer && consumer->offer(std::move(live));
            if (consumer && !taken) {
                std::lock_guard lock(m_);
                ++sample_dropped_;
            }
            // A frame nobody took keeps its buffer for the next one.
            if (taken || live.rgb.size() != frame_bytes) frame.assign(frame_bytes, 0);
            else frame = std::move(live.rgb);
        }
    }
}

// The caller holds `m_`; the consumer is cleared and returned, so it can be told of the end
// outside the lock.
std::shared_ptr<FrameConsumer> ScreenCapture::take_consumer_locked() { return std::exchange(consumer_, nullptr); }

// Replaces the frame consumer and returns the one before it, which may be null. It fails while
// stopping, when not running, or when the capture has no frame branch.
Result<std::shared_ptr<FrameConsumer>> ScreenCapture::attach(std::shared_ptr<FrameConsumer> consumer) {
    std::lock_guard lock(m_);
    if (!running_ || stopping_) return fail("The screen capture is not running");
    if (!frames_wake_) return fail("The screen capture samples no frames");
    return std::exchange(consumer_, std::move(consumer));
}

void ScreenCapture::read_segments(int fd, std::shared_ptr<ChildProcess> child, std::shared_ptr<FrameSource> source,
                                  fs::path dir) {
    // Runs on the stdout thread; its loop ends when FFmpeg closes stdout, normally at exit.
    for_each_line(fd, [&](const std::string& line) {
        if (auto segment = parse_segment_line(line)) on_segment(dir, std::move(*segment));
    });
    // The child is waited for here, so `collected()` in `stop_locked` turns true once this
    // returns.
    auto status = child->wait();
    // FFmpeg's last error lines arrive on the other pipe; give them a moment.
    for (int i = 0; i < 20; ++i) {
        {
            std::lock_guard lock(m_);
            if (!last_errors_.empty() || stopping_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // FFmpeg ends by itself at the end of its input: the source knows why (sharing stopped).
    bool stopping;
    {
        std::lock_guard lock(m_);
        stopping = stopping_;
    }
    // A requested stop needs no reason; for an end FFmpeg reached by itself, the source is asked
    // for one.
    const std::string source_ended = stopping ? std::string() : source->ended();
    // Whatever the source still runs (a portal session, its helper) ends with FFmpeg.
    if (!stopping) source->close();
    std::string message;
    std::shared_ptr<Recording> ended;  // closed after the lock is let go
    std::shared_ptr<FrameConsumer> consumer;
    {
        std::lock_guard lock(m_);
        // No frame follows: the frame reader ends (stop() wakes it as well).
        if (frames_wake_) (void)platform::write_all(frames_wake_.get(), "x");
        // Only an unrequested end produces a message, takes the consumer and hands over the
        // recording; a requested stop leaves these to `stop_locked`.
        if (!stopping_) {
            consumer = take_consumer_locked();
            std::string cause = last_errors_.empty() ? std::string() : ": " + last_errors_.front();
            while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
            for (const auto& l : last_errors_)
                if (l.find("No space left") != std::string::npos) cause = ": the disk is full (" + l + ")";
            message = source_ended.empty()
                          ? "The screen capture ended: FFmpeg " + status.describe() + cause +
                                ". Clips already saved are kept."
                          : "The screen capture ended: " + source_ended + ". Clips already saved are kept.";
            error_ = message;
            if (recording_) {
                ended = std::move(recording_);
                message += " The recording " + ended->path + " is playable up to here.";
                error_ = message;
            }
        }
        // Cleared in both cases; `start` and `clip_range` wake on this change.
        running_ = false;
    }
    cv_.notify_all();
    // The consumer and `notify_` are called outside the lock; a requested stop leaves `message`
    // empty and sends nothing.
    if (consumer) consumer->source_ended(false, message);
    if (!message.empty() && notify_) notify_("capture-ended", nlohmann::json{{"message", message}});
}

namespace {

// The whole of a segment file; an error of reading it.
std::expected<std::string, std::error_code> read_segment(int fd) {
    // Reads the segment in 64 KiB blocks; a block shorter than the buffer ends the loop. A
    // 150,000-byte file reads 65,536, 65,536 and 18,928 bytes.
    std::string bytes;
    uint8_t buf[65536];
    for (;;) {
        auto n = platform::read_full(fd, buf, sizeof buf);
        if (!n) return std::unexpected(n.error());
        bytes.append(reinterpret_cast<const char*>(buf), *n);
        if (*n < sizeof buf) return bytes;
    }
}

// Replaces the live playlist in one step, so the player never reads half of one.
void write_playlist(const fs::path& dir, const std::string& text) {
    // The text goes to a temporary file that a rename puts in place; if the rename fails, the
    // previous playlist stays.
    const fs::path tmp = dir / "live.m3u8.tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::error_code ec;
    fs::rename(tmp, dir / "live.m3u8", ec);
}

}  // namespace

// Only this thread (the reader of the capture in `dir`) reads segments, appends them to
// the recording, deletes them and writes the playlist, so that disk work needs no lock:
// the lock is taken to publish what it did.
void ScreenCapture::on_segment(const fs::path& dir, Segment segment) {
    // The segment file is opened outside the lock, since only this thread touches segment files.
    const std::string name = segment.name;
    const int opened = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    const std::error_code open_error = opened < 0 ? platform::errno_code() : std::error_code();
    UniqueFd file(opened);

    std::shared_ptr<Recording> recording;
    {
        std::lock_guard lock(m_);
        // A segment that cannot be read never enters the ring: no clip or playlist names it.
        if (file && !ring_.push(segment)) return;
        recording = recording_;
    }
    // An unreadable segment is only logged here; it still ends a running recording below.
    if (!file)
        print_error_line(fmt::format("[capture] Skipped the segment {}: it cannot be opened ({})", name,
                                     open_error.message()));

    std::string why;  // the recording stops, and why
    // The recording is appended to outside the lock; any failure to open, read or write sets
    // `why`.
    if (recording) {
        if (!file) {
            why = fmt::format("the capture's segment {} could not be read ({})", name, open_error.message());
        } else if (auto bytes = read_segment(file.get()); !bytes) {
            why = fmt::format("the capture's segment {} could not be read ({})", name, bytes.error().message());
        } else if (auto written = platform::write_all(recording->fd.get(), *bytes); !written) {
            // A full disk gets its own plain wording; any other write error keeps its message.
            why = written.error() == std::errc::no_space_on_device ? "the disk is full" : written.error().message();
        }
    }

    std::optional<nlohmann::json> failure;
    std::vector<std::string> to_delete;
    std::string playlist;
    {
        std::lock_guard lock(m_);
        // Only the recording that failed, and only while it still runs (not one the user
        // stopped, or a new one, during the write).
        if (!why.empty() && recording_ == recording) {
            failure = nlohmann::json{
                {"message", fmt::format("The recording stopped: {} ({}). What was written up to here stays playable.",
                                        why, recording->path)},
                {"path", recording->path}};
            recording_.reset();
        }
        if (file) {
            // Trims the ring to the kept window, sparing segments from the oldest pinned clip
            // start on; the names it returns are deleted below, outside the lock.
            to_delete = ring_.trim(kept_seconds(options_.window_seconds), pins_.oldest());
            // The playlist text is built under the lock from the newest `kPlaylistSegments`
            // segments and the capture's epoch.
            playlist = ring_.live_playlist(kPlaylistSegments, epoch_ms_);
        }
    }
    recording.reset();  // the last holder closes the file, outside the lock
    for (const auto& n : to_delete) {
        std::error_code ec;
        fs::remove(dir / n, ec);
    }
    // Only a readable segment rewrites the playlist; `start` waits for this count to rise above 0.
    if (file) {
        write_playlist(dir, playlist);
        std::lock_guard lock(m_);
        ++playlists_;
    }
    // Wakes `clip_range`, which waits for `captured_until` to reach its end, and `start`.
    cv_.notify_all();
    if (failure && notify_) notify_("capture-recording-failed", *failure);
}

void ScreenCapture::stop() {
    std::lock_guard lifecycle(lifecycle_);
    stop_locked();
}

// The caller holds `lifecycle_`. It asks FFmpeg to quit, joins all three threads, closes the
// source, and deletes the folder with its segments and any clips left in it.
void ScreenCapture::stop_locked() {
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<FrameSource> source;
    UniqueFd in;
    std::shared_ptr<FrameConsumer> consumer;
    {
        std::lock_guard lock(m_);
        // Nothing to stop: no child and no segment thread, so a second stop returns at once.
        if (!child_ && !out_thread_.joinable()) return;
        // Tells `read_segments` that this end is requested: no error message, no source reason, no
        // notify.
        stopping_ = true;
        child = child_;
        source = source_;
        in = std::move(stdin_);
        consumer = take_consumer_locked();
    }
    if (child && !child->collected()) {
        // "q" on stdin asks FFmpeg to quit; stdin is then closed, and FFmpeg gets 40 × 50 ms = 2 s
        // before it is killed.
        if (in.get() >= 0) (void)platform::write_all(in.get(), "q");
        in = UniqueFd();
        for (int i = 0; i < 40 && !child->collected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!child->collected()) (void)child->kill();
    }
    // The stdout thread ends after FFmpeg exits; the stderr thread ends when stderr closes.
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    {
        std::lock_guard lock(m_);
        // The wake byte is written before the join, since a frame reader with a known size waits
        // on `poll` with no timeout.
        if (frames_wake_) (void)platform::write_all(frames_wake_.get(), "x");
    }
    if (frame_thread_.joinable()) frame_thread_.join();
    if (consumer) consumer->source_ended(true, "the screen capture was stopped");
    if (source) source->close();
    std::shared_ptr<Recording> recording;
    fs::path dir;
    {
        std::lock_guard lock(m_);
        recording = std::move(recording_);
        running_ = false;
        stopping_ = false;
        child_.reset();
        frames_wake_ = UniqueFd();
        frames_wake_read_ = UniqueFd();
        consumer_.reset();
        source_.reset();
        ring_ = SegmentRing{};
        playlists_ = 0;
        // Resetting the pins makes `pins_.current` false for every clip in progress, which
        // `finish_clip` checks.
        pins_.reset();  // a clip still being joined lets go of nothing of the next capture
        dir = std::exchange(dir_, fs::path());
    }
    cv_.notify_all();
    // The recording's file is closed here, outside the lock, when this is its last holder.
    recording.reset();
    if (!dir.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

// Non-finite or non-positive lengths are ignored; the new window takes effect at the next
// segment's trim.
void ScreenCapture::set_window(double seconds) {
    std::lock_guard lock(m_);
    if (std::isfinite(seconds) && seconds > 0) options_.window_seconds = seconds;
}

CaptureStatus ScreenCapture::status() {
    std::lock_guard lock(m_);
    CaptureStatus s;
    s.running = running_;
    s.dir = dir_.string();
    s.playlist = dir_.empty() ? std::string() : (dir_ / "live.m3u8").string();
    s.epoch_ms = epoch_ms_;
    s.captured_until = ring_.captured_until();
    // The seconds held in the ring, from the oldest segment's start to the end of the newest.
    s.buffered = ring_.captured_until() - ring_.oldest_start();
    s.segments = ring_.size();
    s.window_seconds = options_.window_seconds;
    s.recording = recording_ != nullptr;
    s.recording_path = recording_ ? recording_->path : std::string();
    s.frames = frames_;
    s.dropped = dropped_;
    s.fps = options_.fps;
    // Reported as 0 when the capture has no frame branch, whatever the options asked.
    s.sample_fps = frames_wake_ ? options_.sample_fps : 0;
    s.sampled = sampled_;
    s.sample_dropped = sample_dropped_;
    s.detecting = consumer_ != nullptr;
    s.pid = child_ ? child_->pid() : 0;
    s.source = source_ ? source_->describe() : std::string();
    s.error = error_;
    return s;
}

// The caller holds `m_`. Pinning the selection's start keeps its segments from being trimmed while
// FFmpeg joins them; clips are numbered clip-1.mp4, clip-2.mp4 and onward inside the capture
// folder.
ScreenCapture::ClipJob ScreenCapture::clip_job_locked(Selection selection) {
    ClipJob job;
    job.pin = pins_.pin(selection.start);
    job.selection = std::move(selection);
    job.dir = dir_;
    job.out = dir_ / fmt::format("clip-{}.mp4", ++clip_counter_);
    job.ffmpeg_exe = options_.ffmpeg_exe;
    return job;
}

Result<ClipFile> ScreenCapture::clip_last(double seconds) {
    ClipJob job;
    {
        std::lock_guard lock(m_);
        if (!running_) return fail("no replay buffer");
        if (!std::isfinite(seconds) || seconds <= 0) return fail("the clip's length must be a positive number of seconds");
        // The selection covers the last `seconds` held in the ring; an empty one means no segment
        // has arrived yet.
        auto selection = ring_.last(seconds);
        if (selection.segments.empty()) return fail("nothing captured yet");
        job = clip_job_locked(std::move(selection));
    }
    // The join runs without the lock, so segments keep arriving while the clip is saved.
    return finish_clip(job);
}

Result<ClipFile> ScreenCapture::clip_range(double from, double to, double wait) {
    if (!std::isfinite(from) || !std::isfinite(to) || to <= from) return fail("the clip's end must follow its start");
    ClipJob job;
    {
        std::unique_lock lock(m_);
        if (!running_) return fail("no replay buffer");
        // Waits up to `wait` seconds, clamped to 0 to 120, for the capture to reach `to`; a range
        // from 10 to 15 with 12 s captured waits for three more seconds of segments.
        cv_.wait_for(lock, std::chrono::duration<double>(std::clamp(wait, 0.0, 120.0)),
                     [&] { return !running_ || ring_.captured_until() >= to; });
        auto selection = ring_.range(from, to);
        // An empty selection means the range has been trimmed away, or it was never captured
        // before the wait ended.
        if (selection.segments.empty())
            return fail(fmt::format("The footage from {:.1f} s to {:.1f} s is no longer in the replay buffer", from, to));
        job = clip_job_locked(std::move(selection));
    }
    return finish_clip(job);
}

namespace {

// Joins the selected segments of `dir` into `out` by stream copy. No lock: runs FFmpeg.
Result<ClipFile> join(const Selection& selection, const fs::path& dir, const fs::path& out, const std::string& exe) {
    // The segment names are FFmpeg's own ("seg000012.ts"): nothing in them is special to
    // the concat protocol.
    std::string input = "concat:";
    // The concat protocol reads the segment files one after another as a single MPEG-TS stream.
    for (size_t i = 0; i < selection.segments.size(); ++i)
        input += (i ? "|" : "") + (dir / selection.segments[i].name).string();
    // `-map 0` keeps every stream, `-c copy` skips re-encoding, and `+faststart` puts the MP4
    // index at the file's front.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", input,
                                     "-map", "0", "-c", "copy", "-movflags", "+faststart", "-y", out.string()};
    auto child = ChildProcess::spawn(exe, args);
    if (!child) return fail("Cannot start FFmpeg to save the clip: " + child.error().message());
    (void)(*child)->take_stdin();
    auto err = (*child)->take_stderr();
    std::string errors;
    // Stdout is drained on its own thread while stderr is read here, so neither pipe fills up and
    // blocks FFmpeg.
    std::thread drain_out([fd = (*child)->take_stdout()] {
        char buf[1024];
        while (::read(fd.get(), buf, sizeof buf) > 0) {
        }
    });
    for_each_line(err.get(), [&](const std::string& l) {
        // Error text is kept until it passes about 2000 characters; further lines are read and
        // dropped.
        if (errors.size() < 2000) errors += l + "\n";
    });
    drain_out.join();
    auto status = (*child)->wait();
    if (!status.success()) {
        std::error_code ec;
        // A failed join deletes its partial output.
        fs::remove(out, ec);
        return fail("Saving the clip failed: FFmpeg " + status.describe() + (errors.empty() ? "" : ": " + errors));
    }
    return ClipFile{out.string(), selection.start, selection.end, selection.duration()};
}

}  // namespace

// Unpins the clip's segments once the join is done. A pin that is no longer current means the
// capture stopped meanwhile, and its folder went with it.
Result<ClipFile> ScreenCapture::finish_clip(const ClipJob& job) {
    auto out = join(job.selection, job.dir, job.out, job.ffmpeg_exe);
    bool stopped;
    {
        std::lock_guard lock(m_);
        stopped = !pins_.current(job.pin);
        pins_.unpin(job.pin);
    }
    if (!stopped) return out;
    // The capture (and with it its folder) went while FFmpeg was joining.
    std::error_code ec;
    fs::remove(job.out, ec);
    // Removing a folder succeeds only when it is empty, so this deletes nothing else that is still
    // in it.
    fs::remove(job.dir, ec);  // only when empty: a stop that raced FFmpeg's writing
    return fail("The screen capture stopped while the clip was being saved");
}

Result<void> ScreenCapture::release_clip(const std::string& path) {
    const fs::path p = path;
    const std::string name = p.filename().string();
    {
        std::lock_guard lock(m_);
        // Only files directly inside the current capture folder named "clip-*.mp4" are accepted:
        // dir/clip-3.mp4 passes, dir/sub/clip-3.mp4 does not.
        if (dir_.empty() || p.parent_path() != dir_ || !name.starts_with("clip-") || p.extension() != ".mp4")
            return fail("not a clip of the screen capture: " + path);
    }
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return fail("cannot delete " + path + ": " + ec.message());
    return {};
}

Result<void> ScreenCapture::start_recording(const std::string& path) {
    {
        std::lock_guard lock(m_);
        // Checked before opening and again after, because the lock is let go during the open.
        if (!running_) return fail("The screen capture is not running");
        if (recording_) return fail("already recording");
    }
    // Opened without the lock: a slow disk must not hold up status().
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format("Cannot write the recording {}: {}", path, std::strerror(errno)));
    auto recording = std::make_shared<Recording>(UniqueFd(fd), path);
    std::lock_guard lock(m_);
    if (!running_) return fail("The screen capture is not running");
    if (recording_) return fail("already recording");
    // From the next segment on, `on_segment` appends each segment's bytes to this file.
    recording_ = std::move(recording);
    return {};
}

Result<std::string> ScreenCapture::stop_recording() {
    std::shared_ptr<Recording> ended;  // closed after the lock is let go
    {
        std::lock_guard lock(m_);
        if (!recording_) return fail("not recording");
        // The file closes when its last holder lets go, which may be an `on_segment` still writing
        // to it.
        ended = std::move(recording_);
    }
    return ended->path;
}

}  // namespace zelvane::app::capture
