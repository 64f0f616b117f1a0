/*
 * Joins the parts named in an FFmpeg concat script into one staged file and publishes it, by the
 * same steps as clip. listed_parts reads scripts of the one-line-per-part form, so concat can
 * refuse a part that is the output itself and can sum the parts' lengths into the length the
 * joined file must read back. A script in any other form skips both checks, and the result's
 * length goes unchecked.
 */
#include "app/commands/concat.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include "app/terminal.hpp"

namespace zelvane::app {

ffmpeg::Command concat_command(const ConcatRequest& request, const std::string& ffmpeg_exe) {
    ffmpeg::Command command(ffmpeg_exe);
    command.hide_banner();
    // "-safe 0" lets the list name absolute paths.
    command.args({"-hwaccel", "auto", "-safe", "0", "-f", "concat", "-i", request.files_list_path, "-c", "copy", "-map",
                  "0", "-ignore_unknown"});
    command.overwrite();
    command.arg(request.output_path);
    return command;
}

std::vector<std::string> listed_parts(const std::string& script) {
    std::vector<std::string> parts;
    std::istringstream lines(script);
    std::string line;
    while (std::getline(lines, line)) {
        // Any line that is not file '...' makes the whole script foreign and returns an empty
        // list; an empty line does so too, and the size check refuses the six characters "file '"
        // with nothing after.
        if (!line.starts_with("file '") || !line.ends_with("'") || line.size() < 7) return {};
        // A quote inside is written quote, backslash-quote, quote.
        std::string path;
        std::string body = line.substr(6, line.size() - 7);
        for (size_t at = 0; at < body.size(); ++at) {
            // The sequence quote, backslash, quote, quote stands for one quote: a body of a'\''b
            // yields a'b, while a lone quote anywhere else makes the script foreign.
            if (body.compare(at, 4, "'\\''") == 0) {
                path += '\'';
                at += 3;
            } else if (body[at] == '\'') {
                return {};
            } else {
                path += body[at];
            }
        }
        parts.push_back(path);
    }
    return parts;
}

Result<std::string> concat(const ConcatRequest& request, EventSink& sink, const std::string& ffmpeg_exe) {
    log(sink, "[concat] files_list_path: " + request.files_list_path);
    log(sink, "[concat] output_path: " + request.output_path);

    auto failed = [&](Error error) -> Result<std::string> {
        log(sink, "[concat] " + error.message());
        return fail(std::move(error));
    };
    if (auto folder = check_output_folder(request.output_path); !folder) return failed(folder.error());
    // An unreadable list yields an empty script, so the checks below are skipped and the FFmpeg
    // run meets the failure.
    std::ifstream in(request.files_list_path, std::ios::binary);
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The joined file must hold every part: their lengths together, when the list is ours.
    double expected = NAN;
    if (auto parts = listed_parts(script); !parts.empty()) {
        expected = 0;
        for (const auto& part : parts) {
            // Every part is checked against the output before anything is staged.
            if (auto same = refuse_same_file(part, request.output_path); !same) return failed(same.error());
            auto length = content_duration(part, ffmpeg_exe);
            // Parts of 4.0 s and 6.5 s expect 10.5 s; one part whose length cannot be read sets
            // NAN and drops the length check.
            expected = length ? expected + *length : NAN;
            if (std::isnan(expected)) break;  // FFmpeg names the unreadable part itself
        }
    }

    auto staged = StagedFile::create(request.output_path);
    if (!staged) return failed(staged.error());
    ConcatRequest into = request;
    into.output_path = staged->path();
    auto job = start_ffmpeg_job(concat_command(into, ffmpeg_exe), sink);
    // Like clip, a failure to start FFmpeg returns without the "[concat] " log line.
    if (!job) return fail(job.error());
    FfmpegOutcome outcome = drain_ffmpeg_job(*job);
    if (auto written = check_ffmpeg_write(*staged, outcome); !written) return failed(written.error());
    // The joined file must read back and hold the summed length, within read_back's slack.
    if (auto whole = read_back(*staged, expected, ffmpeg_exe); !whole) return failed(whole.error());
    auto published = staged->publish(request.numbering);
    if (!published) return failed(published.error());

    if (*published != request.output_path)
        log(sink, "[concat] " + request.output_path + " exists already, written as " + *published);
    log(sink, "[ui] Clips concatenated to " + *published + " \xF0\x9F\x91\x8D");
    return *published;
}

}  // namespace zelvane::app
