/*
 * Locates, lists and fetches the text-recognition engine's language data. `tessdata_places`
 * gathers the candidate directories, `search_dirs` orders them, and `find_tessdata_dir` and
 * `installed_languages` consult that order. `download_language_data` writes the body into a
 * `StagingDir` beside the target, checks that the engine loads it there, then renames it into
 * place. `TessdataProvider::fetch` wraps the download in a process-wide mutex and re-checks the
 * file once it holds the lock. `ensure_language_data` drives one language through the provider,
 * and `language_download_events` throttles download progress into events.
 */
#include "app/language_data.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "app/config.hpp"
#include "app/install_dirs.hpp"
#include "core/console.hpp"
#include "platform/exe_path.hpp"
#include "platform/fd.hpp"
#include "platform/http/client.hpp"
#include "platform/text.hpp"

namespace zelvane::app {

namespace {

// Language codes are file names with this suffix stripped, e.g. "eng.traineddata" gives "eng".
constexpr std::string_view kSuffix = ".traineddata";

// Far above any language file (the English one is about 23 MB): a bound on what a
// misbehaving server can make us write.
constexpr size_t kMaxLanguageDataBytes = size_t{512} << 20;

// One fetch of language data at a time in the whole process (see the header).
std::mutex& fetch_mutex() {
    // A function-local static, built on first use and shared by every TessdataProvider::fetch in
    // the process.
    static std::mutex m;
    return m;
}

std::string base_url() {
    const char* env = std::getenv("ZELVANE_TESSDATA_BASE_URL");
    // An empty value counts as unset.
    std::string base = env && *env ? env : "https://github.com";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// A private folder beside the file being published (same file system, so the rename is
// atomic), removed with everything in it unless released.
class StagingDir {
public:
    static Result<StagingDir> make(const std::filesystem::path& beside) {
        // For "eng.traineddata" in directory d this is "d/.eng.traineddata.part-XXXXXX"; mkdtemp
        // replaces the six X characters in place, which is why it gets the string's writable
        // buffer.
        std::string name = (beside.parent_path() / ("." + beside.filename().string() + ".part-XXXXXX")).string();
        if (!::mkdtemp(name.data())) return fail(Error::from_errno(errno));
        return StagingDir(name);
    }
    // The move empties the source's path, so only one destructor removes the folder.
    StagingDir(StagingDir&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
    StagingDir& operator=(StagingDir&&) = delete;
    ~StagingDir() {
        if (dir_.empty()) return;
        std::error_code ec;
        // Errors are swallowed through `ec`, so the destructor never throws; after a successful
        // rename only the empty folder is left to remove.
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }

private:
    explicit StagingDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

// The directories a job searches, in its order (see find_tessdata_dir).
std::vector<std::filesystem::path> search_dirs(const TessdataPlaces& places) {
    // One path component with a literal backslash, not a subdirectory.
    auto beside = places.exe_dir / "data\\tessdata";
    std::error_code ec;
    // An existing build-tree folder, or an unknown cache, yields a single candidate, which
    // find_tessdata_dir returns without looking for the file.
    if (std::filesystem::is_directory(beside, ec) || places.cache_dir.empty()) return {beside};
    std::vector<std::filesystem::path> dirs{places.exe_dir.parent_path() / "share" / "zelvane" / "tessdata"};
    if (!places.install_datadir.empty()) dirs.push_back(places.install_datadir / "tessdata");
    if (!places.system_dir.empty()) dirs.push_back(places.system_dir);
    // The cache comes last, so an installed copy of a language wins over a downloaded one.
    dirs.push_back(places.cache_dir);
    return dirs;
}

void languages_in(const std::filesystem::path& dir, std::set<std::string>& into) {
    std::error_code ec;
    // Any error ends the listing quietly, so a missing directory adds nothing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(kSuffix)) continue;
        std::string code = name.substr(0, name.size() - kSuffix.size());
        std::error_code type_ec;
        // The set drops a language found in several directories and keeps the codes sorted.
        if (is_language_code(code) && it->is_regular_file(type_ec)) into.insert(std::move(code));
    }
}

}  // namespace

TessdataPlaces tessdata_places() {
    auto exe = platform::current_exe_path();
    // When the executable's path is unknown, the working directory stands in for its directory.
    TessdataPlaces places{.exe_dir = exe ? exe->parent_path() : std::filesystem::current_path(),
                          .install_datadir = std::filesystem::path(kInstallDataDir),
                          .system_dir = std::filesystem::path(kSystemTessdataDir),
                          .cache_dir = {}};
    // The XDG base-directory rules: a relative XDG_CACHE_HOME is ignored.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache && *cache == '/')
        places.cache_dir = std::filesystem::path(cache) / "zelvane" / "tessdata";
    else if (home && *home == '/')
        places.cache_dir = std::filesystem::path(home) / ".cache" / "zelvane" / "tessdata";
    return places;
}

std::filesystem::path find_tessdata_dir(const TessdataPlaces& places, std::string_view language) {
    const auto dirs = search_dirs(places);
    // The lone candidate is answered whether or not it holds the file, so a download goes there.
    if (dirs.size() == 1) return dirs.front();
    const std::string file = std::string(language) + std::string(kSuffix);
    std::error_code ec;
    for (const auto& dir : dirs)
        if (std::filesystem::exists(dir / file, ec)) return dir;
    // Reached only with more than one candidate, which search_dirs gives only when cache_dir is
    // non-empty.
    return places.cache_dir;
}

std::filesystem::path tessdata_dir(std::string_view language) {
    // The override ignores `language`; every language is looked for in that one directory.
    if (const char* dir = std::getenv("ZELVANE_TESSDATA_DIR"); dir && *dir) return dir;
    return find_tessdata_dir(tessdata_places(), language);
}

std::vector<std::string> installed_languages(const TessdataPlaces& places) {
    std::set<std::string> found;
    for (const auto& dir : search_dirs(places)) languages_in(dir, found);
    return {found.begin(), found.end()};
}

std::vector<std::string> installed_languages() {
    if (const char* dir = std::getenv("ZELVANE_TESSDATA_DIR"); dir && *dir) {
        std::set<std::string> found;
        languages_in(dir, found);
        return {found.begin(), found.end()};
    }
    return installed_languages(tessdata_places());
}

Result<void> download_language_data(const std::filesystem::path& path, std::chrono::seconds time_limit,
                                    const ProgressCallback& progress) {
    const std::string name = path.filename().string();
    // A name is refused when it is empty or is changed by lossy UTF-8 conversion.
    if (name.empty() || platform::text::utf8_lossy(name) != name) return fail(Error::from_none());
    // A name that is exactly ".traineddata" would give an empty language code.
    if (!name.ends_with(kSuffix) || name.size() == kSuffix.size())
        return fail("not a language data file name: " + name);
    const std::string language = name.substr(0, name.size() - kSuffix.size());
    // E.g. "eng.traineddata" gives "<base>/tesseract-ocr/tessdata/raw/4.00/eng.traineddata".
    const std::string url = base_url() + "/tesseract-ocr/tessdata/raw/4.00/" + platform::text::percent_encode(name);

    if (path.has_parent_path()) {
        std::error_code ec;
        // The parent must exist before the staging folder can be made inside it.
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error::from_error_code(ec));
    }
    auto staging = StagingDir::make(path);
    if (!staging) return fail(staging.error());
    const std::filesystem::path staged = staging->path() / name;
    // O_EXCL always succeeds on the first try here, since the staging folder was just created
    // empty.
    platform::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return fail(Error::from_errno(errno));

    // The body goes straight to the staged file; an error page's body is not kept.
    DownloadProgress so_far;
    // Decided from the response head; on_body drops bytes while it is false, so an error page
    // never reaches the staged file.
    bool success_status = false;
    std::optional<Error> write_error;
    platform::http::ClientOptions options;
    // Neither a stalled transfer nor one that trickles may hold the job's start for ever.
    options.stall_timeout = std::chrono::seconds(60);
    options.total_timeout = time_limit;
    options.max_body = kMaxLanguageDataBytes;
    options.on_head = [&](const platform::http::ClientHead& head) {
        success_status = head.status >= 200 && head.status <= 299;
        so_far.total = head.content_length;
        return true;
    };
    options.on_body = [&](std::string_view bytes) {
        if (!success_status) return true;
        if (auto written = platform::write_all(fd.get(), bytes); !written) {
            write_error = Error::from_error_code(written.error());
            // Returning false aborts the transfer; write_error is checked first after fetch, so
            // the disk error is reported rather than the aborted transfer.
            return false;
        }
        so_far.received += bytes.size();
        if (progress) progress(so_far);
        return true;
    };
    auto response = platform::http::fetch({.url = url}, options);
    if (write_error) return fail(std::move(*write_error));
    if (!response) {
        const auto& e = response.error();
        return fail(Error::from_std("CurlError", e.detail.empty() ? e.text : e.detail));
    }
    if (response->status < 200 || response->status > 299)
        return fail("language data download failed: HTTP " + std::to_string(response->status) + " from " + url);

    // The data reaches the disk before the rename publishes it, so a crash cannot leave a
    // published but empty or partial file.
    if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno));
    if (auto closed = fd.close(); !closed) return fail(Error::from_error_code(closed.error()));
    // Loaded from the staging folder, where the file already has its final name, so the engine
    // finds "<language>.traineddata" there.
    if (!language_data_loads(staging->path(), language))
        return fail(Error("the downloaded language data for " + language + " cannot be loaded (" +
                          std::to_string(so_far.received) + " bytes from " + url + ")"));
    // Same directory, so the rename is atomic and replaces any unusable file already at `path`.
    if (::rename(staged.c_str(), path.c_str()) != 0) return fail(Error::from_errno(errno));
    platform::UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the directory makes the rename durable; a failure is ignored because the file is
    // already in place.
    if (parent) (void)::fsync(parent.get());
    return {};
}

TessdataProvider::TessdataProvider(Locate locate, ProgressCallback progress, std::chrono::seconds time_limit)
    : locate_(std::move(locate)), progress_(std::move(progress)), time_limit_(time_limit) {}

std::filesystem::path TessdataProvider::datapath(const std::string& language) {
    // An empty `locate_` falls back to tessdata_dir.
    return locate_ ? locate_(language) : tessdata_dir(language);
}

Result<void> TessdataProvider::fetch(const std::filesystem::path& datapath, const std::string& language, Need need) {
    const std::filesystem::path path = datapath / (language + std::string(kSuffix));
    // The lock is held for the whole download, so a second fetch waits and then re-checks below
    // instead of downloading again.
    std::lock_guard lock(fetch_mutex());
    // Another fetch of this process may have brought the file meanwhile.
    std::error_code ec;
    // For a missing file, any file that is present now is enough.
    if (need == Need::Missing && std::filesystem::exists(path, ec)) return {};
    // For an unusable file, a successful load now means another fetch already replaced it.
    if (need == Need::Unusable && language_data_loads(datapath, language)) return {};

    print_line(need == Need::Missing
                   ? std::string("[tesseract] downloading traineddata...")
                   : "[tesseract] traineddata at " + path.string() + " cannot be loaded, downloading it again...");
    if (auto downloaded = download_language_data(path, time_limit_, progress_); !downloaded)
        return fail(downloaded.error());
    print_line("[tesseract] traineddata downloaded!");
    return {};
}

Result<std::filesystem::path> ensure_language_data(const std::string& language, const ProgressCallback& progress,
                                                   const TessdataProvider::Locate& locate) {
    if (!is_language_code(language))
        return fail("invalid text recognition language \"" + language +
                    "\", expected a language code (3 to 16 of a-z and _, starting with a letter)");
    TessdataProvider provider(locate, progress);
    const std::filesystem::path dir = provider.datapath(language);
    std::error_code ec;
    // A file that is present is accepted without checking that it loads.
    if (std::filesystem::exists(dir / (language + std::string(kSuffix)), ec)) return dir;
    print_line("[tesseract] could not find traineddata at " + (dir / (language + std::string(kSuffix))).string());
    if (auto fetched = provider.fetch(dir, language, LanguageDataProvider::Need::Missing); !fetched)
        return fail(fetched.error());
    return dir;
}

ProgressCallback language_download_events(EventSinkHandle sink, std::string language) {
    using Clock = std::chrono::steady_clock;
    struct State {
        // When the last event was sent; empty until the first one.
        std::optional<Clock::time_point> last;
    };
    auto state = std::make_shared<State>();
    // The state is shared, so copies of the returned callback throttle together.
    return [sink = std::move(sink), language = std::move(language), state](const DownloadProgress& p) {
        const auto now = Clock::now();
        // Complete only when a size was announced and at least that many bytes have arrived.
        const bool complete = p.total && p.received >= *p.total;
        // E.g. calls at 0, 50 and 250 ms: the first is sent (no previous one), the one at 50 ms is
        // dropped, the one at 250 ms is sent; a call that completes the size is sent regardless.
        if (state->last && now - *state->last < std::chrono::milliseconds(200) && !complete) return;
        state->last = now;
        sink->emit("language-download",
                   {{"language", language},
                    {"received", p.received},
                    {"total", p.total ? nlohmann::json(*p.total) : nlohmann::json(nullptr)}});
    };
}

}  // namespace zelvane::app
