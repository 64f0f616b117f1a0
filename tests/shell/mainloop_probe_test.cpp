// The main-loop probe of the window shell: its figures, and a real GLib main loop held up
// on purpose, seen in the report a request file asks for.
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell/mainloop_probe.hpp"

namespace zelvane::platform::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(MainloopProbe, FiguresCountGapsOverEachLimitAndKeepTheFiveLongest) {
    MainloopFigures f;
    const double gaps[] = {5, 20, 60, 5.2, 150, 16, 50, 7, 30, 101};
    for (int i = 0; i < 10; ++i) f.add_gap(i, gaps[i]);
    EXPECT_EQ(f.ticks, 10u);
    EXPECT_EQ(f.longest_gap_ms, 150);
    EXPECT_EQ(f.over_16ms, 6u);  // 16 and 50 are not over their limits
    EXPECT_EQ(f.over_50ms, 3u);
    EXPECT_EQ(f.over_100ms, 2u);
    json figures = json::parse(f.json_text(3, 5));
    EXPECT_EQ(figures["seq"], 3);
    EXPECT_EQ(figures["longestGaps"], json::parse(R"([{"atS":4,"ms":150,"cpuMs":0,"queueMs":0},{"atS":9,"ms":101,"cpuMs":0,"queueMs":0},{"atS":2,"ms":60,"cpuMs":0,"queueMs":0},
                                                      {"atS":6,"ms":50,"cpuMs":0,"queueMs":0},{"atS":8,"ms":30,"cpuMs":0,"queueMs":0}])"));
}

void run_loop_for(int ms) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(static_cast<guint>(ms), [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

json read_figures(const fs::path& file) {
    std::ifstream in(file);
    return in ? json::parse(in, nullptr, false) : json();
}

TEST(MainloopProbe, AHeldUpLoopShowsInTheReportThatARequestFileAsksFor) {
    ::unsetenv("ZELVANE_MAINLOOP_PROBE");
    EXPECT_EQ(MainloopProbe::from_environment(), nullptr);

    fs::path file = fs::temp_directory_path() / ("zelvane-probe-" + std::to_string(::getpid()) + ".json");
    fs::remove(file);
    {
        MainloopProbe probe(file, 5);
        run_loop_for(50);
        // A task that holds the thread for 150 ms, as a slow handler would.
        g_idle_add([](gpointer) -> gboolean {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return G_SOURCE_REMOVE;
        }, nullptr);
        run_loop_for(50);
        fs::path request = file;
        request += ".request";
        std::ofstream{request};
        for (int i = 0; i < 100 && !fs::exists(file); ++i) run_loop_for(10);
        EXPECT_FALSE(fs::exists(request));  // taken
        json first = read_figures(file);
        ASSERT_TRUE(first.is_object()) << file;
        EXPECT_EQ(first["seq"], 1);
        EXPECT_GE(first["longestGapMs"].get<double>(), 150);
        EXPECT_GE(first["gapsOver100ms"].get<int>(), 1);
        EXPECT_GT(first["ticks"].get<int>(), 1);
        EXPECT_GE(first["longestGaps"][0]["ms"], first["longestGapMs"]);
    }
    // Going away reports once more, on a period that began with the first report.
    json last = read_figures(file);
    EXPECT_EQ(last["seq"], 2) << last;
    fs::remove(file);
}

}  // namespace
}  // namespace zelvane::platform::shell
