// Process-wide settings that libraries read from the environment once, when they are
// loaded, before `main` runs.
#pragma once

namespace zelvane::platform {

// When `name` is not set in the environment, sets it to `value` and restarts the running
// program in place (same process id, arguments and open descriptors) so that libraries
// loaded at start-up see it. Returns normally when the variable was already set or the
// restart failed. Call first thing in `main`, before any thread exists.
void set_env_and_restart(const char* name, const char* value, char** argv);

}  // namespace zelvane::platform
