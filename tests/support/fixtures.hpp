// Test fixtures made at test time with the real FFmpeg (nothing large is committed).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zelvane::testing {

// Folder for generated fixtures (inside the build tree), created on demand.
std::filesystem::path fixture_dir();

// Path of the FFmpeg executable tests use (the one the build put beside the programs).
std::string ffmpeg_exe();

// A bold sans-serif font file for drawtext.
std::string font_file();

// Runs argv[0] with arguments (no shell), waits, returns the exit status (-1 when it
// could not start). Standard output and error go to `log_path` when given.
int run_process(const std::vector<std::string>& argv, const std::string& log_path = {});

// Every live process whose command line mentions `needle` (a job's FFmpeg, by its input).
std::vector<pid_t> processes_mentioning(const std::string& needle);

// The names of the entries of a folder.
std::set<std::string> files_in(const std::filesystem::path& dir);

// Makes `name` inside fixture_dir() by running FFmpeg with `args` (the output path is
// appended) unless it exists already; returns its path. Aborts the test on failure.
std::filesystem::path make_fixture(const std::string& name, const std::vector<std::string>& args);

// A 6-second 320x240 25 fps H.264 video: black background, the white word "KILL" in
// large letters in the top-left quarter from 3.0 s until just before 4.5 s, nothing else: sampled at
// 2 frames per second it shows in frames 6, 7 and 8 only.
std::filesystem::path banner_video();

// A 12-second 320x240 25 fps H.264 test pattern with a 440 Hz AAC tone in MP4, every video
// frame a keyframe, so stream-copied cuts are exact to a frame.
std::filesystem::path keyframe_dense_video();

// A stream of a file as ffprobe reports it: "video", "audio", ... and its duration.
struct ProbedStream {
    std::string type;
    double duration = 0;
};
// The file's streams in order (none when ffprobe cannot read it, which fails the test).
std::vector<ProbedStream> probe_streams(const std::filesystem::path& file);

// Checks (non-fatally) a file made of `cuts` stream-copied cuts of a 25 fps video whose
// every frame is a keyframe, with 44.1 kHz AAC audio (keyframe_dense_video()), that should
// last `seconds`: both streams kept, the video exact to a frame per cut, the audio to three
// AAC packets of 1024 samples per cut (priming and the packet straddling each cut).
void expect_stream_copy_cut(const std::filesystem::path& file, double seconds, int cuts = 1);

}  // namespace zelvane::testing

namespace zelvane::testing {

// A 30-second 1280x720 25 fps H.264 video laid out like the built-in Apex Legends
// configuration reads the screen: on a dark grey background, the white word ELIMINATED on
// a dark red banner inside the kill region (left 40 %, top 70 %, 15 % x 4 %) from 8.0 s until
// just before 9.5 s, and the white word CHAMPION on a banner inside the win region, which
// the configuration anchors to the bottom edge (left 42.86 %, 11.5 % above the bottom,
// 14.43 % x 4.35 %), from 25.0 s until just before 27.0 s. Sampled at 2 frames per second
// the first shows at 8, 8.5 and 9 s, the second at 25, 25.5, 26 and 26.5 s.
std::filesystem::path highlight_video();

// A 10-second 320x180 25 fps H.264 MP4 (moving test pattern, index at the front), the
// kind of file the web view plays itself.
std::filesystem::path player_h264_video();

// A copy of player_h264_video() named `name` inside a folder of fixture_dir() whose own
// name has a space (for names that need escaping in URLs).
std::filesystem::path player_h264_copy(const std::string& name);

// A 4-second 320x180 Windows Media file (WMV 8 video in ASF; moving test pattern): FFmpeg
// reads it, the web view cannot (GStreamer's ASF demuxer is not installed; with Debian's
// gstreamer1.0-libav it plays HEVC and VP9 itself).
std::filesystem::path player_wmv_video();

}  // namespace zelvane::testing

namespace zelvane::testing {

// A 4-second 320x180 H.264 Matroska file whose pictures all lie beyond its first 40 MiB
// (a 40 MiB attachment comes first): a player must read past one 32 MiB answer of the
// file route before it can show anything.
std::filesystem::path player_padded_video();

}  // namespace zelvane::testing
