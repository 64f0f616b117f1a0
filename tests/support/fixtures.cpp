/*
 * Generates the test media on demand by running FFmpeg into a folder of the build tree, and
 * supplies small process and file helpers the tests share. Each video function hands make_fixture
 * a filter graph and encoder options. make_fixture returns a file that is already present;
 * otherwise it runs FFmpeg through run_process into a temporary name and renames the result into
 * place. probe_streams and expect_stream_copy_cut read results back through ffprobe, whose JSON
 * reaches them through run_process's log file.
 */
#include "tests/support/fixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// environ is declared here so run_process can hand the test's own environment to each child.
extern char** environ;

namespace zelvane::testing {

std::filesystem::path fixture_dir() {
    // ZELVANE_FIXTURE_DIR is a compile-time path; creating it on every call lets callers write
    // into it without a separate setup step.
    std::filesystem::path dir = ZELVANE_FIXTURE_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

std::string ffmpeg_exe() {
    std::filesystem::path beside = std::filesystem::path(ZELVANE_BIN_DIR) / "ffmpeg";
    // A copy beside the programs wins; otherwise the bare name is returned and posix_spawnp in
    // run_process looks it up on PATH.
    if (std::filesystem::exists(beside)) return beside.string();
    return "ffmpeg";
}

std::string font_file() {
    for (const char* f : {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                          "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"})
        if (std::filesystem::exists(f)) return f;
    // When neither file is present, the bare name is passed on to drawtext as it stands.
    return "DejaVuSans";
}

int run_process(const std::vector<std::string>& argv, const std::string& log_path) {
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input comes from /dev/null, so a child that reads input sees end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!log_path.empty()) {
        // The log is truncated on each run and standard error is duplicated onto it, so both
        // streams land in one file in the order written.
        posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    // Retries only a wait that a signal interrupted.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal also gives -1, the same as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<pid_t> processes_mentioning(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        // cmdline holds the arguments separated by NUL bytes, so a plain needle matches inside a
        // single argument, not across two; a process that ended mid-scan reads as empty and is
        // skipped.
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::filesystem::path make_fixture(const std::string& name, const std::vector<std::string>& args) {
    auto out = fixture_dir() / name;
    // An existing file is returned unchecked, so a fixture made by an earlier run is reused;
    // deleting it forces regeneration.
    if (std::filesystem::exists(out)) return out;
    // Write to a temporary name first so an interrupted run never leaves half a fixture.
    auto tmp = fixture_dir() / (".tmp-" + std::to_string(getpid()) + "-" + name);
    std::vector<std::string> argv{ffmpeg_exe(), "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(tmp.string());
    // FFmpeg's errors go to name.log in the fixture folder, which is kept for inspection after a
    // failure.
    int rc = run_process(argv, (fixture_dir() / (name + ".log")).string());
    if (rc != 0) {
        ADD_FAILURE() << "could not generate fixture " << name << " (ffmpeg exit " << rc << ")";
        // Aborting instead of returning stops every later test from using a missing file.
        std::abort();
    }
    // Renaming within one folder replaces the name in one step, so readers see either no file or
    // the whole one.
    std::filesystem::rename(tmp, out);
    return out;
}

std::filesystem::path banner_video() {
    // The enable expression multiplies two 0/1 tests and is true for 3 ≤ t < 4.5: at 2 fps these
    // are the frames at 3.0, 3.5 and 4.0 s, numbered 6, 7 and 8.
    std::string draw = "drawtext=fontfile=" + font_file() +
                       ":text=KILL:fontsize=48:fontcolor=white:x=20:y=20:enable='gte(t,3)*lt(t,4.5)'";
    // -g 25 puts a keyframe every second at 25 fps.
    return make_fixture("banner.mp4", {"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=6", "-vf", draw,
                                       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25"});
}

std::filesystem::path keyframe_dense_video() {
    // -g 1 makes every frame a keyframe; -shortest ends the file with the shorter of the two
    // 12-second inputs.
    return make_fixture("keyframe_dense_12s.mp4",
                        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=12", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=44100:duration=12", "-c:v", "libx264", "-g", "1",
                         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

std::vector<ProbedStream> probe_streams(const std::filesystem::path& file) {
    auto out = file.string() + ".probe.json";
    // ffprobe's JSON arrives through run_process's log file, written beside the probed file and
    // removed after parsing.
    int rc = run_process(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json", file.string()}, out);
    EXPECT_EQ(rc, 0) << "ffprobe " << file;
    std::ifstream in(out);
    // Parsing without exceptions marks bad output as discarded, which yields an empty list below.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    in.close();
    std::filesystem::remove(out);
    std::vector<ProbedStream> streams;
    if (doc.is_discarded() || !doc.contains("streams")) return streams;
    for (const auto& s : doc["streams"])
        streams.push_back({s["codec_type"].get<std::string>(), std::stod(s["duration"].get<std::string>())});
    return streams;
}

void expect_stream_copy_cut(const std::filesystem::path& file, double seconds, int cuts) {
    constexpr double kFrame = 1.0 / 25;
    // One AAC packet is 1024 samples, about 23.2 ms at 44.1 kHz.
    constexpr double kAacPacket = 1024.0 / 44100;
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(std::filesystem::exists(file));
    auto streams = probe_streams(file);
    // Expects exactly two streams, the video first and the audio second.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].type, "video");
    // For cuts = 2 the video may differ by 2/25 = 0.08 s and the audio by 6 packets, about 0.139
    // s.
    EXPECT_NEAR(streams[0].duration, seconds, cuts * kFrame + 1e-6);
    EXPECT_EQ(streams[1].type, "audio");
    EXPECT_NEAR(streams[1].duration, seconds, 3 * cuts * kAacPacket);
}

}  // namespace zelvane::testing

namespace zelvane::testing {

std::filesystem::path highlight_video() {
    // Each banner is a filled box plus the word placed 8 px right and 4 px down inside it, both
    // shown under the same enable expression; the two banners join with a comma into one filter
    // chain.
    auto banner = [](const std::string& text, int x, int y, int w, int h, const std::string& enable) {
        return "drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(w) +
               ":h=" + std::to_string(h) + ":color=0x5a1a1a@1:t=fill:enable='" + enable + "'," +
               "drawtext=fontfile=" + font_file() + ":text=" + text + ":fontsize=22:fontcolor=white:x=" +
               std::to_string(x + 8) + ":y=" + std::to_string(y + 4) + ":enable='" + enable + "'";
    };
    // Kill region: x 512-704, y 504-533. Win region: x 549-733, y 637-668 (y 88.5 % from the top).
    std::string draw = banner("ELIMINATED", 512, 504, 180, 28, "gte(t,8)*lt(t,9.5)") + "," +
                       banner("CHAMPION", 552, 638, 150, 28, "gte(t,25)*lt(t,27)");
    // -g 50 gives a keyframe every two seconds, and ultrafast keeps the 30-second 720p encode
    // quick.
    return make_fixture("highlights.mp4", {"-f", "lavfi", "-i", "color=c=0x202428:s=1280x720:r=25:d=30", "-vf", draw,
                                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "50"});
}

std::filesystem::path player_h264_video() {
    return make_fixture("player-h264.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=10", "-c:v", "libx264",
                                            "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+faststart"});
}

std::filesystem::path player_h264_copy(const std::string& name) {
    auto dir = fixture_dir() / "player names";
    std::filesystem::create_directories(dir);
    auto out = dir / name;
    // Copies only when the name is absent, so an existing file under that name is kept as it is.
    if (!std::filesystem::exists(out)) std::filesystem::copy_file(player_h264_video(), out);
    return out;
}

std::filesystem::path player_wmv_video() {
    return make_fixture("player-wmv8.wmv",
                        {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-c:v", "wmv2", "-b:v", "1M", "-f", "asf"});
}

}  // namespace zelvane::testing

namespace zelvane::testing {

std::filesystem::path player_padded_video() {
    auto pad = fixture_dir() / "player-pad-40MiB.bin";
    // The padding is rewritten unless it is exactly 40 MiB (41943040 bytes), but make_fixture
    // still returns an existing player-padded.mkv without looking at it.
    if (!std::filesystem::exists(pad) || std::filesystem::file_size(pad) != (40u << 20)) {
        std::ofstream out(pad, std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, '\x5a');
        for (int i = 0; i < 40; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // -attach adds the padding as an attachment stream, and FFmpeg requires the mimetype that
    // -metadata:s:t sets on a Matroska attachment.
    return make_fixture("player-padded.mkv", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-c:v", "libx264",
                                              "-pix_fmt", "yuv420p", "-g", "25", "-attach", pad.string(),
                                              "-metadata:s:t", "mimetype=application/octet-stream"});
}

}  // namespace zelvane::testing
