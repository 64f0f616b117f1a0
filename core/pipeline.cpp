#include "core/pipeline.hpp"

#include "core/console.hpp"
#include "core/numfmt.hpp"

#include <cstdio>
#include <string_view>
#include <system_error>
#include <variant>

namespace zelvane {

namespace {

// Builds a Frame that takes over the event's pixel bytes, or nothing when they are fewer
// than width * 3 * height (or that product does not fit in a size).
std::optional<Frame> frame_from(ffmpeg::OutputFrame& out) {
    std::size_t row = 0;
    std::size_t needed = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(out.width), std::size_t{3}, &row) ||
        __builtin_mul_overflow(row, static_cast<std::size_t>(out.height), &needed) || needed > out.data.size())
        return std::nullopt;
    return Frame{
        .image = {.width = out.width,
                  .height = out.height,
                  .pixels = std::make_shared<const std::vector<uint8_t>>(std::move(out.data))},
        .frame_num = out.frame_num,
        .timestamp = static_cast<double>(out.timestamp),
    };
}

}  // namespace

DetectionPipeline& DetectionPipeline::set_ffmpeg_exe(std::string path) {
    ffmpeg_exe = std::move(path);
    return *this;
}

DetectionPipeline& DetectionPipeline::set_input(std::string path_or_url) {
    input = std::move(path_or_url);
    return *this;
}

DetectionPipeline& DetectionPipeline::set_input_reading(std::vector<std::string> options, std::string argument) {
    input_options = std::move(options);
    input_argument = std::move(argument);
    return *this;
}

DetectionPipeline& DetectionPipeline::add_triggers(const std::vector<TriggerHandle>& more) {
    triggers.insert(triggers.end(), more.begin(), more.end());
    return *this;
}

DetectionPipeline& DetectionPipeline::on_complete(std::function<void()> callback) {
    completion_callback = std::make_shared<const std::function<void()>>(std::move(callback));
    return *this;
}

DetectionPipeline& DetectionPipeline::on_ffmpeg_event(std::function<void(const ffmpeg::Event&)> callback) {
    event_callback = std::make_shared<const std::function<void(const ffmpeg::Event&)>>(std::move(callback));
    return *this;
}

DetectionPipeline& DetectionPipeline::set_fast_scan(bool on) {
    fast_scan = on;
    return *this;
}

DetectionPipeline& DetectionPipeline::set_fps(double rate) {
    fps = rate;
    return *this;
}

DetectionPipeline& DetectionPipeline::set_stall_limit(std::chrono::milliseconds limit) {
    stall_limit = limit;
    return *this;
}

std::string DetectionPipeline::stall_message(const std::string& input, std::chrono::milliseconds limit) {
    return "No progress reading " + input + " for " + format_number(static_cast<double>(limit.count()) / 1000) +
           " s: the input stalled and FFmpeg was stopped";
}

ffmpeg::Command DetectionPipeline::ffmpeg_command() const {
    // The runner's command starts with "-loglevel level+info".
    ffmpeg::Command cmd(ffmpeg_exe);
    cmd.args({"-hwaccel", "auto"});
    // Decoder options: they apply to the input that follows.
    // "nokey" keeps the loop filter on intra pictures, so an intra-only input decodes
    // exactly as without the fast scan. VP9 and AV1 decoders ignore both options.
    if (fast_scan) cmd.args({"-skip_frame", "bidir", "-skip_loop_filter", "nokey"});
    if (input_format) cmd.args({"-f", *input_format});
    for (const auto& option : input_options) cmd.arg(option);
    cmd.args({"-i", input_argument.value_or(input), "-filter:v", "fps=" + format_number(fps), "-vsync", "drop", "-an", "-y", "-f",
              "rawvideo", "-pix_fmt", "rgb24", "-"});
    return cmd;
}

Result<std::pair<std::thread, ffmpeg::Stdin>> DetectionPipeline::run_async() && {
    // Owned here from the start so that every early return releases it.
    DetectionPipeline self = std::move(*this);

    auto child = self.ffmpeg_command().spawn();
    if (!child) return fail(Error::from_error_code(child.error()));

    std::optional<ffmpeg::Stdin> stdin_handle = child->take_stdin();
    if (!stdin_handle) return fail("Failed to get stdin");

    auto events = child->events();
    if (!events) {
        stdin_handle->close();
        return fail(Error::from_std("FfmpegError", events.error()));
    }

    try {
        std::thread worker([pipeline = std::move(self), stream = std::move(*events)]() mutable {
            DetectionPipeline owned = std::move(pipeline);
            {
                ffmpeg::EventStream drained = std::move(stream);
                const auto limit = owned.stall_limit;
                bool killed = false;
                // FFmpeg's last lines on standard error may still be on their way when its
                // output ends: the end is handled after them, so no event of the job
                // follows its completion.
                std::optional<ffmpeg::Event> end;
                for (;;) {
                    bool stalled = false;
                    std::optional<ffmpeg::Event> event =
                        limit.count() > 0 && !killed ? drained.next(limit, stalled) : drained.next();
                    if (stalled) {
                        // FFmpeg has said nothing for the whole limit although nothing here
                        // held it up (the queue was empty): its input has stalled.
                        (void)owned.handle_triggers(
                            ffmpeg::ErrorEvent{stall_message(owned.input, limit), ffmpeg::ErrorCause::Stalled});
                        (void)drained.kill();
                        killed = true;
                        continue;
                    }
                    if (!event) break;
                    if (std::holds_alternative<ffmpeg::Done>(*event)) {
                        end = std::move(event);
                        continue;
                    }
                    // A bad frame or a failing trigger never ends the run.
                    (void)owned.handle_triggers(std::move(*event));
                }
                if (end) (void)owned.handle_triggers(std::move(*end));
            }
            // The stream is gone (child reaped); the triggers and callbacks go next.
        });
        return std::pair{std::move(worker), std::move(*stdin_handle)};
    } catch (const std::system_error& e) {
        // No thread could be started; the stream (and with it FFmpeg) is released.
        return fail(Error::from_error_code(e.code()));
    }
}

Result<void> DetectionPipeline::handle_triggers(ffmpeg::Event event) {
    const bool is_pixels =
        std::holds_alternative<ffmpeg::OutputFrame>(event) || std::holds_alternative<ffmpeg::OutputChunk>(event);
    if (event_callback && !is_pixels) (*event_callback)(event);

    if (auto* line = std::get_if<ffmpeg::LogLine>(&event);
        line && (line->level == ffmpeg::LogLevel::Error || line->level == ffmpeg::LogLevel::Fatal)) {
        print_error_line("[ffmpeg] " + line->text);
        return {};
    }
    if (auto* err = std::get_if<ffmpeg::ErrorEvent>(&event)) {
        print_error_line("[ffmpeg] " + err->text);
        return {};
    }
    if (auto* out = std::get_if<ffmpeg::OutputFrame>(&event)) {
        std::optional<Frame> frame = frame_from(*out);
        if (!frame) return fail("Failed to get image from frame");
        for (const TriggerHandle& trigger : triggers) {
            // The first failure ends this frame; its own error is not passed on.
            if (!trigger->on_frame(*frame))
                return fail("One or more triggers failed to run on frame " + std::to_string(frame->frame_num));
        }
        return {};
    }
    if (std::holds_alternative<ffmpeg::Done>(event)) {
        if (completion_callback) (*completion_callback)();
        return {};
    }
    if (debug) print_line("[ffmpeg] " + ffmpeg::debug_string(event));
    return {};
}

Result<void> stop_ffmpeg(ffmpeg::Stdin& stdin_handle) {
    if (auto written = stdin_handle.write_all("q\n"); !written) return fail(Error::from_error_code(written.error()));
    return {};
}

}  // namespace zelvane
