// How every file the user keeps is written: under a hidden staged name in its final
// folder, checked, then given its final name without ever replacing a file. A name that
// is taken when the file is published gets the next free number instead, so two exports
// into one folder (two windows, two batches, a file made meanwhile) never lose a file.
//
// Staged files are registered for the life of the process: they are removed when their
// writing fails, when the process ends (remove_staged_files, or its signal handlers)
// and, should the process die without that, by the next start of either program
// (sweep_stale_staged_files), which knows a dead process's folders from its journal.
#pragma once

#include <optional>
#include <string>

#include "app/ffmpeg.hpp"
#include "core/error.hpp"

namespace zelvane::app {

// How a taken name is numbered on.
enum class Numbering {
    Suffix,    // "montage.mp4" -> "montage-2.mp4", "montage-3.mp4", ...
    Trailing,  // "match-clip-3.mp4" -> "match-clip-4.mp4", ... (the name's own number counts on)
};

// The k-th name tried for `wanted` (k = 0 is `wanted` itself); only the file name changes.
std::string candidate_name(const std::string& wanted, Numbering numbering, int k);

// Fails, naming the folder, when the folder of `output_path` is missing or not writable.
Result<void> check_output_folder(const std::string& output_path);

// Fails when `output_path` is `input_path` itself (the same file, also through links or
// another spelling of its path): writing a clip of a file over that file loses it.
Result<void> refuse_same_file(const std::string& input_path, const std::string& output_path);

// A file being written under a hidden name beside its final one:
// "/v/match-clip-1.mp4" -> "/v/.match-clip-1.zv-<pid>-<start>-<n>.partial.mp4" (the
// extension is kept: FFmpeg picks the container from it). The staged file is created
// empty and exclusively, so its name is this object's alone. Destroying a StagedFile that
// was not published removes the staged file. Move-only; one thread at a time.
class StagedFile {
public:
    static Result<StagedFile> create(const std::string& wanted_path);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    const std::string& path() const { return path_; }
    const std::string& wanted() const { return wanted_; }

    // Flushes the staged file to the disk, then gives it the first free name of `wanted`
    // (numbered on as `numbering` says) without replacing any file, and answers that
    // path. On failure the staged file is removed.
    Result<std::string> publish(Numbering numbering);
    // Removes the staged file now.
    void discard();

private:
    StagedFile(std::string wanted, std::string path, int slot) : wanted_(std::move(wanted)), path_(std::move(path)), slot_(slot) {}
    std::string wanted_;
    std::string path_;
    int slot_ = -1;  // in the process's registry of staged files; -1 once published or discarded
};

// Writes `text` as a new file named `wanted_path` (or its next free name) and answers the
// path written; the text is on the disk before the file has its name.
Result<std::string> write_new_text_file(const std::string& wanted_path, const std::string& text, Numbering numbering);

// What FFmpeg's log says about the file it wrote: its first error line that reports a
// failed write (a full disk, a file size limit, a trailer that could not be written).
// FFmpeg still exits with status 0 after some of these.
std::optional<std::string> write_failure(const FfmpegOutcome& outcome);

// The length of what `path` holds, read back through FFmpeg's demuxers (every stream
// copied to nowhere): fails when the container cannot be opened or read to its end.
Result<double> content_duration(const std::string& path, const std::string& ffmpeg_exe);

// After FFmpeg wrote into `staged`: fails, naming the wanted file and FFmpeg's own reason
// (the staged name replaced by the wanted one), when FFmpeg failed, wrote nothing, or
// reported a failed write.
Result<void> check_ffmpeg_write(const StagedFile& staged, const FfmpegOutcome& outcome);

// Reads `staged` back through FFmpeg and fails, naming the wanted file, when it cannot be
// read or holds less than `expected` seconds (less a frame's worth of slack; a stream copy
// that starts on an earlier key frame holds more). NaN expects nothing in particular.
// Answers the length read back.
Result<double> read_back(const StagedFile& staged, double expected, const std::string& ffmpeg_exe);

// Removes every staged file of this process that is still registered (at the end of the
// program). Any thread; the signal handlers below do the same without freeing memory.
void remove_staged_files();

// For processes without a main loop (the headless batch): SIGINT and SIGTERM remove the
// staged files and then end the process as the signal would have.
void remove_staged_files_on_signals();

// Removes the staged files that processes which no longer run left behind in the folders
// named in their journals, and those journals. Called once at the start of a program.
void sweep_stale_staged_files();

}  // namespace zelvane::app
