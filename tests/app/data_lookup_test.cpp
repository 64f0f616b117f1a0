// Where a program finds its language data: beside itself in the build tree, and in the
// installed layout, the prefix, the system and the user's cache for an installed copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/jobs.hpp"

namespace fs = std::filesystem;
using zelvane::app::find_tessdata_dir;
using zelvane::app::installed_languages;
using zelvane::app::TessdataPlaces;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> present;  // folders (relative to the test's root) created with eng.traineddata
    std::vector<std::string> empty;    // folders created without it
    std::string expected;              // relative to the root
};

}  // namespace

TEST(DataLookup, LanguageDataIsFoundBesideTheProgramThenInTheInstalledPlacesThenTheCache) {
    const fs::path root = fs::temp_directory_path() / ("data-lookup-" + std::to_string(::getpid()));
    const std::vector<Case> cases = {
        // The build tree: the folder beside the program wins even while empty (the
        // download goes there), whatever else holds the data.
        {"build tree", {"system", "cache"}, {"usr/bin/data\\tessdata"}, "usr/bin/data\\tessdata"},
        {"build tree with data", {"usr/bin/data\\tessdata", "usr/share/zelvane/tessdata"}, {}, "usr/bin/data\\tessdata"},
        // An installed copy: its own prefix, the configured prefix, the system, the cache.
        {"own prefix", {"usr/share/zelvane/tessdata", "prefix/tessdata", "system", "cache"}, {}, "usr/share/zelvane/tessdata"},
        {"configured prefix", {"prefix/tessdata", "system", "cache"}, {"usr/share/zelvane/tessdata"}, "prefix/tessdata"},
        {"system data", {"system", "cache"}, {"prefix/tessdata"}, "system"},
        {"earlier download", {"cache"}, {"system"}, "cache"},
        // Nothing anywhere: the download goes to the user's cache, never beside /usr/bin.
        {"nothing", {}, {"system"}, "cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root / "usr/bin");
        for (const auto& dir : c.empty) fs::create_directories(root / dir);
        for (const auto& dir : c.present) {
            fs::create_directories(root / dir);
            std::ofstream(root / dir / "eng.traineddata") << "data";
        }
        TessdataPlaces places{.exe_dir = root / "usr/bin",
                              .install_datadir = root / "prefix",
                              .system_dir = root / "system",
                              .cache_dir = root / "cache"};
        EXPECT_EQ(find_tessdata_dir(places, "eng"), root / c.expected);
    }

    // Without a known cache (no HOME) an installed copy keeps the old place beside itself.
    fs::remove_all(root);
    fs::create_directories(root / "usr/bin");
    EXPECT_EQ(find_tessdata_dir({.exe_dir = root / "usr/bin", .install_datadir = {}, .system_dir = {}, .cache_dir = {}}, "eng"),
              root / "usr/bin/data\\tessdata");
    fs::remove_all(root);
}

// The languages a job finds without downloading: every place it searches, each language
// once; only regular files with a language code for a name count.
TEST(DataLookup, InstalledLanguagesAreTheDataFilesInThePlacesAJobSearches) {
    const fs::path root = fs::temp_directory_path() / ("installed-languages-" + std::to_string(::getpid()));
    const TessdataPlaces places{.exe_dir = root / "usr/bin",
                                .install_datadir = root / "prefix",
                                .system_dir = root / "system",
                                .cache_dir = root / "cache"};
    struct Case {
        const char* name;
        std::vector<std::string> files;  // relative to the root
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"installed copy",
         {"usr/share/zelvane/tessdata/eng.traineddata", "system/eng.traineddata", "system/deu.traineddata",
          "cache/chi_sim.traineddata", "prefix/tessdata/fra.traineddata"},
         {"chi_sim", "deu", "eng", "fra"}},
        {"not language data",
         {"system/osd.traineddata", "system/README", "cache/Bad-Name.traineddata", "cache/.deu.traineddata.part-x1/deu.traineddata",
          "cache/eng.traineddata.tmp", "cache/x.traineddata"},
         {"osd"}},
        // The build tree: only the folder beside the program counts.
        {"build tree", {"usr/bin/data\\tessdata/jpn.traineddata", "system/eng.traineddata"}, {"jpn"}},
        {"nothing anywhere", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root / "usr/bin");
        for (const auto& f : c.files) {
            fs::create_directories((root / f).parent_path());
            std::ofstream(root / f) << "data";
        }
        EXPECT_EQ(installed_languages(places), c.expected);
    }
    // A folder named like data is not data.
    fs::remove_all(root);
    fs::create_directories(root / "cache/kor.traineddata");
    EXPECT_EQ(installed_languages(places), std::vector<std::string>{});
    fs::remove_all(root);
}
