// The main-loop probe (see mainloop_probe.hpp). Everything here runs on the GTK main thread.
#include "platform/shell/mainloop_probe.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace zelvane::platform::shell {

namespace {

// The calling thread's CPU time in microseconds; the leftover nanoseconds are truncated, so 1999
// ns counts as 1 µs.
int64_t thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// Updates the counters, then keeps `longest` sorted longest first by replacing its last, shortest
// slot only when the new gap beats it and re-sorting all five. With gaps of 40, 30, 20, 10 and 0
// ms, a 25 ms gap replaces the 0 and the sort gives 40, 30, 25, 20, 10; a 5 ms gap then returns
// early. The thresholds are strict, so a gap of exactly 16 ms is not counted as over 16.
void MainloopFigures::add_gap(double at_s, double ms, double cpu_ms, double queue_ms) {
    ++ticks;
    longest_gap_ms = std::max(longest_gap_ms, ms);
    if (ms > 16) ++over_16ms;
    if (ms > 50) ++over_50ms;
    if (ms > 100) ++over_100ms;
    if (ms <= longest.back().ms) return;
    longest.back() = Gap{at_s, ms, cpu_ms, queue_ms};
    std::sort(longest.begin(), longest.end(), [](const Gap& a, const Gap& b) { return a.ms > b.ms; });
}

std::string MainloopFigures::json_text(int seq, int interval_ms) const {
    nlohmann::json gaps = nlohmann::json::array();
    // Slots still at 0 ms are unused and left out, so a short period can list fewer than five
    // gaps.
    for (const Gap& g : longest)
        if (g.ms > 0) gaps.push_back({{"atS", g.at_s}, {"ms", g.ms}, {"cpuMs", g.cpu_ms}, {"queueMs", g.queue_ms}});
    return nlohmann::json{{"seq", seq},
                          {"intervalMs", interval_ms},
                          {"seconds", seconds},
                          {"ticks", ticks},
                          {"longestGapMs", longest_gap_ms},
                          {"gapsOver16ms", over_16ms},
                          {"gapsOver50ms", over_50ms},
                          {"gapsOver100ms", over_100ms},
                          {"longestGaps", gaps}}
        .dump();
}

std::unique_ptr<MainloopProbe> MainloopProbe::from_environment() {
    const char* file = std::getenv("ZELVANE_MAINLOOP_PROBE");
    // An empty value counts as unset; the interval is fixed at 5 ms.
    if (!file || !*file) return nullptr;
    return std::make_unique<MainloopProbe>(file, 5);
}

MainloopProbe::MainloopProbe(std::filesystem::path file, int interval_ms)
    : file_(std::move(file)), interval_ms_(interval_ms) {
    period_start_us_ = last_tick_us_ = g_get_monotonic_time();
    last_cpu_us_ = thread_cpu_us();
    // If the file cannot be opened, schedstat_fd_ stays negative and queue_us answers 0, so queue
    // figures read 0 rather than failing.
    schedstat_fd_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    last_queue_us_ = queue_us();
    // Above every ordinary source (events, redraws, dispatched tasks): a late tick means
    // the thread was busy, not that other sources went first.
    tick_source_ = g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(interval_ms_), on_tick, this, nullptr);
    // The request file is FILE with ".request" appended: bench.json becomes bench.json.request.
    request_ = file_;
    request_ += ".request";
}

MainloopProbe::~MainloopProbe() {
    // The timeout is removed first so that on_tick is never called with this pointer after the
    // probe is gone.
    g_source_remove(tick_source_);
    report();
    if (schedstat_fd_ >= 0) ::close(schedstat_fd_);
}

int64_t MainloopProbe::queue_us() const {
    // "<on-CPU ns> <waiting-for-CPU ns> <timeslices>"; 0 where the kernel does not say.
    char buf[128];
    // pread at offset 0 rereads the file from its start on the same descriptor each time, without
    // reopening it or moving its offset.
    ssize_t n = schedstat_fd_ < 0 ? -1 : ::pread(schedstat_fd_, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    unsigned long long run = 0, wait = 0;
    if (std::sscanf(buf, "%llu %llu", &run, &wait) != 2) return 0;
    // The second field is nanoseconds spent waiting for a CPU; dividing by 1000 gives
    // microseconds, like the other clocks.
    return static_cast<int64_t>(wait / 1000);
}

gboolean MainloopProbe::on_tick(gpointer data) {
    auto* self = static_cast<MainloopProbe*>(data);
    int64_t now = g_get_monotonic_time();
    int64_t cpu = thread_cpu_us();
    int64_t queue = self->queue_us();
    // Each gap runs from the previous tick, so with a 5 ms interval a 120 ms stall shows as one
    // gap of about 120 ms; the CPU and queue figures are deltas over the same span.
    self->figures_.add_gap(static_cast<double>(now - self->period_start_us_) / 1e6,
                           static_cast<double>(now - self->last_tick_us_) / 1e3,
                           static_cast<double>(cpu - self->last_cpu_us_) / 1e3,
                           static_cast<double>(queue - self->last_queue_us_) / 1e3);
    self->last_tick_us_ = now;
    self->last_cpu_us_ = cpu;
    self->last_queue_us_ = queue;
    // A look for a report request every 100 ms (one stat call).
    if (++self->ticks_since_look_ * static_cast<unsigned>(self->interval_ms_) >= 100) {
        self->ticks_since_look_ = 0;
        std::error_code ec;
        // remove is true only when the file existed and was deleted, so each request file leads to
        // a single report.
        if (std::filesystem::remove(self->request_, ec)) self->report();
    }
    return G_SOURCE_CONTINUE;
}

void MainloopProbe::report() {
    int64_t now = g_get_monotonic_time();
    figures_.seconds = static_cast<double>(now - period_start_us_) / 1e6;
    // The figures are written to FILE.tmp and renamed over FILE, so a reader sees either the
    // previous report or the whole new one.
    std::filesystem::path tmp = file_;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << figures_.json_text(++seq_, interval_ms_) << '\n';
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file_, ec);
    if (ec) g_warning("main-loop probe: cannot write %s: %s", file_.c_str(), ec.message().c_str());
    // Clearing the figures here makes each report cover only the time since the previous report.
    figures_ = MainloopFigures{};
    // The write itself belongs to no period.
    period_start_us_ = last_tick_us_ = g_get_monotonic_time();
    last_cpu_us_ = thread_cpu_us();
    last_queue_us_ = queue_us();
}

}  // namespace zelvane::platform::shell
