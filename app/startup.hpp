// What start-up makes before the window opens: the run's access token, kept with the
// local server's bound port as `LocalhostCredentials`.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace zelvane::app {

// The local server's port (the one it listens on, see spawn_localhost_server) and the
// access token, made once at start-up and never changed.
// Read-only after start-up, so any thread may read it without a lock.
struct LocalhostCredentials {
    std::string access_token;  // exactly 32 characters from A-Z, a-z, 0-9
    uint16_t port = 0;
};

// 32 characters, each drawn independently and uniformly from "A"-"Z", "a"-"z", "0"-"9"
// with the kernel's cryptographically secure generator (getrandom). Fails only when the
// generator cannot be read.
Result<std::string> make_access_token();

}  // namespace zelvane::app
