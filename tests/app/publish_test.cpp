/*
 * Tests how a file is staged and then published in a folder: name numbering, never replacing an
 * existing entry, failed writes, and removal of staged files left behind. StagedFile::create makes
 * a hidden file next to the wanted name. The test writes into it, and publish then moves it to the
 * first free candidate name. The helpers give each test an emptied folder and snapshot that folder
 * as a map from file name to content, so one comparison checks every entry that is left.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/commands/publish.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;
using zelvane::app::Numbering;
using zelvane::app::StagedFile;

namespace {

// Removing and recreating the folder means every call starts empty, even when a name such as
// "table" is reused for each case of a table.
fs::path scratch(const std::string& test) {
    auto dir = zelvane::testing::fixture_dir() / ("publish " + test);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Not recursive. A subfolder is recorded as "(a folder)", so it still counts in the map's size.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = e.is_directory() ? "(a folder)" : read(e.path());
    return files;
}

}  // namespace

TEST(Publish, CandidateNames) {
    struct Case {
        const char* wanted;
        Numbering numbering;
        int k;
        const char* name;
    };
    // k counts steps past the wanted name. Trailing adds k to an existing trailing number
    // (match-clip-9 with k=3 gives match-clip-12). Otherwise the name gets "-(k+1)" before the
    // extension (zelvane-montage with k=1 gives zelvane-montage-2).
    const Case cases[] = {
        {"/v/match-clip-1.mp4", Numbering::Trailing, 0, "/v/match-clip-1.mp4"},
        {"/v/match-clip-1.mp4", Numbering::Trailing, 1, "/v/match-clip-2.mp4"},
        {"/v/match-clip-9.mp4", Numbering::Trailing, 3, "/v/match-clip-12.mp4"},
        {"/v/zelvane-montage.mkv", Numbering::Suffix, 1, "/v/zelvane-montage-2.mkv"},
        {"/v/zelvane-montage-2026-12-14-04-32-45.mp4", Numbering::Suffix, 2,
         "/v/zelvane-montage-2026-12-14-04-32-45-3.mp4"},
        // A name without a number of its own is numbered like any other.
        {"/v/clip.mp4", Numbering::Trailing, 1, "/v/clip-2.mp4"},
        {"/v/2024.mp4", Numbering::Trailing, 1, "/v/2024-2.mp4"},
        {"out.edl", Numbering::Suffix, 1, "out-2.edl"},
        {"/v/noext", Numbering::Suffix, 1, "/v/noext-2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelvane::app::candidate_name(c.wanted, c.numbering, c.k), c.name) << c.wanted << " " << c.k;
}

// Whatever stands in the folder when the file is published (also a file made after the
// staging began, as another export into the folder would make it) stays as it was; the new
// file takes the first free name.
TEST(Publish, NeverReplacesAFile) {
    // A name ending in "/" stands for a folder. make strips the slash and creates a directory of
    // that name.
    struct Case {
        const char* name;
        std::set<std::string> before;  // made before staging
        std::set<std::string> during;  // made between staging and publishing
        const char* wanted;
        Numbering numbering;
        const char* published;
    };
    const Case cases[] = {
        {"free", {}, {}, "m-clip-1.mp4", Numbering::Trailing, "m-clip-1.mp4"},
        {"taken before", {"m-clip-1.mp4"}, {}, "m-clip-1.mp4", Numbering::Trailing, "m-clip-2.mp4"},
        {"taken meanwhile", {}, {"m-clip-1.mp4", "m-clip-2.mp4"}, "m-clip-1.mp4", Numbering::Trailing, "m-clip-3.mp4"},
        {"a gap is used", {"m-clip-1.mp4", "m-clip-3.mp4"}, {}, "m-clip-1.mp4", Numbering::Trailing, "m-clip-2.mp4"},
        {"montage taken meanwhile", {}, {"montage.mkv"}, "montage.mkv", Numbering::Suffix, "montage-2.mkv"},
        {"a folder of that name", {"t.otio/"}, {}, "t.otio", Numbering::Suffix, "t-2.otio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a freshly emptied folder, so the files of one case cannot affect the
        // next.
        auto dir = scratch("table");
        auto make = [&](const std::string& name) {
            if (name.ends_with("/"))
                fs::create_directory(dir / name.substr(0, name.size() - 1));
            else
                std::ofstream(dir / name) << "older " << name;
        };
        for (const auto& name : c.before) make(name);
        auto staged = StagedFile::create((dir / c.wanted).string());
        ASSERT_TRUE(staged) << staged.error().message();
        // The staged file is hidden and sits in the target folder itself, next to where it will be
        // published.
        EXPECT_TRUE(fs::path(staged->path()).filename().string().starts_with(".")) << staged->path();
        EXPECT_EQ(fs::path(staged->path()).parent_path(), dir);
        std::ofstream(staged->path()) << "new";
        // These entries appear only after staging, so publish must look for a free name at publish
        // time.
        for (const auto& name : c.during) make(name);
        auto published = staged->publish(c.numbering);
        ASSERT_TRUE(published) << published.error().message();
        EXPECT_EQ(*published, (dir / c.published).string());

        auto files = contents_of(dir);
        EXPECT_EQ(files[c.published], "new");
        for (const auto& name : c.before)
            if (!name.ends_with("/")) EXPECT_EQ(files[name], "older " + name);
        for (const auto& name : c.during) EXPECT_EQ(files[name], "older " + name);
        // The staged file was moved rather than copied, so the only new entry is the published
        // one.
        EXPECT_EQ(files.size(), c.before.size() + c.during.size() + 1) << "no staged file is left";
    }
}

TEST(Publish, AFailedWriteLeavesNothing) {
    auto dir = scratch("failed write");
    std::ofstream(dir / "timeline.edl") << "older";
    // The size limit is lowered to 100 bytes so the 1000-byte write fails. SIGXFSZ is ignored so
    // the write returns a "File too large" error instead of killing the test process.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited{100, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
    auto written = zelvane::app::write_new_text_file((dir / "timeline.edl").string(), std::string(1000, 'x'), Numbering::Suffix);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Could not write " + (dir / "timeline.edl").string() + ": File too large");
    // The older file is untouched, and no staged file remains from the failed write.
    EXPECT_EQ(contents_of(dir), (std::map<std::string, std::string>{{"timeline.edl", "older"}}));

    auto fine = zelvane::app::write_new_text_file((dir / "timeline.edl").string(), "TITLE: x\n", Numbering::Suffix);
    ASSERT_TRUE(fine) << fine.error().message();
    // timeline.edl is still taken, so the Suffix scheme with k=1 gives timeline-2.edl.
    EXPECT_EQ(*fine, (dir / "timeline-2.edl").string());
    EXPECT_EQ(read(*fine), "TITLE: x\n");
}

// A process killed in the middle of an export leaves its staged files; the next start
// removes them, and only them.
TEST(Publish, TheNextStartRemovesWhatAKilledProcessStaged) {
    auto dir = scratch("stale");
    auto state = scratch("state");
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    // A hidden file the user made themselves, which the sweep must leave in place.
    std::ofstream(dir / ".hidden.partial.mp4") << "the user's own";
    std::ofstream(dir / "clip.mp4") << "the user's own";

    pid_t child = ::fork();
    if (child == 0) {
        auto a = StagedFile::create((dir / "a-clip-1.mp4").string());
        auto b = StagedFile::create((dir / "montage.mkv").string());
        // _Exit skips destructors and exit handlers, so the child's staged files stay on disk as
        // if the child had been killed.
        std::_Exit(a && b ? 0 : 1);  // as if killed: nothing is cleaned up
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto ours = StagedFile::create((dir / "ours.mp4").string());
    ASSERT_TRUE(ours);
    // 5 entries: the child's 2 staged files, this process's 1, and the user's 2.
    EXPECT_EQ(contents_of(dir).size(), 5u) << "two staged files of the dead process, one of ours, two of the user";

    // Only the dead child's two staged files go; the staged file of this running process stays.
    zelvane::app::sweep_stale_staged_files();
    auto left = contents_of(dir);
    EXPECT_EQ(left.size(), 3u);
    EXPECT_TRUE(left.contains(".hidden.partial.mp4"));
    EXPECT_TRUE(left.contains("clip.mp4"));
    EXPECT_TRUE(left.contains(fs::path(ours->path()).filename().string())) << "a running process keeps its files";

    // At the end of this process (or on a signal) its own staged files go too.
    zelvane::app::remove_staged_files();
    // This process's own staged file is removed, leaving only the user's two files.
    EXPECT_EQ(contents_of(dir).size(), 2u);
    ::unsetenv("XDG_STATE_HOME");
}
