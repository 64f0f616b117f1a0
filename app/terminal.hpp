// The log channel: lines for the optional terminal window of the page.
#pragma once

#include <string_view>

#include "app/events.hpp"

namespace zelvane::app {

// Sends `text` as the payload (a JSON string) of the event "log" to the window labelled
// "terminal" only. When that window is not open the line is dropped silently. Safe to
// call from any thread (the sink's own guarantee); `sink` is borrowed for the call.
void log(EventSink& sink, std::string_view text);

}  // namespace zelvane::app
