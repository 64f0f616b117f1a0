// Updates in the real window under Xvfb: the program checks a manifest server of the
// test's own, installs a package signed with a key pair made for the run into a temporary
// install root and relaunches the new file; a tampered package is refused with the error
// in the panel and the installed file untouched. Also the release notes dialog.
// Screenshots: build/screenshots/update-*.png.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/update_signing.hpp"
#include "tests/support/window.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kHelpers = page_prelude(100, "document.querySelector(\".update-panel\")?.innerText ?? \"no panel\"") + R"JS(
  const panel = () => document.querySelector(".update-panel");
  const button = (root, label) => [...(root?.querySelectorAll("button, a") ?? [])].find((b) => b.innerText.trim() === label);
)JS";

class UpdateFlowTest : public WindowTest {
protected:
    UpdateFlowTest() : WindowTest({.name = "update", .helpers = kHelpers, .laptop_size = true, .scripts_succeed = true}) {}

    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(home_ / "install");
        target_ = home_ / "install" / "zelvane";
        std::ofstream(target_) << kInstalled;
        fs::permissions(target_, fs::perms(0755));
        marker_ = home_ / "relaunched";

        // The new version: a program that notes its arguments, padded so that the download
        // takes a moment (the server sends it slowly).
        package_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker_.string() + "'\n";
        package_ += "# " + std::string(1 << 20, 'z') + "\n";
        server_.Get("/file/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest_, "application/json");
        });
        server_.Get("/zelvane-0.16.0", [this](const httplib::Request&, httplib::Response& res) {
            auto body = std::make_shared<std::string>(served_);
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(60ms);
                                         sink.write(body->data() + offset, std::min<size_t>(length, 16 * 1024));
                                         return true;
                                     });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_thread_ = std::thread([this] { server_.listen_after_bind(); });
        env_["ZELVANE_UPDATE_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(port_) + "/{kind}/latest.json";
        env_["ZELVANE_UPDATE_PUBLIC_KEY"] = key_.key_file_base64();
        env_["ZELVANE_UPDATE_TARGET"] = target_.string();
    }
    void TearDown() override {
        end_programs();
        display_.reset();
        if (server_thread_.joinable()) {
            server_.stop();
            server_thread_.join();
        }
        WindowTest::TearDown();
    }

    // What the server offers: `served` under a manifest naming `sha256` and `signature`.
    void offer(std::string served, const std::string& sha256, const std::string& signature) {
        served_ = std::move(served);
        manifest_ = json{{"version", "0.16.0"},
                         {"url", "http://127.0.0.1:" + std::to_string(port_) + "/zelvane-0.16.0"},
                         {"sha256", sha256},
                         {"signature", signature},
                         {"notes", "Faster clips"}}
                        .dump();
    }

    // Only the installed file is in the install folder: no staged copy was left behind.
    size_t files_in_install_root() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(home_ / "install"), fs::directory_iterator()));
    }

    static constexpr const char* kInstalled = "#!/bin/sh\necho installed 0.15.9\n";
    TestSigningKey key_;
    std::string package_, served_, manifest_;
    httplib::Server server_;
    std::thread server_thread_;
    int port_ = 0;
    fs::path target_, marker_;
};

TEST_F(UpdateFlowTest, SignedUpdateIsInstalledAndTheNewProgramRelaunched) {
    offer(package_, sha256_hex(package_), key_.sign_release(package_, "0.16.0", "file"));
    const fs::path out = home_ / "out";
    WebDriverSession s = start({"-o", out.string()});

    json r = run(s, R"JS(
        await waitFor(() => panel()?.querySelector("h2")?.innerText === "Update Available: 0.16.0", "the update panel");
        return { buttons: [...panel().querySelectorAll("button")].map((b) => b.innerText.trim()) };
    )JS");
    EXPECT_EQ(r["buttons"], json({"Update", "Skip for now"})) << r;
    screenshot(s, "available");

    // The release notes: a fresh profile under automation shows them when asked "always".
    run(s, R"JS(
        localStorage.setItem("changelogPreference", JSON.stringify("always"));
        return true;
    )JS");
    auto reloaded = s.post("/refresh", json::object());
    ASSERT_TRUE(reloaded) << reloaded.error();
    r = run(s, R"JS(
        const notes = await waitFor(() => document.querySelector("dialog[open] .changelog"), "the release notes");
        await waitFor(() => document.activeElement?.innerText === "Close", "the focused Close button");
        return { heading: notes.querySelector("h1")?.innerText, items: notes.querySelectorAll("li").length,
                 scripts: notes.querySelectorAll("script").length };
    )JS");
    EXPECT_EQ(r["heading"], "Zelvane 0.15.9") << r;
    EXPECT_GT(r["items"].get<int>(), 5) << r;
    screenshot(s, "notes");
    r = run(s, R"JS(
        document.activeElement.click();
        await waitFor(() => !document.querySelector("dialog[open]"), "the dialog to close");
        return JSON.parse(localStorage.getItem("lastChangelogShown"));
    )JS");
    EXPECT_EQ(r, "0.15.9");

    // "Update": the panel shows the download, then the new program file is in place and is
    // started with the same arguments, and this program ends.
    r = run(s, R"JS(
        await waitFor(() => button(panel(), "Update"), "the Update button");
        button(panel(), "Update").click();
        await waitFor(() => panel()?.innerText.includes("Downloading..."), "the download");
        return { progress: panel().querySelector("progress") !== null, indeterminate: !panel().querySelector("progress").hasAttribute("value") };
    )JS");
    EXPECT_EQ(r["progress"], true) << r;
    EXPECT_EQ(r["indeterminate"], true) << r;
    screenshot(s, "downloading");
    ASSERT_TRUE(eventually([&] { return fs::exists(marker_) && !read_file(marker_).empty(); }, 60s, 100ms))
        << "the new program was not started\n" << driver_->log();
    EXPECT_EQ(read_file(target_), package_);
    EXPECT_EQ(read_file(marker_), "-o\n" + out.string() + "\n");
    EXPECT_EQ(files_in_install_root(), 1u);
    EXPECT_NE(driver_->log().find("[updater] installed version 0.16.0"), std::string::npos) << driver_->log();
}

TEST_F(UpdateFlowTest, TamperedPackageIsRefusedAndTheInstalledProgramKept) {
    // The package was changed after signing; the manifest's digest matches the changed
    // bytes, so it is the signature that refuses it.
    std::string tampered = package_;
    tampered[12] = 'X';
    offer(tampered, sha256_hex(tampered), key_.sign_release(package_, "0.16.0", "file"));
    WebDriverSession s = start({});
    json r = run(s, R"JS(
        await waitFor(() => button(panel(), "Update"), "the Update button");
        button(panel(), "Update").click();
        await waitFor(() => panel()?.innerText.includes("An error occurred while updating:"), "the error");
        return { heading: panel().querySelector("h2").innerText, error: panel().querySelector(".update-error").innerText,
                 site: button(panel(), "Open site")?.getAttribute("href"), dismiss: !!button(panel(), "Dismiss") };
    )JS");
    EXPECT_EQ(r["heading"], "Update Available: 0.16.0") << r;
    EXPECT_EQ(r["error"], "the update's signature does not match the downloaded file") << r;
    EXPECT_EQ(r["site"], "https://zelvane.app") << r;
    EXPECT_EQ(r["dismiss"], true) << r;
    screenshot(s, "error");
    EXPECT_EQ(read_file(target_), kInstalled);
    EXPECT_EQ(files_in_install_root(), 1u);
    EXPECT_FALSE(fs::exists(marker_));

    // "Dismiss" hides the panel; the program keeps working.
    r = run(s, R"JS(
        button(panel(), "Dismiss").click();
        await waitFor(() => !panel(), "the panel to go");
        return document.querySelector(".top-bar .version")?.innerText;
    )JS");
    EXPECT_EQ(r, "v0.15.9");
}

}  // namespace
}  // namespace zelvane::testing
