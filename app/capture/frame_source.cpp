#include "app/capture/frame_source.hpp"

#include <unistd.h>

#include <chrono>

namespace zelvane::app::capture {

using platform::UniqueFd;
using platform::process::ChildProcess;

Result<FrameInput> X11FrameSource::open(int fps) {
    FrameInput input;
    input.ffmpeg_args = {"-f", "x11grab", "-framerate", std::to_string(fps), "-draw_mouse", "1", "-i", display_};
    return input;
}

PipeFrameSource::PipeFrameSource(std::string description, std::string exe, std::vector<std::string> args,
                                 std::vector<UniqueFd> inherit, std::string ended_text, std::string end_marker)
    : description_(std::move(description)),
      exe_(std::move(exe)),
      args_(std::move(args)),
      inherit_(std::move(inherit)),
      ended_text_(std::move(ended_text)),
      end_marker_(std::move(end_marker)) {}

Result<FrameInput> PipeFrameSource::open(int) {
    if (helper_) return fail("the frame source is already open");
    std::vector<int> fds;
    for (const auto& fd : inherit_) fds.push_back(fd.get());
    auto child = ChildProcess::spawn(exe_, args_, fds);
    inherit_.clear();  // the helper has its own copies (or nobody needs them any more)
    if (!child) return fail("Cannot start " + exe_ + " for the screen capture: " + child.error().message());
    helper_ = *child;
    (void)helper_->take_stdin();  // closed: the helper reads nothing from us
    FrameInput input;
    input.ffmpeg_args = {"-f", "yuv4mpegpipe", "-i", "pipe:4"};
    input.fds.push_back(helper_->take_stdout());
    watcher_ = std::thread([this, err = helper_->take_stderr(), helper = helper_] {
        // The first error line says what went wrong (GStreamer's "ERROR: ..."); without
        // one, the last line.
        std::string pending, last, first_error;
        bool marker = false;
        auto take = [&](std::string line) {
            if (line.empty()) return;
            if (!marker && !end_marker_.empty() && line.find(end_marker_) != std::string::npos) {
                marker = true;
                (void)helper->kill();  // its output pipe closes: FFmpeg sees the end
                return;
            }
            if (marker) return;
            if (first_error.empty() && line.find("ERROR") != std::string::npos) first_error = line;
            last = std::move(line);
        };
        char buf[2048];
        ssize_t n;
        while ((n = ::read(err.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n < 0) continue;
            pending.append(buf, static_cast<size_t>(n));
            size_t pos;
            while ((pos = pending.find('\n')) != std::string::npos) {
                take(pending.substr(0, pos));
                pending.erase(0, pos + 1);
            }
        }
        take(pending);
        if (!first_error.empty()) last = first_error;
        auto status = helper->wait();
        std::lock_guard lock(m_);
        collected_ = true;
        marker_seen_ = marker;
        status_ = status;
        last_error_ = last;
    });
    return input;
}

std::string PipeFrameSource::ended() {
    if (!helper_) return {};
    // FFmpeg saw the end of the pipe: the helper is ending, or FFmpeg failed by itself.
    for (int i = 0; i < 40; ++i) {
        {
            std::lock_guard lock(m_);
            if (collected_) {
                if (marker_seen_ || status_.success() || last_error_.empty()) return ended_text_;
                return ended_text_ + " (" + last_error_ + ")";
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

void PipeFrameSource::close() {
    if (helper_ && !helper_->collected()) (void)helper_->kill();
    if (watcher_.joinable()) watcher_.join();
    inherit_.clear();
}

Result<SourceKind> choose_source(SourcePreference preference, const std::string& display, const char* wayland_display,
                                 bool portal_available) {
    const bool wayland = wayland_display && *wayland_display;
    if (portal_available && (preference == SourcePreference::Portal || wayland)) return SourceKind::Portal;
    // Under Wayland an X11 display is XWayland's, which shows X11 programs only; it is
    // still better than nothing when no portal can share the screen.
    if (!display.empty()) return SourceKind::X11;
    if (wayland)
        return fail(
            "Screen capture on Wayland goes through the desktop portal's screen sharing, and no portal offers it "
            "(xdg-desktop-portal with a back end for this desktop, such as xdg-desktop-portal-wlr, -gnome or -kde, "
            "is needed); an X11 session works too");
    return fail("Screen capture needs a display, and DISPLAY is not set");
}

}  // namespace zelvane::app::capture
