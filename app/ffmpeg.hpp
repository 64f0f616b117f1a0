// The application's FFmpeg toolkit: where the executable is, how a logged FFmpeg job is
// started and drained, and which text of a runner event belongs in the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "core/error.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::app {

// The file "ffmpeg" in the directory of the running executable when it exists there;
// otherwise plain "ffmpeg", which the runner looks up on PATH. Any thread.
std::string get_ffmpeg_exe();

// How one input is handed to FFmpeg: the options that go before "-i", and "-i"'s argument.
struct FfmpegInput {
    std::vector<std::string> options;
    std::string argument;
};

// What a caller accepts besides an absolute path of a regular file.
struct InputKinds {
    bool named_pipes = false;  // a FIFO (a live feed the user set up)
    bool web_urls = false;     // an http:// or https:// URL (an online video's playlist)
};

// The one rule for handing a path or URL to FFmpeg's "-i". An absolute local path
// becomes "file:" + path under the protocol whitelist "file", so neither its name
// ("concat:a|b", "subfile,...") nor what the file refers to (a playlist, a list) can
// reach another protocol; an allowed web URL is passed as it is under the whitelist
// "http,https,tcp,tls,crypto". Refused, with the reason: a relative name or any other
// scheme, a NUL byte, an existing directory, device or socket, a FIFO unless allowed.
// A path that does not exist is passed on (FFmpeg then reports it missing). Any thread.
Result<FfmpegInput> ffmpeg_input(const std::string& path_or_url, InputKinds kinds);

// What FFmpeg announces about an input: its first video stream and its duration.
struct VideoProbe {
    uint32_t width = 0;
    uint32_t height = 0;
    double fps = 0;                   // as announced, to the hundredth ("59.94 fps")
    double tbr = 0;                   // FFmpeg's guess of the base rate ("60 tbr"); 0 for none
    std::optional<double> duration;   // seconds; empty for "Duration: N/A"
};

// Opens a local regular file with FFmpeg, given no output, and reads what it announces.
// Nothing else is opened: a URL or a named pipe is refused (reading a pipe would take what
// its reader should get). Fails when FFmpeg cannot be started, reports no video stream, or
// has not finished within `limit` (it is then killed). Any thread; blocks.
Result<VideoProbe> probe_video(const std::string& path, const std::string& ffmpeg_exe, std::chrono::milliseconds limit);

// A started FFmpeg child's event stream plus the sink its lines are logged to.
// The sink is borrowed: it must outlive the job. Owned and drained by one thread.
struct FfmpegJob {
    ffmpeg::EventStream events;
    EventSink* sink;
};

// The logged form of a command: "$ " and then the executable and every argument, each
// in double quotes with backslash escapes, separated by single spaces.
std::string command_line(const ffmpeg::Command& command);

// Logs "[ui] Starting job" and the command line, then starts the child and opens its
// event stream. Fails with "could not start FFmpeg (<path>): <reason>" when the
// executable cannot be started; the two lines are logged in any case.
Result<FfmpegJob> start_ffmpeg_job(ffmpeg::Command command, EventSink& sink);

// The loggable text of an event: the raw FFmpeg line of parsed events and progress, the
// text of stream mappings and log lines; none for end of log, runner errors, output
// frames, output chunks and done.
std::optional<std::string> get_log_msg(const ffmpeg::Event& event);

// What draining a job learned besides the log lines.
struct FfmpegOutcome {
    std::optional<int> exit_code;           // FFmpeg's exit status (empty when unknown)
    std::string first_error;                // FFmpeg's first line at error or fatal level (the cause;
                                            // later ones tend to repeat it more vaguely)
    std::optional<double> input_duration;   // the first input's announced duration
    std::vector<std::string> error_lines;   // every line at error or fatal level (the first 64)
};

// Reads events until the stream ends (blocking), logging every event that has a text.
FfmpegOutcome drain_ffmpeg_job(FfmpegJob& job);

}  // namespace zelvane::app
