// Child processes end with the program that started them, whichever thread started them
// and however the program ends (SIGKILL included), and they start clean: their own
// process group, only the three standard streams, no signal blocked, SIGPIPE at its
// default.
//
// This test program is a child subreaper: the children of a killed program are handed to
// it, so it can collect them and see how they ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fd.hpp"
#include "platform/process/child.hpp"
#include "tests/support/fixtures.hpp"

namespace zelvane::platform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool kSubreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
const bool kSigpipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

struct ProcStat {
    char state = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
};

// State, parent and process group of `pid` from /proc; empty once it has been collected.
std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    std::istringstream rest(text.substr(text.rfind(')') + 2));  // the name may hold spaces
    ProcStat s;
    rest >> s.state >> s.ppid >> s.pgid;
    return s;
}

// Collects the orphan `pid` (handed to this subreaper) once it has ended, waiting at most
// `limit`; its wait status, or empty while it still runs.
std::optional<int> collect_within(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Asserts that every orphan in `pids` is ended by SIGKILL in good time; kills and collects
// the ones that were left running.
void expect_killed_with_the_program(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        auto status = collect_within(pid, 10s);
        if (!status) {
            ADD_FAILURE() << "child " << pid << " outlived its program";
            ::kill(pid, SIGKILL);
            collect_within(pid, 10s);
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << pid << ": status " << *status;
    }
}

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

TEST(ChildProcess, ChildrenEndWithTheProgramNotWithTheThreadThatStartedThem) {
    ASSERT_TRUE(kSubreaper);
    // The helper starts one `sleep` from its main thread and one from a thread that has
    // ended by the time it prints their pids.
    auto helper = ChildProcess::spawn(ZELVANE_CHILD_HELPER, {});
    ASSERT_TRUE(helper.has_value()) << helper.error().message();
    UniqueFd keep_stdin = (*helper)->take_stdin();
    UniqueFd out = (*helper)->take_stdout();
    std::string line;
    for (char c; ::read(out.get(), &c, 1) == 1 && c != '\n';) line.push_back(c);
    std::istringstream words(line);
    pid_t from_main = 0, from_thread = 0;
    words >> from_main >> from_thread;
    ASSERT_GT(from_main, 0) << line;
    ASSERT_GT(from_thread, 0) << line;

    // Both still run under the helper (the ended thread took nothing with it), each the
    // leader of its own process group.
    std::this_thread::sleep_for(300ms);
    for (pid_t pid : {from_main, from_thread}) {
        auto s = proc_stat(pid);
        ASSERT_TRUE(s.has_value()) << pid;
        EXPECT_NE(s->state, 'Z') << pid;
        EXPECT_EQ(s->ppid, (*helper)->pid()) << pid;
        EXPECT_EQ(s->pgid, pid);
    }

    ASSERT_EQ(::kill((*helper)->pid(), SIGKILL), 0);
    EXPECT_EQ((*helper)->wait().signal, SIGKILL);
    expect_killed_with_the_program({from_main, from_thread});
}

// The reported case: the headless detector killed while its FFmpeg waits for its input.
TEST(ChildProcess, FfmpegEndsWithAKilledDetector) {
    ASSERT_TRUE(kSubreaper);
    auto fifo = testing::fixture_dir() / ("child-" + std::to_string(::getpid()) + ".fifo");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    nlohmann::json job = {{"inputVideo", fifo.string()}, {"outputFolder", ""}, {"videoWidth", 0},
                          {"videoHeight", 0}, {"samplesPerSecond", 2}, {"triggers", nlohmann::json::array()},
                          {"saveScreenshots", false}};
    auto config = testing::fixture_dir() / ("child-" + std::to_string(::getpid()) + ".json");
    std::ofstream(config) << job.dump();

    auto detector = ChildProcess::spawn((fs::path(ZELVANE_BIN_DIR) / "zelvane-detect").string(), {config.string()});
    ASSERT_TRUE(detector.has_value()) << detector.error().message();
    UniqueFd keep_stdin = (*detector)->take_stdin();
    // FFmpeg: the detector's child, waiting to open the FIFO.
    pid_t ffmpeg = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; ffmpeg < 0 && std::chrono::steady_clock::now() < deadline;) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            pid_t pid = std::stoi(name);
            if (auto s = proc_stat(pid); s && s->ppid == (*detector)->pid()) ffmpeg = pid;
        }
        if (ffmpeg < 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(ffmpeg, 0);
    // Once FFmpeg has opened the FIFO, it waits for data that never comes (this end stays
    // open), with nothing more to write.
    UniqueFd writer;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        writer = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (writer || errno != ENXIO) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(writer) << std::strerror(errno);
    std::this_thread::sleep_for(200ms);

    ASSERT_EQ(::kill((*detector)->pid(), SIGKILL), 0);
    EXPECT_EQ((*detector)->wait().signal, SIGKILL);
    expect_killed_with_the_program({ffmpeg});
    fs::remove(config);
    fs::remove(fifo);
}

TEST(ChildProcess, ChildStartsCleanAndFailuresAreTheSystemError) {
    // What a child sees: descriptors 0, 1, 2 (and the one ls opens to list them); no
    // blocked signal, SIGPIPE not ignored, though this program ignores it.
    ASSERT_TRUE(kSigpipeIgnored);
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
        bool whole;  // the whole output, or a part of it
    };
    for (const Case& c : {Case{{"ls", "/proc/self/fd"}, "0\n1\n2\n3\n", true},
                          Case{{"cat", "/proc/self/status"}, "SigBlk:\t0000000000000000\n", false}}) {
        SCOPED_TRACE(c.argv[0]);
        auto child = ChildProcess::spawn(c.argv[0], {c.argv.begin() + 1, c.argv.end()});
        ASSERT_TRUE(child.has_value()) << child.error().message();
        UniqueFd out = (*child)->take_stdout();
        std::string text = read_all(out.get());
        EXPECT_TRUE((*child)->wait().success());
        if (c.whole)
            EXPECT_EQ(text, c.expected);
        else
            EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        if (auto at = text.find("SigIgn:\t"); at != std::string::npos) {
            unsigned long long ignored = std::stoull(text.substr(at + 8, 16), nullptr, 16);
            EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << text;
        }
    }

    // A start that fails is the system's error, as execvp reports it, and leaves no child.
    auto dir = testing::fixture_dir() / ("child-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    struct Failure {
        std::string exe;
        int error;
    };
    for (const Failure& f : {Failure{"", ENOENT}, Failure{"zelvane-no-such-program", ENOENT},
                             Failure{dir.string(), EACCES}, Failure{(dir / "not-executable").string(), EACCES}}) {
        SCOPED_TRACE(f.exe);
        auto child = ChildProcess::spawn(f.exe, {});
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error(), std::error_code(f.error, std::system_category()));
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to collect
    EXPECT_EQ(errno, ECHILD);
    fs::remove_all(dir);
}

TEST(ChildProcess, HandedOverDescriptorsArriveInOrderAndNothingElse) {
    // Two pipes handed over swapped (the higher-numbered one first): the child finds the
    // first at 4 and the second at 5, each still the same pipe, and no other descriptor.
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    UniqueFd a_read(a[0]), a_write(a[1]), b_read(b[0]), b_write(b[1]);
    auto child = ChildProcess::spawn(
        "sh", {"-c", "ls /proc/self/fd | tr '\\n' ' '; echo first >&4; echo second >&5"},
        {b_write.get(), a_write.get()});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    a_write = UniqueFd();
    b_write = UniqueFd();
    UniqueFd out = (*child)->take_stdout();
    std::string listed = read_all(out.get());
    EXPECT_TRUE((*child)->wait().success());
    // sh's own ls lists 0, 1, 2, the two handed over, and the one it opens to list them.
    EXPECT_EQ(listed, "0 1 2 3 4 5 ");
    EXPECT_EQ(read_all(b_read.get()), "first\n");
    EXPECT_EQ(read_all(a_read.get()), "second\n");

    auto too_many = ChildProcess::spawn("true", {}, std::vector<int>(9, 0));
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error(), std::error_code(EINVAL, std::system_category()));
}

}  // namespace
}  // namespace zelvane::platform::process
