// Text-recognition language data on this machine: where a job looks for it, which
// languages are there, and fetching a missing one from the language-data server. The
// program's only download of language data lives here; the core reads files only,
// through the `LanguageDataProvider` that `TessdataProvider` implements.
//
// Threads: every function may be called from any thread. Fetches of language data are
// serialised process-wide (one download at a time), so a job that needs a language the
// page is downloading waits for that download and then finds the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.hpp"
#include "core/error.hpp"
#include "core/tesseract.hpp"

namespace zelvane::app {

// Where the language data may be.
struct TessdataPlaces {
    std::filesystem::path exe_dir;          // the running executable's directory
    std::filesystem::path install_datadir;  // "<configured prefix>/share/zelvane"
    std::filesystem::path system_dir;       // the system's Tesseract data
    std::filesystem::path cache_dir;        // "$XDG_CACHE_HOME/zelvane/tessdata"; empty when unknown
};

// The places of the running executable: its own directory, the configured prefix, the
// system's data and the user's cache (XDG_CACHE_HOME when absolute, else ~/.cache).
TessdataPlaces tessdata_places();

// The build tree (and a copy of it) keeps its language data in the single component
// "data\tessdata" beside the executable (the backslash is part of the name); when that
// directory exists it is the answer, and a missing file is downloaded into it. An
// installed program has no such directory and cannot write beside itself: the first of
// "<exe_dir>/../share/zelvane/tessdata", "<install_datadir>/tessdata", `system_dir` and
// `cache_dir` that holds "<language>.traineddata" is the answer, else `cache_dir`, where
// the download then goes (the directory beside the executable when no cache is known).
std::filesystem::path find_tessdata_dir(const TessdataPlaces& places, std::string_view language);

// The language-data directory: ZELVANE_TESSDATA_DIR when set, else the one that
// find_tessdata_dir() picks for the running executable and `language`.
std::filesystem::path tessdata_dir(std::string_view language = "eng");

// The languages a job finds without downloading, sorted: the codes of the regular files
// "<code>.traineddata" (a code as is_language_code allows) in the directories that
// find_tessdata_dir() searches (only the one beside the executable when it exists). A
// file is listed as it is: one the engine cannot load is fetched again by the job.
std::vector<std::string> installed_languages(const TessdataPlaces& places);
// The same for the running program: ZELVANE_TESSDATA_DIR alone when set.
std::vector<std::string> installed_languages();

// How far a download has come: bytes received so far and the size the server announced.
struct DownloadProgress {
    uint64_t received = 0;
    std::optional<uint64_t> total;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// Fetches the language data file named like the last component of `path` from the
// language-data server into `path`, creating missing parent directories. The server is
// ZELVANE_TESSDATA_BASE_URL when set, else "https://github.com"; the file is requested
// under "/tesseract-ocr/tessdata/raw/4.00/". Redirects are followed (http and https
// only). A transport failure is curl's text; a non-success status is
// "language data download failed: HTTP <status> from <url>". The body goes to a file in a
// private folder beside `path`, so a failed or interrupted download leaves nothing at
// `path`. Only data the engine can load is published: it is loaded from that folder
// first, and refused with "the downloaded language data for <language> cannot be loaded
// (<n> bytes from <url>)"; then it is renamed into place. The whole download is given
// `time_limit`, so a peer that trickles bytes cannot hold a job's start for ever.
// `progress` (when set) is called on this thread as body bytes arrive. Blocking.
inline constexpr std::chrono::seconds kLanguageDataTimeLimit{600};
Result<void> download_language_data(const std::filesystem::path& path,
                                    std::chrono::seconds time_limit = kLanguageDataTimeLimit,
                                    const ProgressCallback& progress = {});

// Finds language data where a job looks for it (`locate`, by default tessdata_dir()) and
// downloads what is missing or unusable into that directory with download_language_data,
// printing "[tesseract] downloading traineddata..." (or "[tesseract] traineddata at <file>
// cannot be loaded, downloading it again...") and "[tesseract] traineddata downloaded!".
// A fetch first waits for any other fetch of the process and does nothing when that one
// left a file (for a missing one) or loadable data (for an unusable one) behind.
class TessdataProvider final : public LanguageDataProvider {
public:
    using Locate = std::function<std::filesystem::path(std::string_view language)>;
    explicit TessdataProvider(Locate locate = {}, ProgressCallback progress = {},
                              std::chrono::seconds time_limit = kLanguageDataTimeLimit);

    std::filesystem::path datapath(const std::string& language) override;
    Result<void> fetch(const std::filesystem::path& datapath, const std::string& language, Need need) override;

private:
    Locate locate_;
    ProgressCallback progress_;
    std::chrono::seconds time_limit_;
};

// Makes sure `language` (a code is_language_code allows, else an error saying so) is on
// this machine: a file found where a job looks is taken as it is, a missing one is
// downloaded there through TessdataProvider. Answers the directory that holds it. Blocking.
Result<std::filesystem::path> ensure_language_data(const std::string& language, const ProgressCallback& progress = {},
                                                   const TessdataProvider::Locate& locate = {});

// A progress callback that sends "language-download" events ({language, received, total},
// total null when unknown) through `sink`: the first one at once, then at most one every
// 200 ms, and always the one that completes the announced size.
ProgressCallback language_download_events(EventSinkHandle sink, std::string language);

}  // namespace zelvane::app
