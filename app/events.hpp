// Where the native side's events for the page go.
//
// Job control, the log channel and the export commands emit through this interface; the
// window shell implements it by sending events into its web views, and the headless
// detector implements it by printing one JSON line per event.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvane::app {

class EventSink {
public:
    virtual ~EventSink() = default;

    // Sends `event` with `payload` to the page(s) this sink stands for. Safe to call from
    // any thread. Returns false when the event could not be delivered (callers ignore it).
    virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Sends `event` only to the window with this label; false when there is no such window.
    virtual bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
};

using EventSinkHandle = std::shared_ptr<EventSink>;

}  // namespace zelvane::app
