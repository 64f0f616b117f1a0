// Screen capture through the desktop portal (org.freedesktop.portal.ScreenCast over
// D-Bus) and PipeWire: the way a Wayland desktop lets a program film the screen, and one
// that X11 desktops with a portal offer too. The portal asks the user what to share (a
// monitor or a window; the pointer drawn in) unless a restore token from an earlier
// capture lets it share the same again; the frames come through a PipeWire connection the
// portal hands over, which GStreamer's pipewiresrc (a `gst-launch-1.0` child) reads and
// writes on as raw frames to the capture's FFmpeg (see PipeFrameSource).
//
// Threads: `open` runs the D-Bus conversation on the calling thread with a main context of
// its own (it blocks until the user answered the dialog); `close` may come from another
// thread after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/frame_source.hpp"

namespace zelvane::app::capture {

struct PortalOptions {
    bool window = false;  // share a window instead of a monitor
    std::string gstreamer_exe = "gst-launch-1.0";
    // Where the restore token is kept; empty: not kept.
    std::optional<std::filesystem::path> token_path;
};

// Whether the session's bus has a desktop portal offering screen casts (asks it, which
// starts it when it is D-Bus activated; a few seconds at most).
bool portal_offers_screencast();

std::unique_ptr<FrameSource> make_portal_source(PortalOptions options);

// The frames of PipeWire node `node`, read through `remote` (a connection to PipeWire: the
// portal's, or any other) by GStreamer's pipewiresrc in a `gstreamer_exe` child, at `fps`.
std::unique_ptr<PipeFrameSource> make_pipewire_source(platform::UniqueFd remote, uint32_t node, int fps,
                                                      std::string description,
                                                      std::string gstreamer_exe = "gst-launch-1.0");

}  // namespace zelvane::app::capture
