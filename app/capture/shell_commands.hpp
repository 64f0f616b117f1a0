// The screen capture's commands on the window shell ("capture_start", "capture_stop",
// "capture_status", "capture_set_window", "capture_clip", "capture_release_clip", "capture_record_start",
// "capture_record_stop") and the program's one capture.
#pragma once

#include <memory>

#include "app/events.hpp"
#include "platform/shell/shell.hpp"

namespace zelvane::app::capture {

// Registers the commands; the capture's events ("capture-ended",
// "capture-recording-failed") go to every window through `sink`. Main thread, before
// Shell::run.
void install_capture_commands(platform::shell::Shell& shell, std::shared_ptr<EventSink> sink);

// Ends the capture (FFmpeg, recording, folder). Call once the window has closed.
void shutdown_capture();

}  // namespace zelvane::app::capture
