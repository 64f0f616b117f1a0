/*
 * Cuts a range of a video into a vertical short and writes it through a staged file. `shorts`
 * checks the request, wraps the caption into lines and writes each line to a file in a private
 * temporary folder, then runs FFmpeg with the command from `shorts_command`, whose filter graph
 * either fills the frame by cropping or fits it over a blurred copy, and draws each caption line.
 * FFmpeg's progress output goes through `ProgressLines` to the caller's progress callback.
 * `ExportCancel` can kill the running child at any point between `attach` and `release`. The
 * staged file is published under a free name only after the write has been checked and the file
 * has been read back.
 */
#include "app/commands/shorts.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/install_dirs.hpp"
#include "app/terminal.hpp"
#include "core/numfmt.hpp"
#include "platform/exe_path.hpp"

namespace zelvane::app {

namespace fs = std::filesystem;

namespace {

// The only font file `caption_font` looks for, and the one named in the error when a caption has
// no font.
constexpr const char* kFontName = "DejaVuSans-Bold.ttf";
constexpr int kCaptionSize = 60;      // pixels; 18 characters of it fit the width
// With 60-pixel text, this leaves 16 pixels between lines for the border and descenders.
constexpr int kCaptionLineStep = 76;  // pixels from one line's top to the next

// The next code point of valid UTF-8 at `at` (its length in `size`), or nothing.
bool utf8_at(std::string_view text, size_t at, size_t& size) {
    // Reads bytes as unsigned so that the comparisons with 0x80 and higher work whatever the sign
    // of `char`.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(at);
    uint32_t cp;
    // ASCII is accepted here, controls included; `words_of` decides what to do with those.
    if (c < 0x80) {
        size = 1;
        return true;
    } else if (c >= 0xC2 && c <= 0xDF) {
        size = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        size = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        size = 4, cp = c & 0x07;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text is rejected before any byte past the end is read.
    if (at + size > text.size()) return false;
    for (size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits; for example, C3 A9 gives (0x03 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((size == 3 && cp < 0x800) || (size == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    // C1 controls (U+0080-U+009F) are controls as well.
    if (size == 2 && cp < 0xA0) return false;
    return true;
}

// A caption's words: code points split at white space.
std::vector<std::vector<std::string>> words_of(std::string_view text) {
    std::vector<std::vector<std::string>> words;
    std::vector<std::string> word;
    for (size_t at = 0; at < text.size();) {
        // Stays 1 when the lead byte is rejected before `utf8_at` sets a size, so the loop still
        // moves on.
        size_t size = 1;
        std::string cp;
        if (!utf8_at(text, at, size)) {
            cp = " ";  // a stray byte or a control breaks the word like a space
        } else {
            cp = std::string(text.substr(at, size));
            unsigned char c = static_cast<unsigned char>(cp[0]);
            // Tab, newline and the other ASCII controls break words just as a space does.
            if (size == 1 && (c < 0x20 || c == 0x7F)) cp = " ";
        }
        at += size;
        // Breaks only close a word that is non-empty, so "go  big\n" gives exactly two words,
        // {g,o} and {b,i,g}.
        if (cp == " ") {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(std::move(cp));
        }
    }
    // The last word has no break after it.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Concatenates the code points from index `from` up to, but not including, `to`; the range is
// clamped to the vector.
std::string joined(const std::vector<std::string>& cps, size_t from = 0, size_t to = std::string::npos) {
    std::string out;
    for (size_t i = from; i < cps.size() && i < to; ++i) out += cps[i];
    return out;
}

// Writes `text` into a new file `path`.
Result<void> write_file(const std::string& path, const std::string& text) {
    // O_EXCL makes the call fail rather than open a file that already exists at `path`; the mode
    // lets only the owner read the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot write the caption: " + std::string(std::strerror(errno)));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            // A write that returns 0 is reported as ENOSPC, since errno is not set in that case.
            return fail("cannot write the caption: " + std::string(std::strerror(n < 0 ? errno : ENOSPC)));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return {};
}

// A private temporary folder for the caption's text files, removed with this object.
class CaptionFiles {
public:
    // Uses the error_code overload so that destruction never throws; an empty `dir_` means no
    // folder was ever made.
    ~CaptionFiles() {
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    Result<std::vector<std::string>> write(const std::vector<std::string>& lines) {
        std::vector<std::string> files;
        // With no lines, no folder is made and the empty list makes `shorts_filter` draw nothing.
        if (lines.empty()) return files;
        std::error_code ec;
        // `mkdtemp` replaces the six X's in place; when the system temp folder cannot be found,
        // /tmp is used instead.
        std::string pattern = (fs::temp_directory_path(ec) / "zelvane-caption-XXXXXX").string();
        if (ec) pattern = "/tmp/zelvane-caption-XXXXXX";
        if (!::mkdtemp(pattern.data())) return fail("cannot write the caption: " + std::string(std::strerror(errno)));
        // Set as soon as the folder exists, so the destructor also removes it when a later line
        // fails to write.
        dir_ = pattern;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Files are numbered from 1 in caption order; `shorts_filter` stacks them top to
            // bottom in that same order.
            std::string file = dir_ + "/line" + std::to_string(i + 1) + ".txt";
            if (auto written = write_file(file, lines[i]); !written) return fail(written.error());
            files.push_back(file);
        }
        return files;
    }

private:
    std::string dir_;
};

}  // namespace

// Only the exact lowercase words are accepted; anything else is nothing.
std::optional<ShortsFraming> parse_framing(std::string_view text) {
    if (text == "fill") return ShortsFraming::Fill;
    if (text == "fit") return ShortsFraming::Fit;
    return std::nullopt;
}

// Any value other than Fit prints as "fill".
const char* to_string(ShortsFraming framing) { return framing == ShortsFraming::Fit ? "fit" : "fill"; }

// Escapes twice, first for an option value and then for the graph. For example, C:\a,b becomes
// C\:\\a,b, which then becomes C\\:\\\\a\,b.
std::string filter_escape(std::string_view value) {
    // The option's value: its separator ":" and the escaping characters.
    std::string option;
    for (char c : value) {
        if (c == '\\' || c == '\'' || c == ':') option += '\\';
        option += c;
    }
    // The graph's description: the escaping characters and "[],;".
    std::string graph;
    for (char c : option) {
        if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
        graph += c;
    }
    return graph;
}

// Fills lines greedily, up to kCaptionLineLength code points each and at most kCaptionLines lines;
// text that does not fit is replaced by an ellipsis.
std::vector<std::string> caption_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::vector<std::string> line;  // code points of the line being filled
    auto words = words_of(text);
    size_t w = 0;
    bool more = false;
    while (w < words.size()) {
        auto word = words[w];
        // Counts the space that separates this word from what is already on the line.
        size_t need = word.size() + (line.empty() ? 0 : 1);
        if (line.size() + need <= kCaptionLineLength) {
            if (!line.empty()) line.push_back(" ");
            line.insert(line.end(), word.begin(), word.end());
            ++w;
            continue;
        }
        // Only a word that cannot fit even on an empty line is cut; what is left of it stays in
        // `words[w]` for the next pass, because `word` is a copy.
        if (line.empty()) {
            // A word longer than a line is split.
            line.assign(word.begin(), word.begin() + kCaptionLineLength);
            words[w].erase(words[w].begin(), words[w].begin() + kCaptionLineLength);
        }
        // The line being filled would be the last one allowed, yet a word is still waiting, so the
        // loop stops and that line gets the ellipsis.
        if (lines.size() + 1 == kCaptionLines) {
            more = true;
            break;
        }
        lines.push_back(joined(line));
        line.clear();
    }
    if (!line.empty()) {
        if (more) {
            // The last line ends in an ellipsis that stays inside the line's length.
            if (line.size() + 1 > kCaptionLineLength) line.resize(kCaptionLineLength - 1);
            while (!line.empty() && line.back() == " ") line.pop_back();
            line.push_back("\xE2\x80\xA6");
        }
        lines.push_back(joined(line));
    }
    return lines;
}

std::string shorts_filter(const ShortsRequest& request, const std::string& font,
                          const std::vector<std::string>& caption_files) {
    const std::string W = std::to_string(kShortsWidth), H = std::to_string(kShortsHeight);
    std::string graph;
    if (request.framing == ShortsFraming::Fill) {
        // NaN or values outside [0,1] fall back to the centre; in `x=(iw-ow)*x`, 0 keeps the left
        // edge and 1 keeps the right edge.
        double x = std::isfinite(request.crop_x) && request.crop_x >= 0 && request.crop_x <= 1 ? request.crop_x : 0.5;
        graph = "[0:v:0]scale=" + W + ":" + H + ":force_original_aspect_ratio=increase:force_divisible_by=2,crop=" + W +
                ":" + H + ":x=(iw-ow)*" + format_number(x) + ":y=(ih-oh)/2,setsar=1";
    } else {
        // The background is blurred small and enlarged: the same look at a fraction of the work.
        graph = "[0:v:0]split=2[bg][fg];"
                "[bg]scale=270:480:force_original_aspect_ratio=increase,crop=270:480,boxblur=10:2,scale=" +
                W + ":" + H + ",setsar=1[blur];" + "[fg]scale=" + W + ":" + H +
                ":force_original_aspect_ratio=decrease:force_divisible_by=2,setsar=1[front];"
                "[blur][front]overlay=x=(W-w)/2:y=(H-h)/2";
    }
    // `shorts` refuses a caption when no font was found, so captions are only ever dropped here
    // when there is no caption.
    if (!caption_files.empty() && !font.empty()) {
        // The lines sit together in the middle of the top third.
        const int n = static_cast<int>(caption_files.size());
        // Centres the block of n lines in the top third; for example, two lines take 152 pixels,
        // so `top` is (third - 152) / 2.
        const int top = (kShortsHeight / 3 - n * kCaptionLineStep) / 2;
        for (int i = 0; i < n; ++i)
            graph += ",drawtext=fontfile=" + filter_escape(font) + ":textfile=" + filter_escape(caption_files[i]) +
                     ":expansion=none:fontsize=" + std::to_string(kCaptionSize) +
                     ":fontcolor=white:borderw=5:bordercolor=black@0.85:x=(w-text_w)/2:y=" +
                     std::to_string(top + i * kCaptionLineStep);
    }
    // Each drawtext was chained with a comma onto the last filter, and this pixel format gives the
    // "[v]" label that `shorts_command` maps.
    graph += ",format=yuv420p[v]";
    return graph;
}

ffmpeg::Command shorts_command(const ShortsRequest& request, const FfmpegInput& input, const std::string& output,
                               const std::string& ffmpeg_exe, const std::string& font,
                               const std::vector<std::string>& caption_files) {
    ffmpeg::Command command(ffmpeg_exe);
    command.hide_banner();
    command.arg("-nostdin");
    // "-ss" before "-i" with re-encoding is exact: FFmpeg decodes from the key frame before
    // and drops what lies before the start.
    command.args({"-ss", format_number(request.start)});
    // These are placed before "-i", so they apply to the input and not to the output.
    for (const auto& option : input.options) command.arg(option);
    command.args({"-i", input.argument, "-t", format_number(request.end - request.start)});
    // The "?" makes the audio map optional, so a source with no audio still encodes.
    command.args({"-filter_complex", shorts_filter(request, font, caption_files), "-map", "[v]", "-map", "0:a:0?"});
    command.args({"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-profile:v", "high", "-pix_fmt", "yuv420p",
                  "-c:a", "aac", "-b:a", "160k", "-ac", "2", "-ar", "48000", "-movflags", "+faststart"});
    // Writes key=value progress to stdout every half second for `ProgressLines`, and forces the
    // MP4 container whatever the file name is.
    command.args({"-progress", "pipe:1", "-stats_period", "0.5", "-f", "mp4"});
    // The staged file already exists, because `StagedFile::create` made it empty, so FFmpeg must
    // be allowed to overwrite it.
    command.overwrite();
    // The "file:" prefix keeps a path that contains a colon from being read as a protocol.
    command.arg("file:" + output);
    return command;
}

// Looks in a fonts folder beside the executable, then in share/zelvane/fonts next to its parent
// folder, then in the install data folder; it answers an empty string when none of these has the
// font.
std::string caption_font() {
    std::vector<fs::path> places;
    if (auto exe = platform::current_exe_path()) {
        places.push_back(exe->parent_path() / "fonts" / kFontName);
        places.push_back(exe->parent_path().parent_path() / "share" / "zelvane" / "fonts" / kFontName);
    }
    places.push_back(fs::path(kInstallDataDir) / "fonts" / kFontName);
    std::error_code ec;
    for (const auto& place : places)
        if (fs::is_regular_file(place, ec)) return place.string();
    return {};
}

void ExportCancel::cancel() {
    // Sets the flag before taking the lock, so an `attach` that comes later sees it and kills the
    // child.
    cancelled_.store(true);
    std::lock_guard lock(mutex_);
    if (child_) (void)child_->kill();
}

void ExportCancel::attach(ffmpeg::Child* child) {
    std::lock_guard lock(mutex_);
    child_ = child;
    // A cancel that came between starting the job and attaching it still kills the child here.
    if (cancelled_.load() && child_) (void)child_->kill();
}

void ExportCancel::release() {
    std::lock_guard lock(mutex_);
    // Called after the job has been drained, so a later cancel has no child left to kill.
    child_ = nullptr;
}

void ProgressLines::feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    // Handles only complete lines; the erase after the loop keeps an unfinished tail until the
    // next chunk arrives.
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending_.data() + start, end - start);
        if (line.starts_with("out_time_us=")) {
            char* stop = nullptr;
            // 12 is the length of "out_time_us="; for example, 1500000 becomes 1.5 seconds.
            std::string digits(line.substr(12));
            long long us = std::strtoll(digits.c_str(), &stop, 10);
            // "N/A" before the first frame; a negative time while the encoder is primed.
            if (stop != digits.c_str() && us >= 0) {
                last_ = static_cast<double>(us) / 1e6;
                on_time_(last_, false);
            }
        } else if (line == "progress=end") {
            // Reports the last time once more, marked as the end.
            on_time_(last_, true);
        }
    }
    pending_.erase(0, start);
}

Result<std::string> shorts(const ShortsRequest& request, EventSink& sink, const ShortsProgress& progress,
                           ExportCancel* cancel, const std::string& ffmpeg_exe, const std::string& font) {
    log(sink, "[shorts] input_path: " + request.input_path);
    log(sink, "[shorts] start: " + format_number(request.start) + "s");
    log(sink, "[shorts] end: " + format_number(request.end) + "s");
    log(sink, "[shorts] framing: " + std::string(to_string(request.framing)) +
                  (request.framing == ShortsFraming::Fill ? " at " + format_number(request.crop_x) : std::string()));
    log(sink, "[shorts] output_path: " + request.output_path);

    auto failed = [&](Error error) -> Result<std::string> {
        log(sink, "[shorts] " + error.message());
        return fail(std::move(error));
    };
    auto cancelled = [&]() -> Result<std::string> {
        return failed(Error("Export cancelled: " + request.output_path + " was not written"));
    };
    if (cancel && cancel->cancelled()) return cancelled();
    // The negated comparison also rejects a NaN bound.
    if (!(request.end > request.start))
        return failed(Error("Could not write " + request.output_path + ": the range " + format_number(request.start) +
                            "s to " + format_number(request.end) + "s is empty"));
    auto input = ffmpeg_input(request.input_path, InputKinds{.named_pipes = false, .web_urls = true});
    if (!input) return failed(input.error());
    // Web addresses skip the existence check and the same-file check.
    const bool local = !request.input_path.starts_with("http://") && !request.input_path.starts_with("https://");
    std::error_code ec;
    if (local && !fs::exists(request.input_path, ec)) return failed(Error("The input " + request.input_path + " does not exist"));
    if (auto folder = check_output_folder(request.output_path); !folder) return failed(folder.error());
    if (local)
        if (auto same = refuse_same_file(request.input_path, request.output_path); !same) return failed(same.error());

    auto lines = caption_lines(request.caption);
    if (!lines.empty() && font.empty())
        return failed(Error("Could not write " + request.output_path + ": the caption font " + kFontName +
                            " is not installed with the program"));
    // Lives until `shorts` returns, so the caption files outlast the FFmpeg run that reads them.
    CaptionFiles captions;
    auto caption_files = captions.write(lines);
    if (!caption_files) return failed(caption_files.error());

    auto staged = StagedFile::create(request.output_path);
    if (!staged) return failed(staged.error());
    auto job = start_ffmpeg_job(shorts_command(request, *input, staged->path(), ffmpeg_exe, font, *caption_files), sink);
    if (!job) return fail(job.error());
    if (cancel) cancel->attach(job->child.get());

    const double length = request.end - request.start;
    double reported = -1;
    // Reports at most once per percent, plus the end once; because `reported` starts at -1, the
    // first time always gets through.
    ProgressLines times([&](double seconds, bool end) {
        double fraction = end ? 1.0 : std::clamp(seconds / length, 0.0, 1.0);
        // A report per percent is plenty for a bar.
        if (progress && (fraction - reported >= 0.01 || (end && reported < 1))) {
            reported = fraction;
            progress(fraction);
        }
    });
    // Only stdout chunks carry the progress lines; other events are left to the job machinery.
    FfmpegOutcome outcome = drain_ffmpeg_job(*job, [&](const ffmpeg::Event& event) {
        if (const auto* chunk = std::get_if<ffmpeg::OutputChunk>(&event))
            times.feed(std::string_view(reinterpret_cast<const char*>(chunk->data.data()), chunk->data.size()));
    });
    // Released before the cancel check, so a cancel that arrives afterwards no longer touches this
    // child.
    if (cancel) cancel->release();
    if (cancel && cancel->cancelled()) return cancelled();

    // A start at or past the input's length is named as such rather than left as a short or empty
    // file.
    if (outcome.input_duration && request.start >= *outcome.input_duration)
        return failed(Error("Could not write " + request.output_path + ": the range " + format_number(request.start) +
                            "s to " + format_number(request.end) + "s lies past the end of " + request.input_path + " (" +
                            format_number(*outcome.input_duration) + "s)"));
    if (auto written = check_ffmpeg_write(*staged, outcome); !written) return failed(written.error());
    // Stays NaN when FFmpeg did not report the input length, so the read-back then checks
    // readability only.
    double expected = NAN;
    // Read back in decoding order, a video-only file ends on the last packet decoded, which
    // with B-frames shows a few frames before the last one (up to 0.2 s at 24 fps).
    if (outcome.input_duration) expected = std::min(request.end, *outcome.input_duration) - request.start - 0.2;
    if (auto whole = read_back(*staged, expected, ffmpeg_exe); !whole) return failed(whole.error());
    auto published = staged->publish(request.numbering);
    if (!published) return failed(published.error());

    // A different path means the wanted name was taken by the time of publishing, and the next
    // free number was used instead.
    if (*published != request.output_path)
        log(sink, "[shorts] " + request.output_path + " exists already, written as " + *published);
    log(sink, "[ui] Short saved to " + *published + " \xF0\x9F\x91\x8D");
    return *published;
}

}  // namespace zelvane::app
