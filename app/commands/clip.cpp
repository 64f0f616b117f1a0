/*
 * Cuts one time range out of an input with FFmpeg stream copy into a staged file, checks what was
 * written and publishes it under a free name. clip checks the output folder and creates a
 * StagedFile. cut_into builds the command, runs it through start_ffmpeg_job and drain_ffmpeg_job,
 * then checks the write and reads the file back. Only then does publish give the file its final
 * name. cut_into stops short of publishing, so a caller joining several parts keeps each staged
 * file.
 */
#include "app/commands/clip.hpp"

#include <cmath>
#include <filesystem>
#include <regex>

#include "app/terminal.hpp"
#include "core/numfmt.hpp"

namespace zelvane::app {

ffmpeg::Command clip_command(const ClipRequest& request, const std::string& ffmpeg_exe) {
    ffmpeg::Command command(ffmpeg_exe);
    command.hide_banner();
    // "-ss" before "-i" seeks the input, so stream copy starts at the keyframe there.
    command.args({"-hwaccel", "auto", "-ss", format_number(request.start), "-i", request.input_path, "-t",
                  format_number(request.end - request.start), "-c", "copy", "-avoid_negative_ts", "1", "-map", "0",
                  "-ignore_unknown"});
    command.overwrite();
    command.arg(request.output_path);
    return command;
}

Result<double> cut_into(const ClipRequest& request, const StagedFile& into, EventSink& sink, const std::string& ffmpeg_exe) {
    // A local input that is gone is named as such (a URL is FFmpeg's to reach).
    static const std::regex url("^[A-Za-z][A-Za-z0-9+.-]*://");
    const bool local = !std::regex_search(request.input_path, url);
    std::error_code ec;
    if (local && !std::filesystem::exists(request.input_path, ec))
        return fail("The input " + request.input_path + " does not exist");
    // The same-file check stats both paths, so it only applies to a local input.
    if (local)
        if (auto same = refuse_same_file(request.input_path, request.output_path); !same) return fail(same.error());

    ClipRequest staged = request;
    // The staged copy of the request sends FFmpeg's output to the staged path; `request` still
    // names the wanted file in messages.
    staged.output_path = into.path();
    auto job = start_ffmpeg_job(clip_command(staged, ffmpeg_exe), sink);
    if (!job) return fail(job.error());
    FfmpegOutcome outcome = drain_ffmpeg_job(*job);

    // Stream copy past the end still writes the input's last keyframe: that is no clip.
    if (outcome.input_duration && request.start >= *outcome.input_duration)
        return fail("Could not write " + request.output_path + ": the range " + format_number(request.start) + "s to " +
                    format_number(request.end) + "s lies past the end of " + request.input_path + " (" +
                    format_number(*outcome.input_duration) + "s)");
    if (auto written = check_ffmpeg_write(into, outcome); !written) return fail(written.error());
    double expected = NAN;
    // The length to expect is capped at the input's end: start 10 and end 30 on a 25 s input
    // expect 15 s. An unknown input length leaves NAN, and read_back then checks only that the
    // file reads.
    if (outcome.input_duration) expected = std::min(request.end, *outcome.input_duration) - request.start;
    return read_back(into, expected, ffmpeg_exe);
}

Result<std::string> clip(const ClipRequest& request, EventSink& sink, const std::string& ffmpeg_exe) {
    log(sink, "[clip] input_path: " + request.input_path);
    log(sink, "[clip] start: " + format_number(request.start) + "s");
    log(sink, "[clip] end: " + format_number(request.end) + "s");
    log(sink, "[clip] output_path: " + request.output_path);

    // Logs each failure with the "[clip] " prefix before returning it.
    auto failed = [&](Error error) -> Result<std::string> {
        log(sink, "[clip] " + error.message());
        return fail(std::move(error));
    };
    if (auto folder = check_output_folder(request.output_path); !folder) return failed(folder.error());
    auto staged = StagedFile::create(request.output_path);
    if (!staged) return failed(staged.error());
    if (auto cut = cut_into(request, *staged, sink, ffmpeg_exe); !cut) {
        // FFmpeg that could not be started is the caller's to report; it logs nothing of ours.
        if (cut.error().message().starts_with("could not start FFmpeg")) return fail(cut.error());
        return failed(cut.error());
    }
    // The numbering rule picks the next name when the wanted one is taken; see candidate_name.
    auto published = staged->publish(request.numbering);
    if (!published) return failed(published.error());

    // A differing published name means the wanted name was already taken.
    if (*published != request.output_path)
        log(sink, "[clip] " + request.output_path + " exists already, written as " + *published);
    log(sink, "[ui] Clip saved to " + *published + " \xF0\x9F\x91\x8D");
    return *published;
}

}  // namespace zelvane::app
