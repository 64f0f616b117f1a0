// Where a screen capture's frames come from. The capture runs one FFmpeg that encodes and
// segments; a frame source tells it what to read: the X11 screen (FFmpeg's x11grab), or a
// desktop portal's PipeWire stream (a GStreamer child writing raw frames into a pipe that
// FFmpeg reads). Nothing else in the capture knows which one it has.
//
// A source is opened once, by the thread that starts the capture, and closed once, by the
// thread that stops it; `ended()` may be called from the capture's reader thread in
// between.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "platform/fd.hpp"
#include "platform/process/child.hpp"

namespace zelvane::app::capture {

// What FFmpeg reads: its input options, up to and including "-i <input>", and the
// descriptors it inherits for them (the first becomes 4 in FFmpeg, the next 5, ...).
struct FrameInput {
    std::vector<std::string> ffmpeg_args;
    std::vector<platform::UniqueFd> fds;
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // "X11 display :0", "PipeWire stream 42 (desktop portal)": for messages and the status.
    virtual std::string describe() const = 0;
    // Makes the frames ready at `fps` frames a second (may ask the user, and wait for the
    // answer). Fails with a message the user can act on.
    virtual Result<FrameInput> open(int fps) = 0;
    // Why the frames stopped, when the source stopped them (the user stopped sharing, the
    // stream broke); empty while it runs or when FFmpeg stopped first. May wait a moment
    // for the source's own helper to end.
    virtual std::string ended() = 0;
    // Ends the frames and everything the source started. Safe after a failed open, and
    // more than once.
    virtual void close() = 0;
};

// FFmpeg's x11grab, the mouse pointer drawn in.
class X11FrameSource : public FrameSource {
public:
    explicit X11FrameSource(std::string display) : display_(std::move(display)) {}
    std::string describe() const override { return "X11 display " + display_; }
    Result<FrameInput> open(int fps) override;
    std::string ended() override { return {}; }
    void close() override {}

private:
    std::string display_;
};

// Frames that a helper program writes as a YUV4MPEG2 stream on its standard output, which
// FFmpeg reads from a pipe (the helper's output goes to FFmpeg directly, not through this
// program). The helper inherits `inherit` as descriptors 4, 5, ... (a PipeWire connection).
// When the helper ends, FFmpeg sees the end of its input, writes its last segment and ends;
// `ended()` then answers `ended_text` (and the helper's last error line when it failed).
// A helper that does not end by itself when its stream does (GStreamer's pipewiresrc only
// notes that its stream went) is ended by the source when a line of its standard error
// holds `end_marker` (when not empty).
class PipeFrameSource : public FrameSource {
public:
    PipeFrameSource(std::string description, std::string exe, std::vector<std::string> args,
                    std::vector<platform::UniqueFd> inherit, std::string ended_text, std::string end_marker = {});
    ~PipeFrameSource() override { close(); }
    std::string describe() const override { return description_; }
    Result<FrameInput> open(int fps) override;
    std::string ended() override;
    void close() override;
    pid_t helper_pid() const { return helper_ ? helper_->pid() : 0; }

private:
    std::string description_, exe_;
    std::vector<std::string> args_;
    std::vector<platform::UniqueFd> inherit_;
    std::string ended_text_, end_marker_;
    std::shared_ptr<platform::process::ChildProcess> helper_;
    std::thread watcher_;  // keeps the helper's last error line, then collects it
    std::mutex m_;         // guards what the watcher writes below
    bool collected_ = false;
    bool marker_seen_ = false;
    platform::process::ExitStatus status_;
    std::string last_error_;
};

// Which source a capture uses.
enum class SourceKind { X11, Portal };

// The user's choice: the portal only where X11 cannot be had, or the portal whenever it
// offers screen casts (also under X11).
enum class SourcePreference { Auto, Portal };

// Chooses from what the session offers: the X11 display (empty: none), the Wayland display
// (null or empty: none) and whether a desktop portal offers screen casts. Fails with the
// message for a session that offers neither.
Result<SourceKind> choose_source(SourcePreference preference, const std::string& display, const char* wayland_display,
                                 bool portal_available);

}  // namespace zelvane::app::capture
