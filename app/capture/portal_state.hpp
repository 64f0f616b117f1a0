// What the desktop portal's screen sharing keeps and answers, without D-Bus: the meaning
// of a request's response code, and the restore token that lets the next capture share
// the same screen without asking (kept in the program's state folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::app::capture {

// A request's Response code: 0 is success (empty answer); 1 the user cancelled the
// dialog; anything else the portal ended the request. `step` names the request
// ("choosing what to share").
std::string portal_response_problem(uint32_t code, std::string_view step);

// $XDG_STATE_HOME/zelvane/screencast-restore-token (~/.local/state without it); empty
// when neither that nor HOME is set.
std::optional<std::filesystem::path> restore_token_path();
// The token kept for `kind` ("monitor" or "window"); empty when none is.
std::string load_restore_token(const std::filesystem::path& path, std::string_view kind);
// Keeps `token` for `kind` (an empty token forgets it), readable by the user only.
// Best effort: a token that cannot be written only means the portal asks again.
void save_restore_token(const std::filesystem::path& path, std::string_view kind, const std::string& token);

}  // namespace zelvane::app::capture
