/*
 * Stages an export's output beside its final name and settles it once FFmpeg has ended. A command
 * checks the folder with check_output_folder, has FFmpeg write to the name partial_path gives,
 * then hands that name and FFmpeg's outcome to publish_output. publish_output either renames the
 * file into place or deletes it and reports why. The only state shared between calls is the
 * process-wide counter in partial_path.
 */
#include "app/commands/staged_output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zelvane::app {

namespace fs = std::filesystem;

namespace {

// A bare file name has an empty parent, so "." makes the checks and messages refer to the working
// folder.
fs::path folder_of(const std::string& output_path) {
    fs::path folder = fs::path(output_path).parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    // The next search starts after the inserted text, so a `to` that contains `from` is never
    // rescanned and the loop ends. An empty `from` is returned unchanged above because it would
    // match at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

Result<void> check_output_folder(const std::string& output_path) {
    fs::path folder = folder_of(output_path);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail("The folder " + folder.string() + " does not exist");
    if (::access(folder.c_str(), W_OK) != 0)
        return fail("Cannot write to the folder " + folder.string() + ": " + std::strerror(errno));
    return {};
}

std::string partial_path(const std::string& output_path) {
    static std::atomic<unsigned> counter{0};
    fs::path out(output_path);
    // The process id keeps names apart between processes, and the atomic counter keeps them apart
    // between exports running at once in this one. With pid 4321 on the first call, "/v/a.mp4"
    // becomes "/v/.a.4321-0.partial.mp4".
    std::string unique = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    std::string name = "." + out.stem().string() + "." + unique + ".partial" + out.extension().string();
    return (out.parent_path() / name).string();
}

Result<void> publish_output(const std::string& partial, const std::string& output_path, const FfmpegOutcome& outcome) {
    std::error_code ec;
    // file_size reports an error as the largest size rather than 0, so the error code is checked
    // as well. An empty file counts as not written.
    bool written = fs::is_regular_file(partial, ec) && fs::file_size(partial, ec) > 0 && !ec;
    // exit_code is optional, so only a present status of 0 counts as success.
    if (outcome.exit_code == 0 && written) {
        fs::rename(partial, output_path, ec);
        if (!ec) return {};
        fs::remove(partial, ec);
        return fail("Could not write " + output_path + ": " + ec.message());
    }
    fs::remove(partial, ec);
    // FFmpeg's message names the staged file; putting the final name in its place keeps the hidden
    // name out of what the user reads.
    std::string reason = replace_all(outcome.first_error, partial, output_path);
    if (reason.empty())
        reason = outcome.exit_code ? "FFmpeg ended with status " + std::to_string(*outcome.exit_code)
                                   : "FFmpeg ended without an exit status";
    return fail("Could not write " + output_path + ": " + reason);
}

}  // namespace zelvane::app
