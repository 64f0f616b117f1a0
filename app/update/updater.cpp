/*
 * Checks for updates and installs them. `check` removes what dead processes' installs left behind,
 * fetches the manifest from the endpoint with `{kind}` filled in, parses it and compares its
 * version with the running one. `install` refuses versions that are not newer, then takes one of
 * two paths. For a file install it stages a file beside the target and renames it over the target.
 * For a .deb install it downloads into a private folder and runs pkexec apt-get on the file. Both
 * paths call download_checked, which verifies the signed trusted comment and the URL before
 * fetching, then hashes the body with SHA-256 and BLAKE2b while writing it. Staged names carry the
 * pid so that a later check can tell whether their owner still runs, and `installing_` lets only
 * one install run at a time.
 */
#include "app/update/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <charconv>
#include <cctype>
#include <tuple>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "app/update/minisign.hpp"
#include "platform/fd.hpp"
#include "platform/http/client.hpp"

// Handed to posix_spawnp so that the spawned installer gets this process's environment.
extern char** environ;

namespace zelvane::app::update {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

std::optional<std::array<long, 3>> parse_version(std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    if (auto dash = v.find_first_of("-+"); dash != std::string_view::npos) v = v.substr(0, dash);
    std::array<long, 3> parts{};
    for (size_t i = 0; i < 3; ++i) {
        // from_chars accepts a leading minus, so negative parts are refused separately. `end` at
        // the start means no digits, as in "1..3", and a number too large for long gives an error
        // code.
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parts[i]);
        if (ec != std::errc() || end == v.data() || parts[i] < 0) return std::nullopt;
        v.remove_prefix(static_cast<size_t>(end - v.data()));
        if (i < 2) {
            if (!v.starts_with('.')) return std::nullopt;
            v.remove_prefix(1);
        }
    }
    if (!v.empty()) return std::nullopt;
    return parts;
}

Result<void> check_url(const UpdaterConfig& config, const std::string& url) {
    if (url.starts_with("https://")) return {};
    if (config.allow_loopback_http && (url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/")))
        return {};
    return fail("the update address is not https: " + url);
}

std::string endpoint_url(const UpdaterConfig& config) {
    std::string url = config.endpoint;
    // Only the first "{kind}" is replaced; 6 is the length of "{kind}".
    if (auto at = url.find("{kind}"); at != std::string::npos) url.replace(at, 6, config.kind_name);
    return url;
}

std::string transfer_error(const std::string& what, const http::ClientError& e) {
    // The detail is added in parentheses only when it says more; an empty detail or one equal to
    // the text is left out, giving e.g. "downloading the update failed: timeout".
    return fmt::format("{} failed: {}{}", what, e.text, e.detail.empty() || e.detail == e.text ? "" : " (" + e.detail + ")");
}

// Two lower-case digits per byte, so the result can be compared with lower() of the manifest's
// digest.
std::string hex(const unsigned char* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The folder for temporary files, or a clear error when $TMPDIR names none.
Result<fs::path> temp_folder() {
    std::error_code ec;
    // The error_code overload reports a missing or non-folder path instead of throwing.
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) {
        const char* tmpdir = std::getenv("TMPDIR");
        return fail(fmt::format("there is no folder for temporary files (TMPDIR is \"{}\"): {}", tmpdir ? tmpdir : "",
                                ec.message()));
    }
    return dir;
}

// The signature's trusted comment says which version and which kind of install the
// package is ("version:<v> kind:<kind>", among minisign's own fields), and minisign signs
// it with the package: an old package, or one for another kind of install, is refused
// whatever the unsigned manifest claims.
Result<void> check_signed_release(const UpdaterConfig& config, const UpdateManifest& manifest,
                                  const MinisignSignature& signature) {
    // Splits the comment on spaces and tabs; a later "version:" or "kind:" field overwrites an
    // earlier one. "file:zelvane.AppImage version:1.4.0 kind:file" yields version "1.4.0" and kind
    // "file".
    std::optional<std::string> version, kind;
    std::string_view rest = signature.trusted_comment;
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t");
        std::string_view field = rest.substr(0, end);
        // With no separator left, `end` is npos and the whole rest is consumed, which ends the
        // loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        if (field.starts_with("version:")) version = std::string(field.substr(8));
        else if (field.starts_with("kind:")) kind = std::string(field.substr(5));
    }
    if (!version || !kind)
        return fail("the update's signature does not say which version and kind of install it is for "
                    "(its trusted comment has no \"version:\" and \"kind:\")");
    // Plain text comparison: "v1.4.0" in the comment does not equal "1.4.0" in the manifest.
    if (*version != manifest.version)
        return fail(fmt::format("the update's signature is for version {}, not for the offered version {}", *version,
                                manifest.version));
    if (*kind != config.kind_name)
        return fail(fmt::format("the update's signature is for a \"{}\" install, not for this \"{}\" one", *kind,
                                config.kind_name));
    return {};
}

// Staged downloads are named "<prefix><pid>-<6 random characters>" (mkstemp's and
// mkdtemp's); an older program named them "<prefix><6 random characters>". The pid, 0 for
// the older form, or nothing for any other name.
std::optional<pid_t> staged_owner(std::string_view name, std::string_view prefix) {
    // With prefix "zelvane-update-", the name "zelvane-update-4242-a1B2c3" gives 4242,
    // "zelvane-update-a1B2c3" gives 0, and "zelvane-update-4242" gives nothing.
    const auto random_part = [](std::string_view s) {
        return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    };
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    // Tried before the pid form, so a six-character all-digit tail such as "123456" counts as the
    // older form, owner 0.
    if (random_part(name)) return pid_t{0};
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // `end` at the end of the name means no '-' follows the digits; a zero or negative pid is
    // refused.
    if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
    if (!random_part(std::string_view(end + 1, name.data() + name.size()))) return std::nullopt;
    return pid;
}

// Pid 0 counts as gone. kill with signal 0 only probes: ESRCH means no such process, while EPERM
// (a process of another user) counts as running, so its files are kept.
bool process_gone(pid_t pid) { return pid == 0 || (::kill(pid, 0) != 0 && errno == ESRCH); }

// Removes what an install that did not finish (the program crashed or was killed) left:
// the staged file beside the program file and the private folder of a package download.
// Another running instance's download in progress is kept.
void remove_stale_downloads(const UpdaterConfig& config) {
    std::error_code ec;
    if (!config.target.empty()) {
        // The prefix install_file uses for its staged file; a target named "zelvane" gives
        // ".zelvane.update-".
        const std::string prefix = "." + config.target.filename().string() + ".update-";
        // Any error opening or advancing the iterator ends the scan quietly; clean-up is best
        // effort.
        for (fs::directory_iterator it(config.target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            auto owner = staged_owner(it->path().filename().string(), prefix);
            // Files of a running owner and anything that is not a regular file are skipped.
            if (!owner || !process_gone(*owner) || !it->is_regular_file(ec)) continue;
            fs::remove(it->path(), ec);
        }
    }
    auto tmp = temp_folder();
    if (!tmp) return;
    // `ec` may still hold an error from the first scan, and the second loop's condition would then
    // stop it at once.
    ec.clear();
    for (fs::directory_iterator it(*tmp, ec), end; !ec && it != end; it.increment(ec)) {
        auto owner = staged_owner(it->path().filename().string(), "zelvane-update-");
        if (!owner || !process_gone(*owner)) continue;
        // Only our own private folders (mkdtemp's), never through a link.
        struct stat st{};
        // lstat does not follow links, so nothing is removed through a symbolic link; folders
        // owned by another user are left alone.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
    }
}

// Downloads `manifest.url` into `fd` and checks digest and signature on what arrived.
Result<void> download_checked(const UpdaterConfig& config, const UpdateManifest& manifest, int fd) {
    auto key = parse_public_key(config.public_key);
    if (!key) return fail(key.error());
    auto signature = parse_signature(manifest.signature);
    if (!signature) return fail(signature.error());
    // What the signature says about the package is checked before it is fetched.
    if (auto ok = verify_trusted_comment(*key, *signature); !ok) return ok;
    if (auto ok = check_signed_release(config, manifest, *signature); !ok) return ok;
    if (auto ok = check_url(config, manifest.url); !ok) return ok;

    FileDigest blake;
    // Both digests are computed from the same bytes as they are written, so the file is never read
    // back. SHA-256 is compared with the manifest, and BLAKE2b-512 feeds the minisign check.
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    bool write_failed = false;
    int write_errno = 0;
    http::ClientOptions options;
    // The client gets the same https rule as check_url; `max_body` caps the package at
    // max_package, 1 GiB by default.
    options.https_only = !config.allow_loopback_http;
    options.max_body = config.max_package;
    // Up to an hour in total, but a minute with no bytes ends the transfer.
    options.total_timeout = std::chrono::seconds(3600);
    options.stall_timeout = std::chrono::seconds(60);
    // Returning false stops the transfer; the errno is kept so that the write failure can be
    // reported.
    options.on_body = [&](std::string_view bytes) {
        blake.update(bytes);
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        if (auto written = platform::write_all(fd, bytes); !written) {
            write_failed = true;
            write_errno = written.error().value();
            return false;
        }
        return true;
    };
    auto response = http::fetch({.url = manifest.url}, options);
    // Checked before the response, so a write error is reported as such whatever fetch returned
    // after the callback stopped it.
    if (write_failed) return fail("could not write the downloaded update: " + std::string(std::strerror(write_errno)));
    if (!response) return fail(transfer_error("downloading the update", response.error()));
    if (response->status != 200)
        return fail(fmt::format("downloading the update failed: the server answered status {}", response->status));
    unsigned char sha_bytes[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, sha_bytes);
    // parse_manifest accepts hex digits in either case; lower() makes the comparison ignore case.
    if (hex(sha_bytes, sizeof sha_bytes) != lower(manifest.sha256))
        return fail("the downloaded update is incomplete or damaged: its SHA-256 digest differs from the manifest's");
    // The signature is checked only once the digest matches. fsync comes last so that the checked
    // bytes are on disk before the file is renamed or handed on.
    if (auto ok = verify(*key, *signature, blake.finish()); !ok) return ok;
    if (::fsync(fd) != 0) return fail("could not write the downloaded update: " + std::string(std::strerror(errno)));
    return {};
}

Result<void> refuse_old(const UpdaterConfig& config, const UpdateManifest& manifest) {
    auto order = compare_versions(manifest.version, config.current_version);
    if (!order) return fail("the update's version \"" + manifest.version + "\" is not a version number");
    // Equal versions are refused as well as older ones; only an order of 1 goes on.
    if (*order <= 0)
        return fail(fmt::format("refusing to install version {}: it is not newer than the running version {}",
                                manifest.version, config.current_version));
    return {};
}

// Runs `argv` with the program's standard streams and waits for it.
Result<int> run_and_wait(const std::vector<std::string>& argv) {
    // posix_spawnp takes a null-terminated array of char pointers; the c_str pointers stay valid
    // because `argv` outlives the spawn.
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    // No file actions or attributes, so the child shares the standard streams; the 'p' variant
    // searches PATH. Its error comes back as the return value, not in errno.
    if (int rc = ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ); rc != 0)
        return fail(fmt::format("could not start {}: {}", argv[0], std::strerror(rc)));
    int status = 0;
    // The wait is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail(fmt::format("could not wait for {}: {}", argv[0], std::strerror(errno)));
    // A child killed by a signal maps to 128 plus the signal number, as shells report it; SIGKILL
    // (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<void> install_deb(const UpdaterConfig& config, const UpdateManifest& manifest) {
    // A folder only this user can read or write, so the checked file stays the one handed on.
    auto tmp = temp_folder();
    if (!tmp) return fail(tmp.error());
    // The pid in the name lets remove_stale_downloads keep this folder while this process runs.
    // mkdtemp replaces XXXXXX and creates the folder with mode 0700.
    std::string dir_template = (*tmp / fmt::format("zelvane-update-{}-XXXXXX", ::getpid())).string();
    if (!::mkdtemp(dir_template.data())) return fail("could not make a folder for the update: " + std::string(std::strerror(errno)));
    fs::path dir = dir_template;
    fs::path file = dir / "zelvane-update.deb";
    auto cleanup = [&] {
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    // O_EXCL insists on a new file inside the fresh folder.
    platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        cleanup();
        return fail("could not make a file for the update: " + std::string(std::strerror(errno)));
    }
    auto downloaded = download_checked(config, manifest, fd.get());
    // Closed before apt-get reads the file.
    fd.reset();
    if (!downloaded) {
        cleanup();
        return downloaded;
    }
    // apt-get checks the package's dependencies and replaces the installed files; pkexec
    // asks the administrator first.
    auto code = run_and_wait({"pkexec", "/usr/bin/apt-get", "install", "-y", file.string()});
    // The folder goes whatever apt-get's result was, before that result is judged.
    cleanup();
    if (!code) return fail(code.error());
    // 126 and 127 are taken as pkexec's refusal; any other non-zero status is the installer's own
    // failure.
    if (*code == 126 || *code == 127) return fail("installing the update was not authorised");
    if (*code != 0) return fail(fmt::format("the system's package installer failed (exit status {})", *code));
    return {};
}

}  // namespace

// Compares major, then minor, then patch through the array's ordering: "1.10.0" is newer than
// "1.9.9", and "1.2.3-rc1" equals "1.2.3".
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    if (!x || !y) return std::nullopt;
    return *x < *y ? -1 : *x > *y ? 1 : 0;
}

Result<UpdateManifest> parse_manifest(std::string_view json_text) {
    // The non-throwing parse: invalid JSON yields a discarded value instead of an exception.
    auto doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("the update manifest is not a JSON object");
    UpdateManifest m;
    // A missing or null field fails only when required; a present value that is not a string
    // always fails.
    auto text = [&](const char* name, std::string& out, bool required) -> Result<void> {
        auto it = doc.find(name);
        if (it == doc.end() || it->is_null()) {
            if (required) return fail(fmt::format("the update manifest has no \"{}\"", name));
            return {};
        }
        if (!it->is_string()) return fail(fmt::format("the update manifest's \"{}\" is not a text", name));
        out = it->get<std::string>();
        return {};
    };
    // Each entry gives the JSON key, the member it fills and whether it is required; notes and
    // pub_date may be absent and then stay empty.
    for (auto [name, field, required] : {std::tuple{"version", &m.version, true}, {"url", &m.url, true},
                                         {"sha256", &m.sha256, true}, {"signature", &m.signature, true},
                                         {"notes", &m.notes, false}, {"pub_date", &m.pub_date, false}})
        if (auto ok = text(name, *field, required); !ok) return fail(ok.error());
    if (!parse_version(m.version)) return fail("the update manifest's version \"" + m.version + "\" is not a version number");
    // Exactly 64 hex digits, in either case.
    if (m.sha256.size() != 64 || m.sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return fail("the update manifest's sha256 is not a SHA-256 digest");
    return m;
}

nlohmann::json to_json(const UpdateManifest& m) {
    return {{"version", m.version}, {"url", m.url},     {"sha256", m.sha256},
            {"notes", m.notes},     {"pub_date", m.pub_date}, {"signature", m.signature}};
}

Result<CheckResult> Updater::check() const {
    // Without endpoint or key, the answer is "no update" and neither the network nor the disk is
    // touched.
    if (!enabled()) return CheckResult{};
    // Runs on every check, before the network; its failures are not reported.
    remove_stale_downloads(config_);
    std::string url = endpoint_url(config_);
    if (auto ok = check_url(config_, url); !ok) return fail(ok.error());
    http::ClientOptions options;
    options.https_only = !config_.allow_loopback_http;
    options.max_body = config_.max_manifest;
    options.connect_timeout = std::chrono::seconds(15);
    options.total_timeout = std::chrono::seconds(30);
    auto response = http::fetch({.url = url, .headers = {{"Accept", "application/json"}}}, options);
    if (!response) return fail(transfer_error("checking for updates", response.error()));
    // 204 means nothing is offered, which is not an error.
    if (response->status == 204) return CheckResult{};
    if (response->status != 200)
        return fail(fmt::format("checking for updates failed: the server answered status {}", response->status));
    auto manifest = parse_manifest(response->body);
    if (!manifest) return fail(manifest.error());
    // should_update is false when the running version does not parse; the manifest is still
    // returned.
    auto order = compare_versions(manifest->version, config_.current_version);
    return CheckResult{order && *order > 0, std::move(*manifest)};
}

Result<void> install_file(const UpdaterConfig& config, const UpdateManifest& manifest) {
    // install_file refuses non-newer versions itself, so a direct call gets the same check as
    // install.
    if (auto ok = refuse_old(config, manifest); !ok) return ok;
    const fs::path& target = config.target;
    // Beside the target, so that the final rename stays on one file system and is atomic.
    std::string staged_template =
        (target.parent_path() / fmt::format(".{}.update-{}-XXXXXX", target.filename().string(), ::getpid())).string();
    // mkostemp creates the file with mode 0600 and adds O_CLOEXEC; the pid in the name lets
    // remove_stale_downloads keep it while this process runs.
    platform::UniqueFd fd(::mkostemp(staged_template.data(), O_CLOEXEC));
    if (!fd) return fail(fmt::format("could not write beside {}: {}", target.string(), std::strerror(errno)));
    fs::path staged = staged_template;
    // Every failure after the file exists goes through discard, which removes the staged file and
    // leaves the target as it was.
    auto discard = [&](Error e) -> Result<void> {
        std::error_code ec;
        fs::remove(staged, ec);
        return fail(std::move(e));
    };
    if (auto ok = download_checked(config, manifest, fd.get()); !ok) return discard(ok.error());
    struct stat st{};
    // Keeps the target's permission bits, with 0755 when there is no target; `| 0500` adds owner
    // read and execute, so 0644 becomes 0744.
    mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (::fchmod(fd.get(), mode | 0500) != 0)
        return discard(Error("could not make the update executable: " + std::string(std::strerror(errno))));
    // Closed before the rename.
    fd.reset();
    // Staged and target share a folder, so rename replaces the target in one step.
    if (::rename(staged.c_str(), target.c_str()) != 0)
        return discard(Error(fmt::format("could not replace {}: {}", target.string(), std::strerror(errno))));
    // The folder is synced so the rename reaches the disk; a failure here is ignored because the
    // new file is already in place.
    platform::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return {};
}

Result<void> Updater::install(const UpdateManifest& manifest) {
    if (!enabled()) return fail("updates are not set up in this build");
    // exchange sets the flag and returns the old value, so of two callers only the first goes on.
    if (installing_.exchange(true)) return fail("an update is being installed already");
    // The destructor clears the flag on every return path, the early refusals included.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = false; }
    } release{installing_};
    if (auto ok = refuse_old(config_, manifest); !ok) return ok;
    // Deb goes to the system installer; any other kind replaces the program file.
    return config_.kind == InstallKind::Deb ? install_deb(config_, manifest) : install_file(config_, manifest);
}

}  // namespace zelvane::app::update
