// An opt-in measurement of the GTK main loop's responsiveness, for benchmarks: while it
// lives, a high-priority timeout ticks every few milliseconds on the main thread and
// records the gaps between its ticks. A gap much longer than the interval is a stall:
// something held the main thread. Off unless ZELVANE_MAINLOOP_PROBE names a file.
#pragma once

#include <glib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zelvane::platform::shell {

// The figures of one measuring period (from the start, or from the last report).
struct MainloopFigures {
    struct Gap {
        double at_s = 0;  // when the gap ended, seconds into the period
        double ms = 0;
        double cpu_ms = 0;    // the main thread's own CPU time within the gap: near `ms` when it was busy
        double queue_ms = 0;  // its time ready to run but waiting for a CPU (a busy machine)
    };
    double seconds = 0;  // the period's length
    uint64_t ticks = 0;
    double longest_gap_ms = 0;
    uint64_t over_16ms = 0;
    uint64_t over_50ms = 0;
    uint64_t over_100ms = 0;
    std::array<Gap, 5> longest{};  // the five longest gaps, longest first (unused: 0 ms)

    // Counts one gap between two ticks.
    void add_gap(double at_s, double ms, double cpu_ms = 0, double queue_ms = 0);
    std::string json_text(int seq, int interval_ms) const;
};

class MainloopProbe {
public:
    // The probe ZELVANE_MAINLOOP_PROBE asks for, started on the calling (main) thread, or
    // none. The variable holds the file FILE the figures are written to. Creating
    // FILE.request asks for a report: the probe looks for it every 100 ms, deletes it,
    // writes the figures measured so far and starts a new period. It writes once more when
    // it goes. (No signal: JavaScriptCore suspends threads for its collector with SIGUSR1,
    // and a handler of ours there deadlocks the main thread at the next collection.)
    static std::unique_ptr<MainloopProbe> from_environment();

    MainloopProbe(std::filesystem::path file, int interval_ms);
    ~MainloopProbe();
    MainloopProbe(const MainloopProbe&) = delete;
    MainloopProbe& operator=(const MainloopProbe&) = delete;

    // Writes the current period's figures (replacing the file as a whole) and starts a new period.
    void report();

private:
    static gboolean on_tick(gpointer data);

    std::filesystem::path file_;
    int interval_ms_;
    int seq_ = 0;
    unsigned ticks_since_look_ = 0;
    int64_t period_start_us_ = 0;
    int64_t last_tick_us_ = 0;
    int64_t last_cpu_us_ = 0;
    int64_t last_queue_us_ = 0;
    int schedstat_fd_ = -1;  // the main thread's /proc schedstat (its time waiting for a CPU)
    int64_t queue_us() const;
    MainloopFigures figures_;
    guint tick_source_ = 0;
    std::filesystem::path request_;
};

}  // namespace zelvane::platform::shell
