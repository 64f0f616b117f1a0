// What start-up makes before the window opens: the local server's port and the run's
// access token, kept together as `LocalhostCredentials`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace zelvane::app {

// The local server's port and access token, made once at start-up and never changed.
// Read-only after start-up, so any thread may read it without a lock.
struct LocalhostCredentials {
    std::string access_token;  // exactly 32 characters from A-Z, a-z, 0-9
    uint16_t port = 0;
};

// A free TCP port of the machine: the kernel picks one for a socket bound to 127.0.0.1
// port 0, and the socket is closed again. Nothing when no socket can be bound.
std::optional<uint16_t> pick_free_port();

// 32 characters, each drawn independently and uniformly from "A"-"Z", "a"-"z", "0"-"9"
// with the kernel's cryptographically secure generator (getrandom). Fails only when the
// generator cannot be read.
Result<std::string> make_access_token();

}  // namespace zelvane::app
