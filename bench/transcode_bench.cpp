// Benchmark of the local server's HLS transcoder under inputs that are large or lie about
// themselves. Runs the real server in this process and prints this process's resident
// memory (before and at its peak) for:
//   1. the playlist of a 4-second Matroska file whose header claims 1e8 seconds (the
//      playlist's size and the time it took are printed too);
//   2. PLAYERS FFmpeg players (default 4) reading at once the whole HLS stream of a
//      SECONDS-long (default 40) 1920x1080 30 fps noisy source, whose segments are large.
// Fixtures are made with FFmpeg once, in $TMPDIR/zelvane-transcode-bench (kept for later runs).
// Usage: zelvane_transcode_bench [SECONDS] [PLAYERS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ffmpeg.hpp"
#include "app/server/localhost.hpp"
#include "app/server/media_url.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kToken = "Bn4Tq8Wz1Kc6Hd3Rx9Lm5Pv2Gs7Yf0Ja";
FILE* report = stdout;  // the figures; the server's own lines go to /dev/null

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return 0;
}

// Forgets the peak so far (VmHWM then starts again from the current size).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `argv` with its output thrown away; returns its pid.
pid_t spawn(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool make(const fs::path& out, std::vector<std::string> args) {
    if (fs::exists(out)) return true;
    std::vector<std::string> argv{zelvane::app::get_ffmpeg_exe(), "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path part = out.string() + ".part.mkv";
    argv.push_back(part.string());
    if (wait_for(spawn(argv)) != 0) return false;
    fs::rename(part, out);
    return true;
}

// A 4-second Matroska file whose Duration element (8-byte float, milliseconds) says 1e8 s.
bool make_claim(const fs::path& dir, const fs::path& out) {
    const fs::path real = dir / "four.mkv";
    if (!make(real, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "4", "-c:v", "libx264", "-pix_fmt",
                     "yuv420p"}))
        return false;
    std::ifstream in(real, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = bytes.find(std::string("\x44\x89\x88", 3));
    if (at == std::string::npos) return false;
    const double ms = 1e11;
    uint64_t bits;
    std::memcpy(&bits, &ms, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes[at + 3 + i] = static_cast<char>(bits >> (56 - 8 * i));
    std::ofstream(out, std::ios::binary) << bytes;
    return true;
}

// GET `target` from 127.0.0.1:port, reading and dropping the answer; its byte count.
uint64_t fetch_and_drop(uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    uint64_t total = 0;
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<uint64_t>(n);
    ::close(fd);
    return total;
}

// Samples VmRSS while it lives; the largest sample and VmHWM at the end give the peak.
class PeakWatch {
public:
    PeakWatch() : before_(status_kib("VmRSS:")) {
        reset_peak();
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), status_kib("VmRSS:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~PeakWatch() { finish(); }
    void finish() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        peak_ = std::max(peak_.load(), status_kib("VmHWM:"));
    }
    long before() const { return before_; }
    long peak() const { return peak_; }

private:
    long before_;
    std::atomic<long> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 40;
    const int players = argc > 2 ? std::atoi(argv[2]) : 4;
    // Figures go to the real standard output; the server's many lines do not.
    report = fdopen(::dup(1), "w");
    if (!report || !std::freopen("/dev/null", "w", stdout)) return 1;
    setvbuf(report, nullptr, _IOLBF, 0);

    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / "zelvane-transcode-bench";
    fs::create_directories(dir);
    const fs::path claim = dir / "claims 1e8 s.mkv";
    const fs::path large = dir / ("noise 1080p30 " + std::to_string(seconds) + " s.mkv");
    std::fprintf(report, "making fixtures in %s (once)...\n", dir.c_str());
    if (!make_claim(dir, claim) ||
        !make(large, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30,noise=alls=60:allf=t", "-t",
                      std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-pix_fmt",
                      "yuv420p"})) {
        std::fprintf(report, "FFmpeg could not make the fixtures\n");
        return 1;
    }

    zelvane::app::LocalhostServer server(0, kToken);
    if (!server.start()) {
        std::fprintf(report, "the server did not start\n");
        return 1;
    }
    auto playlist = [&](const fs::path& file) {
        return "/m3u8/" + zelvane::app::media_path_encode(file.string()) + "?access_token=" + kToken;
    };

    {
        PeakWatch watch;
        const auto start = Clock::now();
        const uint64_t bytes = fetch_and_drop(server.port(), playlist(claim));
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        watch.finish();
        std::fprintf(report,
                     "playlist of a 4-second file claiming 1e8 s: %llu bytes in %.2f s; memory %ld MiB before, "
                     "peak %ld MiB\n",
                     static_cast<unsigned long long>(bytes), took, watch.before() / 1024, watch.peak() / 1024);
    }

    {
        PeakWatch watch;
        const auto start = Clock::now();
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + playlist(large);
        std::vector<pid_t> pids;
        for (int i = 0; i < players; ++i)
            pids.push_back(
                spawn({zelvane::app::get_ffmpeg_exe(), "-nostdin", "-http_multiple", "0", "-i", url, "-f", "null", "-"}));
        int failed = 0;
        for (pid_t pid : pids) failed += wait_for(pid) != 0;
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        watch.finish();
        std::fprintf(report,
                     "%d players of a %d-second 1080p30 noisy source: %.1f s, %d failed; memory %ld MiB before, "
                     "peak %ld MiB\n",
                     players, seconds, took, failed, watch.before() / 1024, watch.peak() / 1024);
    }
    server.stop();
    return 0;
}
