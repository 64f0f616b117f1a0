// An EventSink for tests: models which windows are open and records what reaches them.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events.hpp"

namespace zelvane::testing {

class RecordingSink : public app::EventSink {
public:
    struct Delivery {
        std::string label;  // "" for an event sent to every window
        std::string event;
        nlohmann::json payload;
    };

    explicit RecordingSink(std::set<std::string> open_windows = {"main"}) : windows_(std::move(open_windows)) {}

    bool emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        // Serialise like a real window would, so payloads that cannot be sent fail here.
        (void)payload.dump();
        deliveries_.push_back({"", std::string(event), payload});
        return true;
    }

    bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        if (!windows_.contains(std::string(label))) return false;
        (void)payload.dump();
        deliveries_.push_back({std::string(label), std::string(event), payload});
        return true;
    }

    std::vector<Delivery> deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }

    // The payloads of the "log" events the terminal window received, in order.
    std::vector<std::string> terminal_lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& d : deliveries_)
            if (d.label == "terminal" && d.event == "log") out.push_back(d.payload.get<std::string>());
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> windows_;
    std::vector<Delivery> deliveries_;
};

}  // namespace zelvane::testing
