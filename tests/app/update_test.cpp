// The updater's checks: manifests, minisign signatures and the file install, against a
// loopback server of the test's own and a key pair made for the run.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/update/minisign.hpp"
#include "app/update/updater.hpp"
#include "tests/support/update_signing.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace app::update;

// Serves fixed bodies by path; a path may be changed while the server runs.
class PackageServer {
public:
    PackageServer() {
        // The pattern matches every path, but the handler looks bodies up by the full request path
        // with its leading slash, so keys given to put() must start with "/".
        server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_);
            // The count goes up before the lookup, so requests for paths that were never put,
            // which get the 404, are counted too; the tests rely on this when they expect a count
            // of zero to show that nothing was requested.
            ++fetched_[req.path];
            auto it = bodies_.find(req.path);
            if (it == bodies_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // Binding to a free loopback port before the listening thread starts means port_ is
        // already known, so url() gives a usable address as soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop() that comes before the server listens is lost, and the join then waits for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stops the server before joining its thread; the join only returns because the constructor
    // waited until the server was listening.
    ~PackageServer() {
        server_.stop();
        thread_.join();
    }
    // Takes the same lock as the handler, so a body can be added or replaced while requests are
    // being served; a later put to the same path overwrites the earlier body.
    void put(const std::string& path, std::string body) {
        std::lock_guard lock(m_);
        bodies_[path] = std::move(body);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Uses operator[], so a path that was never requested reads as 0 rather than failing.
    int fetched(const std::string& path) {
        std::lock_guard lock(m_);
        return fetched_[path];
    }

private:
    httplib::Server server_;
    std::mutex m_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, int> fetched_;
    int port_ = 0;
    std::thread thread_;
};

// Reads in binary mode so the bytes compare exactly with what the server sent.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The notes field is always "Faster clips", which the manifest test checks after parsing.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& sha256,
                          const std::string& signature) {
    return nlohmann::json{{"version", version}, {"url", url}, {"sha256", sha256}, {"signature", signature},
                          {"notes", "Faster clips"}}
        .dump();
}

TEST(Minisign, PublicKeyFormsAgreeAndTheBuiltInFormIs152Characters) {
    TestSigningKey key;
    // The single-string base64 form of the key is expected to be exactly 152 characters long.
    EXPECT_EQ(key.key_file_base64().size(), 152u);
    auto from_file = parse_public_key(key.key_file());
    auto from_line = parse_public_key(key.key_line());
    auto from_base64 = parse_public_key(key.key_file_base64());
    ASSERT_TRUE(from_file && from_line && from_base64);
    EXPECT_EQ(from_file->public_key, from_base64->public_key);
    EXPECT_EQ(from_line->key_id, from_base64->key_id);
    // Empty text, free text, a comment line with no key and a key line far too short must all fail
    // to parse.
    for (const char* bad : {"", "not a key", "untrusted comment: x\n", "RWQ="})
        EXPECT_FALSE(parse_public_key(bad)) << bad;
}

TEST(Minisign, VerifiesOnlyTheSignedBytesByTheSigningKey) {
    TestSigningKey key, other;
    const std::string content = "new program bytes";
    // The digest is fed in two pieces, the first 3 bytes and then the rest, so verify() is checked
    // against a digest built up step by step rather than in one call.
    auto digest_of = [](std::string_view bytes) {
        FileDigest d;
        d.update(bytes.substr(0, 3));
        d.update(bytes.substr(3));
        return d.finish();
    };
    auto pk = parse_public_key(key.key_file_base64());
    ASSERT_TRUE(pk);
    auto good = parse_signature(key.sign_release(content, "0.16.0", "file"));
    ASSERT_TRUE(good);
    EXPECT_TRUE(verify(*pk, *good, digest_of(content)));
    // One changed letter in the content must make the signature fail, with the mismatch message.
    auto tampered = verify(*pk, *good, digest_of("new program bytez"));
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message(), "the update's signature does not match the downloaded file");
    // A signature made with another key pair is told apart from a bad signature: its message names
    // another key.
    auto by_other = verify(*pk, *parse_signature(other.sign_release(content, "0.16.0", "file")), digest_of(content));
    ASSERT_FALSE(by_other);
    EXPECT_NE(by_other.error().message().find("signed with another key"), std::string::npos);
    // A trusted comment changed after signing.
    auto changed = *good;
    // Appending a single space to the trusted comment after signing must break verification,
    // because minisign's global signature covers the trusted comment.
    changed.trusted_comment += " ";
    EXPECT_FALSE(verify(*pk, changed, digest_of(content)));
    // A signature whose base64 lines are far too short to hold a signature is refused at parse
    // time.
    EXPECT_FALSE(parse_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"));
}

TEST(Manifest, ParsesAndRejectsMalformedOnes) {
    std::string sha(64, 'a');
    auto m = parse_manifest(manifest_json("0.16.0", "https://x/y", sha, "sig"));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "0.16.0");
    EXPECT_EQ(m->notes, "Faster clips");
    struct Case {
        std::string text, error;
    };
    for (const auto& c : std::vector<Case>{
             {"[]", "the update manifest is not a JSON object"},
             {R"({"url":"u","sha256":"","signature":"s"})", "the update manifest has no \"version\""},
             {manifest_json("soon", "u", sha, "s"), "the update manifest's version \"soon\" is not a version number"},
             {manifest_json("1.0.0", "u", "abc", "s"), "the update manifest's sha256 is not a SHA-256 digest"},
             {R"({"version":1,"url":"u","sha256":"","signature":"s"})", "the update manifest's \"version\" is not a text"},
         }) {
        auto r = parse_manifest(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Parts compare as numbers, not as text: 10 against 9 gives 1, while "0.9.0" against "0.15.9"
    // gives -1 because 9 < 15. A leading "v" is ignored, and "1.0", which has two parts, gives no
    // order at all.
    EXPECT_EQ(compare_versions("0.15.10", "0.15.9"), 1);
    EXPECT_EQ(compare_versions("v0.15.9", "0.15.9"), 0);
    EXPECT_EQ(compare_versions("0.9.0", "0.15.9"), -1);
    EXPECT_EQ(compare_versions("1.0", "0.15.9"), std::nullopt);
}

class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id and the test name, so tests and runs do not share
        // files; remove_all clears anything an earlier run left behind.
        root_ = fs::temp_directory_path() / ("zelvane-update-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        target_ = root_ / "bin" / "zelvane";
        // The target starts with kOld and mode 0755, so the tests can check both that a failed
        // install leaves the bytes alone and that a good one keeps the file executable.
        std::ofstream(target_) << kOld;
        fs::permissions(target_, fs::perms(0755));
        config_.current_version = "0.15.9";
        // With kind_name "file" the {kind} part becomes "file", so checks fetch /file/latest.json,
        // the path the tests serve.
        config_.endpoint = server_.url("/{kind}/latest.json");
        config_.public_key = key_.key_file_base64();
        config_.kind_name = "file";
        config_.target = target_;
        config_.allow_loopback_http = true;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Only the target itself is left in the install folder.
    void expect_untouched() {
        EXPECT_EQ(read_file(target_), kOld);
        // Exactly one entry in bin means no partial download or temporary file was left beside the
        // target.
        EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "bin"), fs::directory_iterator()), 1);
    }

    static constexpr const char* kOld = "#!/bin/sh\necho old\n";
    // The padding makes the package about 300 KB; the truncated case keeps its first half.
    const std::string package_ = "#!/bin/sh\necho new version\n" + std::string(300000, '#');
    PackageServer server_;
    TestSigningKey key_;
    fs::path root_, target_;
    UpdaterConfig config_;
};

TEST_F(UpdateInstall, CheckFindsANewerVersionAndInstallReplacesTheFileAtomically) {
    server_.put("/file/latest.json",
                manifest_json("0.16.0", server_.url("/pkg"), sha256_hex(package_), key_.sign_release(package_, "0.16.0", "file")));
    server_.put("/pkg", package_);
    Updater updater(config_);
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(found->should_update);
    auto installed = updater.install(*found->manifest);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_file(target_), package_);
    EXPECT_TRUE((fs::status(target_).permissions() & fs::perms::owner_exec) != fs::perms::none);
    // Only the target remains in bin, so whatever temporary file the install wrote was moved onto
    // it or removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "bin"), fs::directory_iterator()), 1);
}

TEST_F(UpdateInstall, RefusesBadPackagesAndLeavesTheProgramUntouched) {
    TestSigningKey other;
    std::string tampered = package_;
    // Byte 40 lies in the '#' padding; flipping its low bit changes one byte and keeps the length.
    tampered[40] ^= 1;
    std::string truncated = package_.substr(0, package_.size() / 2);
    struct Case {
        const char* name;
        std::string version, served, signature, sha256, error;
    };
    const std::string sig = key_.sign_release(package_, "0.16.0", "file"), sha = sha256_hex(package_);
    const std::string mismatch = "the update's signature does not match the downloaded file";
    const std::string damaged = "the downloaded update is incomplete or damaged: its SHA-256 digest differs from the manifest's";
    // Each damaged download appears twice. With the manifest's digest it fails the SHA-256 check
    // ("damaged"); with a digest of its own bytes it passes that check and is then caught by the
    // signature ("mismatch"). This shows the digest is compared before the signature.
    std::vector<Case> cases{
        {"tampered package", "0.16.0", tampered, sig, sha, damaged},
        {"tampered package with its own digest", "0.16.0", tampered, sig, sha256_hex(tampered), mismatch},
        {"truncated download", "0.16.0", truncated, sig, sha, damaged},
        {"truncated download with its own digest", "0.16.0", truncated, sig, sha256_hex(truncated), mismatch},
        {"wrong key", "0.16.0", package_, other.sign_release(package_, "0.16.0", "file"), sha, "signed with another key"},
        // A package once signed for an old version, offered by an unsigned manifest as a new one.
        {"signed as an older version", "99.0.0", package_, key_.sign_release(package_, "0.1.0", "file"), sha,
         "the update's signature is for version 0.1.0, not for the offered version 99.0.0"},
        {"signed for another kind of install", "0.16.0", package_, key_.sign_release(package_, "0.16.0", "deb"), sha,
         "the update's signature is for a \"deb\" install, not for this \"file\" one"},
        {"signature naming no version", "0.16.0", package_, key_.sign(package_, "timestamp:1765600000\tfile:zelvane"),
         sha, "the update's signature does not say which version and kind of install it is for"},
        {"older version", "0.9.2", package_, sig, sha,
         "refusing to install version 0.9.2: it is not newer than the running version 0.15.9"},
        {"same version", "0.15.9", package_, sig, sha,
         "refusing to install version 0.15.9: it is not newer than the running version 0.15.9"},
        {"missing package", "0.16.0", "", sig, sha, "the server answered status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the vector gives each case its own path, so its body and fetch count
        // stay separate from the other cases.
        std::string path = std::string("/pkg-") + std::to_string(&c - cases.data());
        // The missing-package case points at a path that is never put, so the server answers 404.
        if (c.served.empty() && std::string(c.name) == "missing package") path = "/nothing-here";
        else server_.put(path, c.served);
        auto manifest = parse_manifest(manifest_json(c.version, server_.url(path), c.sha256, c.signature));
        ASSERT_TRUE(manifest) << manifest.error().message();
        Updater updater(config_);
        auto installed = updater.install(*manifest);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().message().find(c.error), std::string::npos) << installed.error().message();
        expect_untouched();
        // What the signature names is refused before anything is fetched.
        if (c.error.starts_with("the update's signature is for") || c.error.starts_with("the update's signature does not say")) {
            EXPECT_EQ(server_.fetched(path), 0) << path;
        }
    }
}

TEST_F(UpdateInstall, OnlyHttpsAddressesOutsideTests) {
    // With loopback http off, check and install both refuse the http address before any request
    // and name the address in the error.
    config_.allow_loopback_http = false;
    Updater updater(config_);
    auto found = updater.check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "the update address is not https: " + server_.url("/file/latest.json"));
    auto manifest = parse_manifest(manifest_json("0.16.0", server_.url("/pkg"), sha256_hex(package_), key_.sign_release(package_, "0.16.0", "file")));
    auto installed = updater.install(*manifest);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "the update address is not https: " + server_.url("/pkg"));
    expect_untouched();
}

TEST_F(UpdateInstall, CheckReportsNoUpdateForOldOrSameVersionsAndErrorsForAnUnreachableServer) {
    // Both the same and an older version give success with should_update false. The signature "s"
    // is not a real signature, so check() itself does not verify signatures.
    for (const char* version : {"0.15.9", "0.15.1"}) {
        server_.put("/file/latest.json", manifest_json(version, server_.url("/pkg"), sha256_hex(package_), "s"));
        auto found = Updater(config_).check();
        ASSERT_TRUE(found);
        EXPECT_FALSE(found->should_update) << version;
    }
    // Nothing is expected to listen on loopback port 1, so the request fails and the error carries
    // the "checking for updates failed: " prefix.
    config_.endpoint = "http://127.0.0.1:1/latest.json";
    auto unreachable = Updater(config_).check();
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with("checking for updates failed: ")) << unreachable.error().message();
    // A build without endpoint or key never checks.
    config_.public_key.clear();
    auto off = Updater(config_).check();
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->should_update);
}

// What an install of a process that crashed left is removed at the next check; another
// running process's download in progress is kept.
TEST_F(UpdateInstall, CheckRemovesTheDownloadsOfACrashedInstall) {
    // The child exits at once and waitpid reaps it, leaving a process id whose process no longer
    // exists, to stand for a crashed install.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string alive = std::to_string(::getpid()), dead = std::to_string(gone);
    const fs::path tmp = root_ / "tmp";
    fs::create_directories(tmp / ("zelvane-update-" + dead + "-Ab12Cd"));
    std::ofstream(tmp / ("zelvane-update-" + dead + "-Ab12Cd") / "zelvane-update.deb") << "half";
    fs::create_directories(tmp / ("zelvane-update-" + alive + "-Ef34Gh"));
    fs::create_directories(tmp / "unrelated");
    fs::create_directories(tmp / ("zelvane-update-test-" + dead + "-x"));  // another program's, named alike
    // Partial files in bin for both the dead and the living process; only the dead one's should
    // go.
    for (const std::string& owner : {dead, alive}) std::ofstream(root_ / "bin" / (".zelvane.update-" + owner + "-Xy12Zw")) << "half";
    std::ofstream(root_ / "bin" / ".zelvane.update-Qw34Er") << "half";  // an older program's name, without its id
    std::ofstream(root_ / "bin" / "notes.txt") << "mine";

    // TMPDIR is set only around check() and restored before the assertions, so a failing ASSERT
    // cannot return with it still changed.
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // The offered version equals the current one, so the cleanup has to happen even when no update
    // is found.
    server_.put("/file/latest.json", manifest_json("0.15.9", server_.url("/pkg"), sha256_hex(package_), "s"));
    auto found = Updater(config_).check();
    if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_TRUE(found) << found.error().message();

    auto names = [](const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    };
    // Removed: the dead process's partial file and the one with no process id. Kept: the target,
    // the living process's file and an unrelated file.
    EXPECT_EQ(names(root_ / "bin"), (std::set<std::string>{"zelvane", ".zelvane.update-" + alive + "-Xy12Zw", "notes.txt"}));
    // Only the dead process's download folder goes; the living one's, unrelated folders and an
    // alike-named folder of another program stay.
    EXPECT_EQ(names(tmp), (std::set<std::string>{"zelvane-update-" + alive + "-Ef34Gh", "unrelated",
                                                 "zelvane-update-test-" + dead + "-x"}));
}

// A package install without a folder for temporary files says so instead of ending the program.
TEST_F(UpdateInstall, MissingTemporaryFolderIsAClearError) {
    // A deb install is the kind that needs the temporary folder, unlike the file kind used
    // elsewhere.
    config_.kind = InstallKind::Deb;
    config_.kind_name = "deb";
    server_.put("/pkg", package_);
    auto manifest = parse_manifest(
        manifest_json("0.16.0", server_.url("/pkg"), sha256_hex(package_), key_.sign_release(package_, "0.16.0", "deb")));
    ASSERT_TRUE(manifest);
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", "/no/such/folder", 1);
    auto installed = Updater(config_).install(*manifest);
    // Restored before the assertions, for the same reason as in the cleanup test.
    if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message().starts_with(
        "there is no folder for temporary files (TMPDIR is \"/no/such/folder\"): "))
        << installed.error().message();
    // The missing folder is reported before the package is downloaded.
    EXPECT_EQ(server_.fetched("/pkg"), 0);
}

}  // namespace
}  // namespace zelvane::testing
