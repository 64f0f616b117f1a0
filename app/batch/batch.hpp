// Runs without a window: a configuration of the library and a list of input files in,
// clips, a montage or a timeline out, exactly as the page would make them (job building,
// detection rules, merging, names and the "clip" / "concat" commands).
//
// Threads: `run_batch` runs on its caller's thread and processes one input at a time; each
// input's detection job lives on job control's threads, whose events reach the batch
// through its event sink (one lock guards the clip list and the progress it keeps). The
// export then runs on the caller's thread.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/jobs.hpp"

namespace zelvane::app::batch {

enum class ExportKind { SeparateClips, Montage, Timeline };

struct BatchOptions {
    std::string config;  // a built-in configuration id, or an exported configuration file
    std::string output;  // the folder written into (must exist)
    ExportKind kind = ExportKind::SeparateClips;
    std::string timeline_format = "otio";  // "otio", "fcpxml" or "edl"
    bool combine = true;                   // the page's "combineClips" (default on)
    double combine_window = 5;             // the page's "combineWindow", seconds
    double samples_per_second = 2;         // the page's "samplesPerSecond"
    bool with_log = false;                 // the log channel's lines go to standard error
    bool fast_scan = true;                 // the page's "fastScan" (default on): skip B-frames and deblocking
    std::string language = "eng";          // the page's "language": the text recognition language
    // The robust reading: absent follows the configuration file's "robustReading" (off
    // when it has none, as the page's setting is by default).
    std::optional<bool> robust;
    std::vector<std::string> inputs;
};

// Exit statuses of a batch.
inline constexpr int kBatchOk = 0;
inline constexpr int kBatchFailed = 1;    // an input or a written file failed (the others were done)
inline constexpr int kBatchBadUsage = 2;  // unknown configuration, missing output folder, bad options

// Processes every input, then writes the export. Progress lines ("[zelvane] input 1 of 2:
// 40%") go to `out`, problems (naming the file) to `err`; one failing input or clip does
// not stop the others. Answers the exit status.
int run_batch(const BatchOptions& options, const JobEnvironment& env, std::FILE* out, std::FILE* err);

}  // namespace zelvane::app::batch
