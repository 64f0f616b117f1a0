// The "shorts" command: one clip re-encoded as a vertical 1080x1920 H.264/AAC MP4 for phone
// platforms, framed by filling the picture (a crop) or fitting it (the whole frame over a
// blurred, enlarged copy of itself), with an optional caption in the top third. Unlike
// "clip" it re-encodes, so the file starts and ends on the range's own frames.
//
// Written like every other file the user keeps (publish.hpp): under a staged name, read
// back, then published without replacing a file. Progress comes from FFmpeg's own progress
// output ("-progress pipe:1"); a running export can be cancelled from another thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/publish.hpp"
#include "app/events.hpp"
#include "app/ffmpeg.hpp"
#include "core/error.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::app {

inline constexpr int kShortsWidth = 1080;
inline constexpr int kShortsHeight = 1920;

enum class ShortsFraming {
    Fill,  // scaled to cover 1080x1920, the rest cropped away (horizontally where `crop_x` says)
    Fit,   // the whole picture, centred over a blurred copy of itself that fills the frame
};

// "fill" / "fit"; nothing for any other text.
std::optional<ShortsFraming> parse_framing(std::string_view text);
const char* to_string(ShortsFraming framing);

// The command's arguments: "inputPath", "start", "end" (seconds), "outputPath", "framing",
// "cropX", "caption", "numbered".
struct ShortsRequest {
    std::string input_path;   // an absolute file path or an http(s) playlist URL
    double start = 0;
    double end = 0;
    std::string output_path;  // the name wanted; an existing file is never replaced
    ShortsFraming framing = ShortsFraming::Fill;
    // Fill only: where the crop sits across the picture's width, 0 (its left edge) to 1
    // (its right edge); 0.5 is the centre. Outside 0-1 (or NaN) counts as the centre.
    double crop_x = 0.5;
    std::string caption;      // drawn in the top third; empty for none
    Numbering numbering = Numbering::Suffix;
};

// A value escaped for an option of a filter inside a filter graph (both of FFmpeg's
// levels: the option's value, then the graph's description), so a path holding quotes,
// colons, commas, brackets or backslashes reaches the filter unchanged.
std::string filter_escape(std::string_view value);

// The caption as it is drawn: invalid UTF-8 replaced, control characters and runs of white
// space made one space, wrapped at word boundaries into lines of at most
// `kCaptionLineLength` characters, at most `kCaptionLines` lines (the last one ended with
// an ellipsis when the text goes on). Empty when nothing is left to draw.
inline constexpr size_t kCaptionLineLength = 18;
inline constexpr size_t kCaptionLines = 3;
std::vector<std::string> caption_lines(std::string_view text);

// The video filter graph: input [0:v:0], output [v]. `caption_files` holds one text file
// per caption line (drawn centred, one under the other, in the top third) and `font` the
// font file they are drawn with; both may be empty (no caption).
std::string shorts_filter(const ShortsRequest& request, const std::string& font,
                          const std::vector<std::string>& caption_files);

// The FFmpeg command that writes `request` into `output` (the staged file): accurate seek
// to start, end - start seconds, the filter above, H.264 (yuv420p, High profile) and AAC
// stereo when the input has audio (none when it has none), the index at the front, and
// FFmpeg's progress as key=value lines on standard output.
ffmpeg::Command shorts_command(const ShortsRequest& request, const FfmpegInput& input, const std::string& output,
                               const std::string& ffmpeg_exe, const std::string& font,
                               const std::vector<std::string>& caption_files);

// The font captions are drawn with, shipped with the program (DejaVu Sans Bold): "fonts"
// beside the program (the build tree), "../share/zelvane/fonts" from it, or the configured
// prefix's share/zelvane/fonts. Empty when none of them holds it.
std::string caption_font();

// A running export that may be cancelled from another thread: cancel() kills the FFmpeg
// it runs (or the next one it starts) and makes the export fail with "cancelled".
class ExportCancel {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

    // The export's side: the child being run (killed at once when already cancelled);
    // release() before the child goes away.
    void attach(ffmpeg::Child* child);
    void release();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;                 // guards child_
    ffmpeg::Child* child_ = nullptr;
};

// Seconds of output FFmpeg reports in its "-progress" lines ("out_time_us=..."), fed as
// chunks of standard output in any split; the callback gets each new time, and the
// length once FFmpeg says "progress=end".
class ProgressLines {
public:
    explicit ProgressLines(std::function<void(double seconds, bool end)> on_time) : on_time_(std::move(on_time)) {}
    void feed(std::string_view bytes);

private:
    std::function<void(double, bool)> on_time_;
    std::string pending_;
    double last_ = 0;
};

// Called with the share of the clip written so far, 0 to 1 (1 when FFmpeg has finished).
using ShortsProgress = std::function<void(double fraction)>;

// Runs the whole command on the calling thread and blocks until FFmpeg's output ends. Logs
// "[shorts] " lines, the command and FFmpeg's own lines as "clip" does. Answers the path
// written. Fails (logging the reason, no saved line) as "clip" does (output folder, input
// missing or the output itself, FFmpeg failing or reporting a failed write, a file that
// does not read back whole), and with "Export cancelled: <output> was not written" after
// `cancel` (which may be null). Needs the caption font only when there is a caption.
// `sink` and `cancel` are borrowed for the call; several calls may run at once.
Result<std::string> shorts(const ShortsRequest& request, EventSink& sink, const ShortsProgress& progress = {},
                           ExportCancel* cancel = nullptr, const std::string& ffmpeg_exe = get_ffmpeg_exe(),
                           const std::string& font = caption_font());

}  // namespace zelvane::app
