#include "platform/process_env.hpp"

#include <unistd.h>

#include <cstdlib>

namespace zelvane::platform {

void set_env_and_restart(const char* name, const char* value, char** argv) {
    if (std::getenv(name) != nullptr) return;
    if (setenv(name, value, 1) != 0) return;
    execv("/proc/self/exe", argv);
    // Could not restart: run on without the setting (it only affects speed).
}

}  // namespace zelvane::platform
