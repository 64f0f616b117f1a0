// Benchmark of the native screen capture: runs the real capture (FFmpeg x11grab, H.264
// ultrafast, one-second segments, the replay ring) on $DISPLAY for a while and prints,
// every ten seconds and at the end, FFmpeg's CPU share, frames encoded against frames
// due, the resident memory of FFmpeg and of this process, and the ring's size.
// Usage: zelvane_capture_bench SECONDS FPS WINDOW FFMPEG   (see bench/capture_bench.py)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/capture/capture.hpp"

namespace {

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields are counted from after the last ')', because the command name may hold spaces and
    // parentheses. The token after ") " is field 3, the state, so utime and stime are fields 14
    // and 15, in clock ticks.
    auto close = text.rfind(')');
    // A process that is gone or unreadable gives 0 seconds.
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    // Ticks over ticks per second: 250 ticks at 100 per second is 2.5 s.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

long folder_kib(const std::string& dir) {
    long total = 0;
    std::error_code ec;
    // Only files directly in the folder count, each rounded down to whole KiB; errors skip
    // quietly.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) total += static_cast<long>(e.file_size(ec) / 1024);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SECONDS FPS WINDOW FFMPEG\n", argv[0]);
        return 2;
    }
    // atoi and atof give 0 for text that is not a number; no range check follows.
    const int seconds = std::atoi(argv[1]);
    zelvane::app::capture::CaptureOptions options;
    options.fps = std::atoi(argv[2]);
    options.window_seconds = std::atof(argv[3]);
    options.ffmpeg_exe = argv[4];
    // Every event the capture reports is printed to stderr with its JSON payload.
    zelvane::app::capture::ScreenCapture capture([](const std::string& e, const nlohmann::json& p) {
        std::fprintf(stderr, "event %s %s\n", e.c_str(), p.dump().c_str());
    });
    auto started = capture.start(options);
    if (!started) {
        std::fprintf(stderr, "capture did not start: %s\n", started.error().message().c_str());
        return 1;
    }
    const pid_t pid = started->pid;
    const auto t0 = std::chrono::steady_clock::now();
    // Baselines for CPU time and frames, so the summary counts only this run.
    const double cpu0 = cpu_seconds(pid);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int64_t frames0 = started->frames;
    double last_cpu = cpu0;
    auto last_t = t0;
    // rss_first is the first reading at or after 10 s, which leaves FFmpeg's start-up out.
    long rss_first = 0, rss_max = 0, rss_last = 0;
    size_t most_segments = 0;
    std::printf("%6s %10s %10s %8s %8s %9s %10s %10s %9s %10s\n", "t(s)", "cpu%core", "cpu%all", "frames", "dropped",
                "footage", "ffmpegRSS", "selfRSS", "segments", "ringKiB");
    for (int t = 1; t <= seconds; ++t) {
        // Sleeping until t0 plus t keeps the ticks from drifting when a reading is slow.
        std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
        auto s = capture.status();
        if (!s.running) {
            std::fprintf(stderr, "capture ended: %s\n", s.error.c_str());
            return 1;
        }
        const long rss = rss_kib(pid);
        if (!rss_first && t >= 10) rss_first = rss;
        rss_max = std::max(rss_max, rss);
        rss_last = rss;
        most_segments = std::max(most_segments, s.segments);
        // A row every tenth second, plus one for the last second.
        if (t % 10 == 0 || t == seconds) {
            auto now = std::chrono::steady_clock::now();
            const double cpu = cpu_seconds(pid);
            const double wall = std::chrono::duration<double>(now - last_t).count();
            // Share of one core since the last row: 3 CPU seconds over 10 s of wall time is 30 %,
            // and dividing by the core count gives the machine's share.
            const double share = 100 * (cpu - last_cpu) / wall;
            std::printf("%6d %10.1f %10.1f %8lld %8lld %8.0fs %9ldK %9ldK %9zu %10ld\n", t, share, share / cores,
                        static_cast<long long>(s.frames), static_cast<long long>(s.dropped), s.captured_until, rss,
                        rss_kib(::getpid()), s.segments, folder_kib(s.dir));
            std::fflush(stdout);
            last_cpu = cpu;
            last_t = now;
        }
    }
    auto s = capture.status();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Frames due at the requested rate over the whole run: 60 s at 30 fps is 1800.
    const double due = wall * options.fps;
    const double encoded = static_cast<double>(s.frames - frames0);
    std::printf("\nsummary over %.0f s at %d fps (%ld cores):\n", wall, options.fps, cores);
    std::printf("  FFmpeg CPU: %.1f %% of one core (%.1f %% of the machine)\n", 100 * (cpu_seconds(pid) - cpu0) / wall,
                100 * (cpu_seconds(pid) - cpu0) / wall / cores);
    std::printf("  frames encoded %.0f of %.0f due: %.1f missing per minute; FFmpeg's own drop count %lld\n", encoded,
                due, std::max(0.0, due - encoded) * 60 / wall, static_cast<long long>(s.dropped));
    // The encoder's lag is the wall time minus the footage time on disk: 60 s against 58.5 s of
    // footage is 1.5 s.
    std::printf("  footage on disk: %.0f s after %.0f s (the encoder's lag behind real time: %.1f s)\n",
                s.captured_until, wall, wall - s.captured_until);
    std::printf("  FFmpeg RSS: %ld KiB at 10 s, %ld KiB at the end, %ld KiB peak\n", rss_first, rss_last, rss_max);
    std::printf("  ring: at most %zu segments for a %.0f s window; %ld KiB on disk at the end\n", most_segments,
                options.window_seconds, folder_kib(s.dir));
    // A clip of the whole window is cut from the ring; only a successful clip is printed.
    auto clip = capture.clip_last(options.window_seconds);
    if (clip) std::printf("  clip of the last %.0f s: %.2f s of footage\n", options.window_seconds, clip->duration);
    capture.stop();
    return 0;
}
