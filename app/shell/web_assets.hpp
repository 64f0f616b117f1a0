// The stored web front end, generated at build time from web/ (see app/CMakeLists.txt).
#pragma once

#include <span>

#include "platform/shell/assets.hpp"

namespace zelvane::app {

// Every file of the built front end, Brotli-compressed, keyed by path. Read-only for the
// whole run; any thread.
std::span<const platform::shell::EmbeddedAsset> web_assets();

}  // namespace zelvane::app
