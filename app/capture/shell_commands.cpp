/*
 * Registers the screen capture's shell commands and keeps the program's single ScreenCapture and
 * its live detection for them. install_capture_commands stores the event sink, builds the capture
 * (whose callback forwards events to that sink) and adds one handler per command. Handlers that
 * pick a source, stop, attach detection or cut clips check their arguments at once and queue the
 * rest with shell.submit. LiveHolder's mutex keeps capture_stop, capture_detect_start,
 * capture_detect_stop and shutdown_capture apart, so a detection is ended and joined before
 * another replaces it.
 */
#include "app/capture/shell_commands.hpp"

#include <mutex>

#include "app/capture/capture.hpp"
#include "app/capture/live_detection.hpp"
#include "app/config.hpp"
#include "app/capture/portal_source.hpp"
#include "app/capture/portal_state.hpp"
#include "app/ffmpeg.hpp"
#include "app/jobs.hpp"
#include "platform/shell/args.hpp"

namespace zelvane::app::capture {

using platform::shell::ArgReader;
using platform::shell::Call;
using platform::shell::Shell;

namespace {

// The slot the capture's callback reads the sink from; while it is empty, events go nowhere.
std::shared_ptr<EventSink>& the_sink() {
    static std::shared_ptr<EventSink> sink;
    return sink;
}

// Lives until shutdown_capture() stops it; never destroyed (the program ends with _Exit).
ScreenCapture& capture_with_events() {
    // The callback copies the current sink out of the_sink() at each event instead of capturing
    // one, so whichever sink is stored when the event fires receives it.
    static ScreenCapture* capture = new ScreenCapture([](const std::string& event, const nlohmann::json& payload) {
        if (auto sink = the_sink()) sink->emit(event, payload);
    });
    return *capture;
}

// The live detection of the running capture, if any. Its calls run on the shell's
// workers; the mutex makes a start, a stop and a replacement one at a time.
struct LiveHolder {
    std::mutex m;
    std::shared_ptr<LiveDetection> detection;

    // Ends the held detection (if it has not ended by itself) and waits for its threads.
    void end_locked(const std::string& reason, const std::string& message) {
        // std::exchange empties the slot before ending, so a second call, or one with nothing
        // held, returns at once.
        auto d = std::exchange(detection, nullptr);
        if (!d) return;
        d->end(reason, message);
        d->join();
    }
};

// Heap-allocated like the capture, so the mutex and the held detection outlive static teardown.
LiveHolder& live_holder() {
    static LiveHolder* holder = new LiveHolder;
    return *holder;
}

// The shape capture_clip resolves with: the clip's path, start, end and duration as ClipFile
// carries them.
nlohmann::json clip_json(const ClipFile& c) {
    return {{"path", c.path}, {"start", c.start}, {"end", c.end}, {"duration", c.duration}};
}

}  // namespace

void install_capture_commands(Shell& shell, std::shared_ptr<EventSink> sink) {
    // The sink is stored before the capture is first built, so the capture's first event already
    // finds it.
    the_sink() = std::move(sink);
    auto& capture = capture_with_events();

    shell.add_command("capture_start", [&shell, &capture](Call call) {
        ArgReader args(call.args(), call.name());
        auto fps = args.optional<double>("fps");
        auto window = args.optional<double>("windowSeconds");
        auto sample = args.optional<double>("sampleFps");
        // "auto": X11 where there is X11, else the desktop portal; "portal": the portal
        // whenever one offers screen sharing. "share": "monitor" or "window" (portal only).
        auto source = args.optional<std::string>("source");
        auto share = args.optional<std::string>("share");
        // Every argument is read before this check, so one rejection covers all of them; nothing
        // is queued for a bad call.
        if (auto bad = args.error()) return call.reject(*bad);
        if (source && *source != "auto" && *source != "portal")
            return call.reject("command capture_start: \"source\" is \"auto\" or \"portal\"");
        if (share && *share != "monitor" && *share != "window")
            return call.reject("command capture_start: \"share\" is \"monitor\" or \"window\"");
        // An absent "source" counts as "auto"; values other than these two were rejected above.
        const auto preference = source.value_or("auto") == "portal" ? SourcePreference::Portal : SourcePreference::Auto;
        const bool share_window = share.value_or("monitor") == "window";
        CaptureOptions options;
        // The live detection's frames a second (the "samplesPerSecond" setting).
        options.sample_fps = std::clamp(sample.value_or(2.0), 0.1, 30.0);
        // Clamped, then truncated: 29.97 gives 29 and 500 gives 240.
        options.fps = static_cast<int>(std::clamp(fps.value_or(30.0), 1.0, 240.0));
        // 0.5 gives 1 and two hours gives 3600 seconds.
        options.window_seconds = std::clamp(window.value_or(15.0), 1.0, 3600.0);
        options.ffmpeg_exe = get_ffmpeg_exe();
        shell.submit([&capture, call = std::move(call), options, preference, share_window]() mutable {
            std::string display;
            if (const char* d = std::getenv("DISPLAY")) display = d;
            const char* wayland = std::getenv("WAYLAND_DISPLAY");
            // The portal is asked about only when it was chosen or WAYLAND_DISPLAY is set and
            // non-empty; && then skips portal_offers_screencast() otherwise.
            const bool ask_portal = preference == SourcePreference::Portal || (wayland && *wayland);
            auto kind = choose_source(preference, display, wayland, ask_portal && portal_offers_screencast());
            // No usable source rejects with choose_source's message; nothing has started yet.
            if (!kind) return call.reject(kind.error().message());
            std::unique_ptr<FrameSource> frames;
            if (*kind == SourceKind::Portal) {
                PortalOptions portal;
                portal.window = share_window;
                portal.token_path = restore_token_path();
                frames = make_portal_source(std::move(portal));
            } else {
                frames = std::make_unique<X11FrameSource>(display);
            }
            // The frame source is handed over to the capture; a failed start rejects with its
            // message.
            auto started = capture.start(options, std::move(frames));
            if (!started) return call.reject(started.error().message());
            call.resolve(nlohmann::json(*started));
        });
    });
    shell.add_command("capture_stop", [&shell, &capture](Call call) {
        shell.submit([&capture, call = std::move(call)]() mutable {
            auto& live = live_holder();
            std::lock_guard lock(live.m);
            // The capture tells the detection it stopped; its threads are waited for here.
            capture.stop();
            live.end_locked("stopped", "Live detection stopped: the screen capture was stopped.");
            call.resolve(nullptr);
        });
    });
    // The sink is copied at registration and later handed to every detection this command starts.
    shell.add_command("capture_detect_start", [&shell, &capture, sink = the_sink()](Call call) {
        ArgReader args(call.args(), call.name());
        auto document = args.get<nlohmann::json>("config");
        if (auto bad = args.error()) return call.reject(*bad);
        // The configuration is decoded on the calling thread, so a bad one is rejected before
        // anything is queued.
        auto config = decode_config(document);
        if (!config) return call.reject(config.error().message());
        shell.submit([&capture, sink, call = std::move(call), config = std::move(*config)]() mutable {
            auto& live = live_holder();
            std::lock_guard lock(live.m);
            // The previous detection is ended and joined first, even when the new one then fails,
            // so a failed replacement leaves none.
            live.end_locked("replaced", "Live detection stopped: another configuration took over.");
            const auto status = capture.status();
            if (!status.running) return call.reject("The screen capture is not running");
            // The detection samples at the running capture's own sample_fps.
            auto detection = LiveDetection::start(config, sink, JobEnvironment::defaults(), status.sample_fps);
            if (!detection) return call.reject(detection.error().message());
            auto attached = capture.attach(*detection);
            // The holder never took this detection, so it is ended and joined here before the
            // rejection.
            if (!attached) {
                (*detection)->end("failed", "Live detection stopped: " + attached.error().message() + ".");
                (*detection)->join();
                return call.reject(attached.error().message());
            }
            // Stored only after attach succeeded, so the holder never holds an unattached
            // detection.
            live.detection = std::move(*detection);
            call.resolve(nullptr);
        });
    });
    shell.add_command("capture_detect_stop", [&shell, &capture](Call call) {
        shell.submit([&capture, call = std::move(call)]() mutable {
            auto& live = live_holder();
            std::lock_guard lock(live.m);
            // Detaches only when the capture reports detecting; the attach result is ignored.
            if (capture.status().detecting) (void)capture.attach(nullptr);
            live.end_locked("stopped", "Live detection stopped.");
            call.resolve(nullptr);
        });
    });
    // Runs on the handler's thread, unqueued, and answers the status as JSON.
    shell.add_command("capture_status", [&capture](Call call) { call.resolve(nlohmann::json(capture.status())); });
    shell.add_command("capture_set_window", [&capture](Call call) {
        ArgReader args(call.args(), call.name());
        auto seconds = args.get<double>("seconds");
        if (auto bad = args.error()) return call.reject(*bad);
        // Clamped like windowSeconds at capture_start: 0.5 becomes 1, 7200 becomes 3600.
        capture.set_window(std::clamp(seconds, 1.0, 3600.0));
        call.resolve(nullptr);
    });
    shell.add_command("capture_clip", [&shell, &capture](Call call) {
        ArgReader args(call.args(), call.name());
        auto seconds = args.optional<double>("seconds");
        auto start = args.optional<double>("start");
        auto end = args.optional<double>("end");
        auto wait = args.optional<double>("wait");
        if (auto bad = args.error()) return call.reject(*bad);
        if (!seconds && !(start && end))
            return call.reject("command capture_clip: give \"seconds\", or \"start\" and \"end\"");
        shell.submit([&capture, call = std::move(call), seconds, start, end, wait = wait.value_or(0.0)]() mutable {
            // "seconds" wins: with seconds 10, start 2 and end 5, clip_last(10) runs and the range
            // is ignored; "wait" applies only to clip_range and defaults to 0.
            auto clip = seconds ? capture.clip_last(*seconds) : capture.clip_range(*start, *end, wait);
            if (!clip) return call.reject(clip.error().message());
            call.resolve(clip_json(*clip));
        });
    });
    shell.add_command("capture_release_clip", [&capture](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.path("path");
        if (auto bad = args.error()) return call.reject(*bad);
        // Release and the recording commands run on the handler's thread, without shell.submit.
        auto released = capture.release_clip(path);
        if (!released) return call.reject(released.error().message());
        call.resolve(nullptr);
    });
    shell.add_command("capture_record_start", [&capture](Call call) {
        ArgReader args(call.args(), call.name());
        auto path = args.path("path");
        if (auto bad = args.error()) return call.reject(*bad);
        auto started = capture.start_recording(path);
        if (!started) return call.reject(started.error().message());
        call.resolve(nullptr);
    });
    shell.add_command("capture_record_stop", [&capture](Call call) {
        auto stopped = capture.stop_recording();
        if (!stopped) return call.reject(stopped.error().message());
        call.resolve(*stopped);
    });
}

void shutdown_capture() {
    auto& live = live_holder();
    std::lock_guard lock(live.m);
    // The same order as capture_stop: the capture stops first, then the detection is ended and
    // joined, all under the holder's lock.
    capture_with_events().stop();
    live.end_locked("stopped", "Live detection stopped: the program is ending.");
}

}  // namespace zelvane::app::capture
