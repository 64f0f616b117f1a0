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

#include <nlohmann/json.hpp>

#include "app/commands/shorts.hpp"
#include "app/jobs.hpp"
#include "core/error.hpp"

namespace zelvane::app::batch {

enum class ExportKind { SeparateClips, Montage, Timeline, Shorts };

// What a short's caption says: nothing, the trigger's title, or the text it read.
enum class ShortsCaption { None, Trigger, Text };

struct BatchOptions {
    std::string config;  // a built-in configuration id, or an exported configuration file
    std::string output;  // the folder written into (must exist)
    ExportKind kind = ExportKind::SeparateClips;
    std::string timeline_format = "otio";  // "otio", "fcpxml" or "edl"
    ShortsFraming shorts_framing = ShortsFraming::Fill;  // shorts: crop (centred) or fit over a blurred copy
    ShortsCaption shorts_caption = ShortsCaption::None;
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

// The input as the batch reads it: a URL as it is, a path made absolute; empty stays empty.
std::string batch_input(const std::string& given);

// The job description the batch runs for `input` (as batch_input answers it) under
// `config` (a configuration as load_config answers it), with the options' sampling rate,
// fast scan and language. Problems with linked triggers go to `warnings`.
Result<nlohmann::json> batch_job(const BatchOptions& options, const nlohmann::json& config, const std::string& input,
                                 std::vector<std::string>* warnings = nullptr);

// Writes the job description the batch would run for `options.config` and the one input
// in `options.inputs` to `out`, as JSON indented by two spaces with a final line feed.
// Without an input "inputVideo" is empty, for the caller to fill in (the package's
// ready-made jobs are made so). Answers kBatchOk, or kBatchBadUsage with the reason on
// `err` (an unknown configuration, more than one input, a job that cannot be built).
int print_job(const BatchOptions& options, std::FILE* out, std::FILE* err);

}  // namespace zelvane::app::batch
