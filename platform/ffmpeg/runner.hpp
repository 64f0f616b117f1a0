// FFmpeg runner: starts the FFmpeg executable as a child process with an argument
// vector (never a shell) and turns its standard error and standard output into one
// ordered stream of events.
//
// Threads: `EventStream` owns two reader threads (standard error -> log, metadata,
// progress and error events; standard output -> frames or chunks and `Done`). One
// caller thread drains the merged stream with `next()`. The merged queue is bounded, so
// a caller that stops reading makes FFmpeg wait on its output pipe (output not yet read
// waits here, inside the runner and the pipe).
//
// The child process itself (pipes, registry, kill, collection) is platform/process; a
// stream that is destroyed before its end kills and collects its child, and
// `process::kill_all_children()` ends whatever is still running (application exit).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process/child.hpp"

namespace zelvane::ffmpeg {

enum class LogLevel { Info, Warning, Error, Fatal, Unknown };
const char* to_string(LogLevel level);

// A stream as FFmpeg announces it: "Stream #0:0(und): Video: h264 (High), yuv420p, 1920x1080, 60 fps".
struct StreamInfo {
    uint32_t parent_index = 0;   // input or output number
    uint32_t stream_index = 0;
    std::string type;            // "Video", "Audio", "Subtitle", "Data", ...
    std::string format;          // codec name, e.g. "h264", "rawvideo"
    std::string pix_fmt;         // video only, may be empty
    uint32_t width = 0;          // video only
    uint32_t height = 0;         // video only
    double fps = 0;              // video only, 0 when not announced
    double tbr = 0;              // video only: FFmpeg's guess of the stream's base rate ("60 tbr"),
                                 // the exact rate of a constant-rate stream whose average ("fps")
                                 // is measured off; 0 when not announced
};

// Parsed events keep `raw`: FFmpeg's whole line, "[level] " tag included. Each standard-error
// line becomes exactly one event; a line that fits no parsed kind is a LogLine.
struct ParsedVersion { std::string raw; std::string version; };
struct ParsedConfiguration { std::string raw; std::string configuration; };
struct ParsedStreamMapping { std::string raw; std::string text; };  // text: the line trimmed
struct ParsedInput { std::string raw; uint32_t index = 0; std::string format; std::string url; };
struct ParsedOutput { std::string raw; uint32_t index = 0; std::string format; std::string url; };
struct ParsedInputStream { std::string raw; StreamInfo stream; };
struct ParsedOutputStream { std::string raw; StreamInfo stream; };
// "Duration: N/A" is no duration: that line is a LogLine.
struct ParsedDuration { std::string raw; uint32_t input_index = 0; double duration = 0; };
// text keeps FFmpeg's "[name @ 0x...] " context prefix but not the level tag; raw is the whole
// line as FFmpeg printed it (empty for a line made up by hand). "panic" counts as Fatal.
struct LogLine { LogLevel level = LogLevel::Unknown; std::string text; std::string raw; };
struct EndOfLog {};
struct ErrorEvent { std::string text; };
struct Progress {
    std::string raw;
    uint32_t frame = 0;
    float fps = 0;
    double time = 0;   // seconds reached in the output ("time="); NaN when FFmpeg reports N/A
    float speed = 0;   // 2.5 for "speed=2.5x"; 0 when FFmpeg reports N/A
};
struct OutputFrame {
    uint32_t output_index = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string pix_fmt;
    std::vector<uint8_t> data;
    uint32_t frame_num = 0;
    float timestamp = 0;  // frame_num / announced frame rate, in f32
};
struct OutputChunk { std::vector<uint8_t> data; };
// How FFmpeg ended: standard output has closed and the child has been collected. A
// status other than success (a signal, a non-zero exit code) means the output stopped
// short of the input's end.
struct Done { platform::process::ExitStatus status; };

// The event kinds, in their defined order.
using Event = std::variant<ParsedVersion, ParsedConfiguration, ParsedStreamMapping, ParsedInput, ParsedOutput,
                           ParsedInputStream, ParsedOutputStream, ParsedDuration, LogLine, EndOfLog, ErrorEvent,
                           Progress, OutputFrame, OutputChunk, Done>;

// One-line developer rendering of an event (pixel data summarised by its length).
std::string debug_string(const Event& event);

// What `collect_metadata` gathered: inputs with their durations, outputs, streams.
struct Metadata {
    std::vector<ParsedInput> inputs;
    std::vector<std::optional<double>> input_durations;  // parallel to inputs; empty for "Duration: N/A"
    std::vector<ParsedOutput> outputs;
    std::vector<StreamInfo> input_streams;
    std::vector<StreamInfo> output_streams;
};

// The write end of the child's standard input. Closing (or destroying) it closes the pipe.
class Stdin {
public:
    explicit Stdin(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    // Writes all bytes; a failure (EPIPE when FFmpeg is gone) is the operating system's error.
    std::expected<void, std::error_code> write_all(std::string_view bytes);
    void close() { fd_.reset(); }
    bool is_open() const { return static_cast<bool>(fd_); }

private:
    platform::UniqueFd fd_;
};

class EventStream;
class Child;

// A prepared, not yet started FFmpeg command. "-loglevel" "level+info" come first.
class Command {
public:
    explicit Command(std::string exe);

    Command& arg(std::string a);
    Command& args(std::initializer_list<std::string> list);
    Command& hide_banner();  // "-hide_banner"
    Command& overwrite();    // "-y"

    const std::string& exe() const { return exe_; }
    const std::vector<std::string>& arguments() const { return args_; }

    // Starts the child with all three standard streams piped. `exe` without a slash is
    // looked up on PATH. A failure is the operating system's error (ENOENT for a missing
    // executable).
    std::expected<Child, std::error_code> spawn() const;

private:
    std::string exe_;
    std::vector<std::string> args_;
};

// A started FFmpeg child.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();  // kills and reaps a child whose event stream was never opened

    pid_t pid() const;
    // Hands out the standard input once; empty afterwards (also once the child has been
    // collected, which closes a standard input nobody took).
    std::optional<Stdin> take_stdin();
    // Opens the event stream (starts the reader threads); once only. The stream then owns
    // the process: it reaps it at the end.
    std::expected<EventStream, std::string> events();
    // SIGKILL, from any thread, before or after events() was opened. A failure is the
    // operating system's error (ESRCH once the child has been collected).
    std::expected<void, std::error_code> kill();

private:
    friend class Command;
    explicit Child(std::shared_ptr<platform::process::ChildProcess> process);
    std::shared_ptr<platform::process::ChildProcess> process_;
    bool events_opened_ = false;
};

class EventStream {
public:
    EventStream(EventStream&&) noexcept;
    EventStream& operator=(EventStream&&) noexcept;
    ~EventStream();  // kills the child if still running, joins readers, reaps

    // Blocks for the next event; empty once both pipes have closed (the stream's end), at
    // which point the reader threads are joined and the child collected. `Done` comes once,
    // when standard output has closed and FFmpeg has exited (it carries the exit status),
    // and only if FFmpeg announced an output at all.
    // One consumer thread at a time (next, collect_metadata, kill may not race each other
    // on the same stream; kill may also go through the Child from another thread).
    std::optional<Event> next();
    // The same, waiting at most `limit` for the next event: when none came in that time
    // it returns nothing and sets `timed_out`; the stream is still open then.
    std::optional<Event> next(std::chrono::milliseconds limit, bool& timed_out);

    // Reads events until the inputs with durations, the outputs and their streams have
    // been reported (the outputs' report is over). Log, metadata and progress events read
    // meanwhile are discarded; output frames, chunks and `Done` are kept and handed out by
    // the following next() calls, so no output is lost. A second call answers at once
    // with the same result. Fails with a text (naming FFmpeg's last error line, if any)
    // if the stream ends first.
    std::expected<Metadata, std::string> collect_metadata();

    // SIGKILL the child; the stream then ends as the pipes close.
    std::expected<void, std::error_code> kill();

    pid_t pid() const;

    // The child's wait status (as waitpid reports it: WIFEXITED, WEXITSTATUS, ...) once
    // next() has reached the stream's end; empty before. Consumer thread.
    std::optional<int> exit_status() const;

private:
    friend class Child;
    struct Impl;
    explicit EventStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::ffmpeg
