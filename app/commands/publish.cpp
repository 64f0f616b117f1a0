/*
 * Writes output files under a hidden staged name in the target folder and publishes them under the
 * wanted name or a numbered one, never replacing an existing file. StagedFile::create makes an
 * empty exclusive file whose name carries this process's pid and start time. It notes the folder
 * in a per-process journal under the XDG state directory and the path in a fixed array of atomic
 * slots. publish syncs the bytes, then take_name claims candidate names in order. Leftovers are
 * removed by the destructor, remove_staged_files, the SIGINT/SIGTERM handler, or a later start's
 * sweep of journals whose process has ended.
 */
#include "app/commands/publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace zelvane::app {

namespace fs = std::filesystem;

namespace {

std::string folder_of(const std::string& path) {
    fs::path folder = fs::path(path).parent_path();
    // A bare name has no parent: "clip.mp4" gives ".".
    return folder.empty() ? std::string(".") : folder.string();
}

std::string errno_text(int e) { return std::strerror(e); }

// ---- this process's identity: its pid and its start time, so a reused pid is not taken
// for a process that has ended ----

std::optional<unsigned long long> start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' ends the command name, which may itself hold spaces or parentheses, so fields
    // are counted only after it.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    // After the command's name: state is field 3, start time field 22.
    size_t at = paren + 2;
    // `at` starts on field 3; each pass skips one field, so after 19 passes it stands on field 22.
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    return std::strtoull(stat.c_str() + at, nullptr, 10);
}

// "zv-<pid>-<start time>"; worked out again in a forked child, which is another process.
std::string process_tag() {
    static std::mutex mutex;
    static pid_t pid = 0;
    static std::string tag;
    std::lock_guard lock(mutex);
    // Recomputed whenever getpid changes; a start time that cannot be read becomes 0 in the tag.
    if (pid != ::getpid()) {
        pid = ::getpid();
        tag = "zv-" + std::to_string(pid) + "-" + std::to_string(start_time_of(pid).value_or(0));
    }
    return tag;
}

// ---- the registry of staged files, readable from a signal handler ----

constexpr int kSlots = 512;
// Each non-null slot owns a strdup copy of a staged path; plain char pointers let a signal handler
// read them without allocating.
std::array<std::atomic<char*>, kSlots> g_staged{};

int register_staged(const std::string& path) {
    char* copy = ::strdup(path.c_str());
    if (!copy) return -1;
    for (int i = 0; i < kSlots; ++i) {
        char* expected = nullptr;
        // The compare-exchange claims only an empty slot, so concurrent registrations never share
        // one.
        if (g_staged[i].compare_exchange_strong(expected, copy)) return i;
    }
    std::free(copy);  // full: the next start's sweep still finds the file
    return -1;
}

void unregister_staged(int slot) {
    if (slot < 0) return;
    // Whoever takes the pointer out owns it; a signal handler never frees.
    if (char* path = g_staged[slot].exchange(nullptr)) std::free(path);
}

// ---- the journal: the folders this process staged files in ----

std::optional<fs::path> journal_dir() {
    // Only absolute values count: a relative XDG_STATE_HOME falls back to HOME, and no absolute
    // HOME gives no journal.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return fs::path(state) / "zelvane" / "staging";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".local" / "state" / "zelvane" / "staging";
    return std::nullopt;
}

// Notes `folder` in this process's journal, once per folder. A journal that cannot be
// written only costs the next start's clean-up of this folder.
void note_folder(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> noted;
    const std::string tag = process_tag();
    std::lock_guard lock(mutex);
    std::error_code ec;
    std::string absolute = fs::absolute(folder, ec).lexically_normal().string();
    auto dir = journal_dir();
    // The key joins journal folder, tag and folder with NULs, so a fork (new tag) or a changed
    // HOME writes the folder again into the new journal.
    if (ec || !dir || !noted.insert(dir->string() + '\0' + tag + '\0' + absolute).second) return;
    fs::create_directories(*dir, ec);
    std::string journal = (*dir / (tag + ".folders")).string();
    // Appends, so folders noted earlier by this process stay in the journal.
    int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string record = absolute + '\0';  // NUL-ended: a folder's name may hold a line break
    (void)!::write(fd, record.data(), record.size());
    ::close(fd);
}

// Every staged file of the process tagged `tag` in `folder`.
void remove_tagged(const std::string& folder, const std::string& tag) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    // StagedFile::create names files "." stem "." tag "-" counter ".partial" ext, so ".<tag>-"
    // matches only this process's files.
    const std::string marker = "." + tag + "-";
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.starts_with(".") && name.find(marker) != std::string::npos && name.find(".partial") != std::string::npos)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

bool fsync_path(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a folder
    // errno is kept across close so the caller reports the sync's own error.
    int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

enum class Taken { Yes, Published, Failed };

// Gives `staged` the name `target` unless that name is taken. Tries an atomic rename that
// refuses to replace, then a hard link, then (file systems with neither, such as FAT) an
// exclusive empty placeholder that the rename then replaces.
Taken take_name(const std::string& staged, const std::string& target, int& error) {
    // RENAME_NOREPLACE fails with EEXIST when the target exists, which makes the claim atomic.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return Taken::Published;
    if (errno == EEXIST) return Taken::Yes;
    // Only the errors that mean the call or flag is unsupported fall through to the link attempt;
    // any other error is final.
    if (errno != EINVAL && errno != ENOSYS && errno != EPERM && errno != EOPNOTSUPP) {
        error = errno;
        return Taken::Failed;
    }
    // A hard link fails with EEXIST on a taken name; once linked, the staged name is dropped.
    if (::link(staged.c_str(), target.c_str()) == 0) {
        ::unlink(staged.c_str());
        return Taken::Published;
    }
    if (errno == EEXIST) return Taken::Yes;
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP && errno != EMLINK) {
        error = errno;
        return Taken::Failed;
    }
    // O_EXCL claims the name with an empty file; the rename below then replaces that placeholder.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return Taken::Yes;
        error = errno;
        return Taken::Failed;
    }
    ::close(fd);
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        error = errno;
        ::unlink(target.c_str());
        return Taken::Failed;
    }
    return Taken::Published;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // An empty `from` would match everywhere, so the text is returned unchanged.
    if (from.empty()) return text;
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// How much shorter than asked a file written by stream copy may read back: the last video
// frame's duration (up to 1/24 s) and an audio packet straddling the end.
constexpr double kReadBackSlack = 0.1;

std::string format_seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fs", s);
    return text;
}

}  // namespace

std::string candidate_name(const std::string& wanted, Numbering numbering, int k) {
    // Candidate 0 is the wanted name itself; the suffix form gives "a.mp4", "a-2.mp4", "a-3.mp4"
    // for k = 0, 1, 2.
    if (k == 0) return wanted;
    fs::path path(wanted);
    std::string stem = path.stem().string();
    std::string ext = path.extension().string();
    if (numbering == Numbering::Trailing) {
        size_t digits = stem.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(stem[digits - 1]))) --digits;
        // Only a stem ending in a dash and one to eight digits counts on: "x-clip-3.mp4" with k 2
        // gives "x-clip-5.mp4"; an all-digit stem or a longer number falls to the suffix form, and
        // the digit limit keeps stoi within int.
        if (digits < stem.size() && digits > 0 && stem[digits - 1] == '-' && stem.size() - digits < 9) {
            int number = std::stoi(stem.substr(digits));
            stem = stem.substr(0, digits) + std::to_string(number + k);
            return (path.parent_path() / (stem + ext)).string();
        }
    }
    return (path.parent_path() / (stem + "-" + std::to_string(k + 1) + ext)).string();
}

Result<void> check_output_folder(const std::string& output_path) {
    std::string folder = folder_of(output_path);
    std::error_code ec;
    // is_directory also answers false on an error, so an unreadable parent reads as missing.
    if (!fs::is_directory(folder, ec)) return fail("The folder " + folder + " does not exist");
    if (::access(folder.c_str(), W_OK) != 0) return fail("Cannot write to the folder " + folder + ": " + errno_text(errno));
    return {};
}

Result<void> refuse_same_file(const std::string& input_path, const std::string& output_path) {
    struct stat in {}, out {};
    // A path that cannot be stat'ed, such as an output not yet written, is no conflict; device and
    // inode catch hard links and differently spelled paths.
    if (::stat(input_path.c_str(), &in) != 0 || ::stat(output_path.c_str(), &out) != 0) return {};
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return fail("Could not write " + output_path + ": it is the input " + input_path +
                    " itself; choose another name or folder");
    return {};
}

Result<StagedFile> StagedFile::create(const std::string& wanted_path) {
    // Shared by all threads, so names made at once differ in their counter.
    static std::atomic<unsigned> counter{0};
    fs::path wanted(wanted_path);
    const std::string folder = folder_of(wanted_path);
    note_folder(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + wanted.stem().string() + "." + process_tag() + "-" + std::to_string(counter.fetch_add(1)) +
                           ".partial" + wanted.extension().string();
        std::string path = (fs::path(folder) / name).string();
        // A wanted name with no folder keeps a bare relative staged name instead of "./name".
        if (folder == "." && wanted.parent_path().empty()) path = name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // A taken name retries with the next counter value, up to 100 attempts; other errors
            // fail at once.
            if (errno == EEXIST) continue;
            return fail("Could not write " + wanted_path + ": " + errno_text(errno));
        }
        ::close(fd);
        // A full registry gives slot -1: the file still works, but only the next start's sweep
        // removes it after a signal.
        int slot = register_staged(path);
        return StagedFile(wanted_path, std::move(path), slot);
    }
    return fail("Could not write " + wanted_path + ": no free temporary name");
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : wanted_(std::move(other.wanted_)), path_(std::move(other.path_)), slot_(other.slot_) {
    // The moved-from object gets an empty path, so its destructor unlinks nothing.
    other.slot_ = -1;
    other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        // Any staged file this object held is unlinked before it takes over the other's.
        discard();
        wanted_ = std::move(other.wanted_);
        path_ = std::move(other.path_);
        slot_ = other.slot_;
        other.slot_ = -1;
        other.path_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    // An empty path means already published or discarded, so a second call does nothing.
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    unregister_staged(slot_);
    slot_ = -1;
    path_.clear();
}

Result<std::string> StagedFile::publish(Numbering numbering) {
    if (path_.empty()) return fail("Could not write " + wanted_ + ": nothing was written");
    // The bytes reach the disk before the name does: a crash then leaves either no file
    // or the whole one under the final name.
    if (!fsync_path(path_, O_RDONLY)) {
        int e = errno;
        discard();
        return fail("Could not write " + wanted_ + ": " + errno_text(e));
    }
    // Up to 10000 names are tried; Yes moves to the next candidate, and any failure discards the
    // staged file.
    for (int k = 0; k < 10000; ++k) {
        std::string target = candidate_name(wanted_, numbering, k);
        int error = 0;
        switch (take_name(path_, target, error)) {
            case Taken::Yes:
                continue;
            case Taken::Failed:
                discard();
                return fail("Could not write " + target + ": " + errno_text(error));
            case Taken::Published:
                // Unregistered and cleared, so neither the destructor nor a signal handler touches
                // the old staged name.
                unregister_staged(slot_);
                slot_ = -1;
                path_.clear();
                (void)fsync_path(folder_of(target), O_RDONLY | O_DIRECTORY);
                return target;
        }
    }
    discard();
    return fail("Could not write " + wanted_ + ": every numbered name is taken");
}

Result<std::string> write_new_text_file(const std::string& wanted_path, const std::string& text, Numbering numbering) {
    auto staged = StagedFile::create(wanted_path);
    if (!staged) return fail(staged.error());
    // On any failure below, the staged file is discarded when `staged` goes out of scope.
    int fd = ::open(staged->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail("Could not write " + wanted_path + ": " + errno_text(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried; a write of zero bytes is reported as ENOSPC.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            ::close(fd);
            return fail("Could not write " + wanted_path + ": " + errno_text(e));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return fail("Could not write " + wanted_path + ": " + errno_text(errno));
    return staged->publish(numbering);
}

std::optional<std::string> write_failure(const FfmpegOutcome& outcome) {
    static const char* const kWriteFailures[] = {
        "Error writing trailer", "No space left on device", "File too large", "Disk quota exceeded",
        "Input/output error", "Error submitting a packet to the muxer", "Error muxing a packet",
        "av_interleaved_write_frame()", "Error closing file", "Error writing",
    };
    // The first error line containing any listed text is returned as the reason.
    for (const auto& line : outcome.error_lines)
        for (const char* failure : kWriteFailures)
            if (line.find(failure) != std::string::npos) return line;
    return std::nullopt;
}

Result<double> content_duration(const std::string& path, const std::string& ffmpeg_exe) {
    ffmpeg::Command command(ffmpeg_exe);
    command.hide_banner();
    // The "file:" prefix makes FFmpeg read the path as a local file even when it holds a colon;
    // copying to the null muxer walks every packet without writing anything.
    command.args({"-nostdin", "-i", "file:" + path, "-map", "0", "-c", "copy", "-f", "null", "-"});
    auto child = command.spawn();
    if (!child) return fail("could not start FFmpeg (" + ffmpeg_exe + "): " + child.error().message());
    auto events = child->events();
    if (!events) return fail("could not read FFmpeg's output: " + events.error());
    double reached = NAN;
    std::string first_error;
    while (auto event = events->next()) {
        // The last progress time seen is the length read back.
        if (const auto* p = std::get_if<ffmpeg::Progress>(&*event); p && !std::isnan(p->time)) reached = p->time;
        if (const auto* l = std::get_if<ffmpeg::LogLine>(&*event);
            l && first_error.empty() && (l->level == ffmpeg::LogLevel::Error || l->level == ffmpeg::LogLevel::Fatal))
            first_error = replace_all(l->text, "file:" + path, path);
    }
    auto status = events->exit_status();
    // A result requires a normal exit with status 0 and no error line.
    bool exited_ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (!exited_ok || !first_error.empty())
        return fail(first_error.empty() ? std::string("it cannot be read back") : "it cannot be read back: " + first_error);
    if (std::isnan(reached)) return fail("it cannot be read back: it holds nothing");
    return reached;
}

Result<void> check_ffmpeg_write(const StagedFile& staged, const FfmpegOutcome& outcome) {
    auto failed = [&](const std::string& reason) {
        // Reasons name the wanted file, not the hidden staged one.
        return fail("Could not write " + staged.wanted() + ": " + replace_all(reason, staged.path(), staged.wanted()));
    };
    if (auto write = write_failure(outcome)) return failed(*write);
    // An absent exit code also differs from 0, so it reaches the "without an exit status" reason.
    if (outcome.exit_code != 0) {
        if (!outcome.first_error.empty()) return failed(outcome.first_error);
        return failed(outcome.exit_code ? "FFmpeg ended with status " + std::to_string(*outcome.exit_code)
                                        : "FFmpeg ended without an exit status");
    }
    struct stat st {};
    // An empty or missing file fails even after a clean exit.
    if (::stat(staged.path().c_str(), &st) != 0 || st.st_size == 0)
        return failed(outcome.first_error.empty() ? std::string("FFmpeg wrote nothing") : outcome.first_error);
    return {};
}

Result<double> read_back(const StagedFile& staged, double expected, const std::string& ffmpeg_exe) {
    auto length = content_duration(staged.path(), ffmpeg_exe);
    if (!length) return fail("Could not write " + staged.wanted() + ": " + replace_all(length.error().message(), staged.path(), staged.wanted()));
    // With 0.1 s of slack, 10.00 s expected accepts 9.92 s and refuses 9.85 s; a NAN expectation
    // only requires the file to read.
    if (!std::isnan(expected) && *length < expected - kReadBackSlack)
        return fail("Could not write " + staged.wanted() + ": it holds " + format_seconds(*length) + " of the " +
                    format_seconds(expected) + " asked for");
    return *length;
}

namespace {

// Unlinks every registered staged file; `release` frees the names too, which a signal
// handler may not do (free is not async-signal-safe).
void unlink_staged(bool release) {
    // exchange takes each path out once, so a path is never unlinked or freed twice, even when the
    // handler and a thread run this together.
    for (auto& slot : g_staged)
        if (char* path = slot.exchange(nullptr)) {
            ::unlink(path);
            if (release) std::free(path);
        }
}

}  // namespace

void remove_staged_files() { unlink_staged(true); }

void remove_staged_files_on_signals() {
    struct sigaction action {};
    // The handler unlinks without freeing, restores the default action and raises the signal
    // again, so the process still ends by that signal.
    action.sa_handler = [](int sig) {
        unlink_staged(false);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    };
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &action, nullptr);
}

void sweep_stale_staged_files() {
    auto dir = journal_dir();
    if (!dir) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*dir, ec)) {
        std::string name = entry.path().filename().string();
        // "zv-<pid>-<start>.folders"
        if (!name.starts_with("zv-") || !name.ends_with(".folders")) continue;
        // Drops ".folders", its 8 characters, to leave the tag.
        std::string tag = name.substr(0, name.size() - 8);
        // The dash that follows "zv-" and the pid separates pid from start time.
        size_t dash = tag.find('-', 3);
        if (dash == std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::strtol(tag.c_str() + 3, nullptr, 10));
        unsigned long long start = std::strtoull(tag.c_str() + dash + 1, nullptr, 10);
        if (pid <= 0) continue;
        // A pid running with the same start time is the same process; a reused pid shows another
        // start time, so its journal is swept.
        if (auto running = start_time_of(pid); running && *running == start) continue;  // still runs
        std::ifstream in(entry.path(), std::ios::binary);
        std::string folder;
        // Records are NUL-ended, matching note_folder.
        while (std::getline(in, folder, '\0'))
            if (!folder.empty()) remove_tagged(folder, tag);
        // The journal is removed once its folders have been swept.
        fs::remove(entry.path(), ec);
    }
}

}  // namespace zelvane::app
