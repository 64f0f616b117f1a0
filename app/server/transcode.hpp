// The local server's on-the-fly HLS transcoder: a local file the page cannot play is
// offered as a video-on-demand HLS stream. The playlist divides the file into segments of
// `segment_duration` seconds; the segments are consecutive pieces of the MPEG-TS output of
// one running FFmpeg (H.264, x264 "ultrafast"). Playing straight through reuses the
// running FFmpeg; any other segment restarts it at that segment's time.
//
// Threads and ownership: one Transcoder per server, owned by the server and used only
// under the server's transcoder lock, so no two calls ever overlap; the class itself does
// no locking. It owns the current FFmpeg run (child process and event stream, whose
// reader threads run outside the lock). Destroying it kills that FFmpeg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/server/http.hpp"
#include "core/error.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::app {

class Transcoder {
public:
    // `port` and `access_token` are written into every segment URL. `ffmpeg_exe` is the
    // executable to run (get_ffmpeg_exe() when empty).
    Transcoder(uint16_t port, std::string access_token, double segment_duration = 10, std::string ffmpeg_exe = {});
    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    // True when a run exists and reads `path` (compared component by component, so
    // repeated separators do not matter).
    bool path_matches(std::string_view path) const;

    // Replaces the current run (killing its FFmpeg) by a new FFmpeg that starts reading
    // `path` at `start` seconds and produces segment `index` next. On failure no run is
    // left and the error says why.
    Result<void> start_ffmpeg(const std::string& path, double start, uint64_t index);

    // The playlist of the file at `path` (GET /m3u8/<path>).
    http::Response handle_m3u8(const http::Request& request, const std::string& path);

    // Segment "n" (a query parameter) of the file at `path` (GET /transcode/<path>?n=...).
    http::Response handle_segment(const http::Request& request, const std::string& path);

    // The port written into segment URLs (the server sets it once its socket is bound).
    void set_port(uint16_t port) { port_ = port; }

    double last_segment_end() const { return last_segment_end_; }
    uint64_t next_segment() const { return next_segment_; }
    bool has_run() const { return state_.has_value(); }

private:
    struct State {
        std::string input;
        ffmpeg::EventStream events;
    };

    double last_segment_end_ = 0;
    uint64_t next_segment_ = 0;
    std::optional<State> state_;
    double segment_duration_;
    std::string access_token_;
    uint16_t port_;
    std::string ffmpeg_exe_;
};

}  // namespace zelvane::app
