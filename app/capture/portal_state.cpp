/*
 * Turns a portal request's response code into a message, and keeps restore tokens in a small text
 * file of "kind token" lines. Loading reads the whole file and answers the first line whose text
 * before the first space equals the kind; saving rebuilds the file from the other kinds' lines
 * plus the new one, then swaps it in through a temporary file and a rename. The location comes
 * from the environment, and only absolute paths are taken.
 */
#include "app/capture/portal_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/fd.hpp"

namespace zelvane::app::capture {

namespace fs = std::filesystem;

std::string portal_response_problem(uint32_t code, std::string_view step) {
    switch (code) {
    case 0:
        return {};
    case 1:
        return "The screen sharing was cancelled in the desktop's dialog: nothing is captured";
    default:
        return fmt::format("The desktop portal ended the screen sharing while {} (response {})", step, code);
    }
}

std::optional<fs::path> restore_token_path() {
    // A relative or empty XDG_STATE_HOME is ignored and HOME is tried instead.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return fs::path(state) / "zelvane" / "screencast-restore-token";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".local" / "state" / "zelvane" / "screencast-restore-token";
    return std::nullopt;
}

namespace {

// The file holds one "kind token" line per kind.
std::string read_file(const fs::path& path) {
    // A missing or unreadable file gives empty text, so loading answers no token and saving starts
    // from nothing.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool valid_token(std::string_view token) {
    // Tokens of 1 to 512 bytes, with no space, control byte or DEL, so a token stays one field of
    // one line.
    if (token.empty() || token.size() > 512) return false;
    for (char c : token)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string load_restore_token(const fs::path& path, std::string_view kind) {
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        auto space = line.find(' ');
        if (space == std::string::npos || std::string_view(line).substr(0, space) != kind) continue;
        std::string token = line.substr(space + 1);
        // The first line of the kind decides: an invalid token there answers empty without looking
        // further.
        return valid_token(token) ? token : std::string();
    }
    return {};
}

void save_restore_token(const fs::path& path, std::string_view kind, const std::string& token) {
    std::string text;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line))
        if (line.substr(0, line.find(' ')) != kind && !line.empty()) text += line + "\n";
    // An empty or invalid token leaves the kind out, which forgets it.
    if (valid_token(token)) text += fmt::format("{} {}\n", kind, token);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Replaced in one step; the user's own file.
    const fs::path tmp = path.string() + ".tmp";
    // The 0600 mode applies only when the file is created here.
    platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return;
    if (!platform::write_all(fd.get(), text)) {
        fs::remove(tmp, ec);
        return;
    }
    fd = platform::UniqueFd();
    // The rename swaps in the whole new file in one step, and its failure is ignored.
    fs::rename(tmp, path, ec);
}

}  // namespace zelvane::app::capture
