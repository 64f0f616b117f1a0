// The program's updater: asks the update endpoint for its manifest, and installs a newer
// version's package only after its SHA-256 and its minisign signature (against the public
// key built into the program) have been checked on the downloaded copy.
//
// Installing, by how the program was installed (see docs/architecture.md, "Updates"):
// - `File` (an AppImage or any single-file install the user can write): the package is the
//   new program file. It is downloaded next to the target under a hidden temporary name,
//   checked, made executable and renamed over the target in one step; a refused update
//   leaves the target as it was and removes the temporary file.
// - `Deb` (the Debian package, under /usr): the package is a .deb. It is downloaded into a
//   private temporary folder, checked, and handed to the system's installer through
//   `pkexec apt-get install`, which asks for the administrator's consent.
//
// Threads: `check` and `install` block on the network; call them off the window's thread.
// One Updater may serve several threads; `install` refuses a second install while one runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zelvane::app::update {

// The update endpoint's answer: {"version", "url", "sha256", "signature", "notes",
// "pub_date"?}. `signature` is the package's ".minisig" text, `sha256` its digest in hex.
struct UpdateManifest {
    std::string version;
    std::string url;
    std::string sha256;
    std::string signature;
    std::string notes;
    std::string pub_date;
};

Result<UpdateManifest> parse_manifest(std::string_view json_text);
nlohmann::json to_json(const UpdateManifest& manifest);

// Compares "major.minor.patch" versions (a leading "v" and a "-suffix" are ignored);
// nothing when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

enum class InstallKind { File, Deb };

struct UpdaterConfig {
    std::string current_version;
    // The manifest's URL; "{kind}" in it becomes "appimage", "file" or "deb".
    std::string endpoint;
    // The minisign public key (see minisign.hpp for the accepted forms).
    std::string public_key;
    InstallKind kind = InstallKind::File;
    std::string kind_name = "file";
    // The program file: replaced by a `File` update; the program relaunched afterwards.
    std::filesystem::path target;
    // Plain http to 127.0.0.1 (the tests' own server); otherwise https only.
    bool allow_loopback_http = false;
    size_t max_manifest = 1 << 20;
    size_t max_package = size_t{1} << 30;
};

struct CheckResult {
    bool should_update = false;
    std::optional<UpdateManifest> manifest;
};

class Updater {
public:
    explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

    // False when the build has no update endpoint or key: `check` then answers "no update".
    bool enabled() const { return !config_.endpoint.empty() && !config_.public_key.empty(); }
    const UpdaterConfig& config() const { return config_; }

    // Fetches the manifest; `should_update` when its version is newer than the running one.
    // First removes what an install of a process that no longer runs left behind (a
    // staged program file beside the target, a package download's private folder).
    Result<CheckResult> check() const;

    // Downloads, checks and installs the manifest's package. Refused with a clear error,
    // leaving the installed program untouched: a version not newer than the running one,
    // a signature whose signed trusted comment does not name the manifest's version and
    // this kind of install ("version:<v> kind:<kind_name>"), a URL that is not https, a
    // failed or truncated download, a wrong digest, a signature by another key or one that
    // does not match, no folder for temporary files (a `Deb` install).
    Result<void> install(const UpdateManifest& manifest);

private:
    UpdaterConfig config_;
    std::atomic<bool> installing_{false};
};

// The parts of `install` for a `File` update, for tests: downloads `manifest.url` to a
// temporary file beside `target`, checks it and renames it over `target`.
Result<void> install_file(const UpdaterConfig& config, const UpdateManifest& manifest);

}  // namespace zelvane::app::update
