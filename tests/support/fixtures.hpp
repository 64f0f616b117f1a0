// Test fixtures made at test time with the real FFmpeg (nothing large is committed).
#pragma once

#include <filesystem>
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

}  // namespace zelvane::testing
