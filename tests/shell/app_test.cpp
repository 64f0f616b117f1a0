// The real program in its real window under Xvfb, driven through its web view with
// WebKitWebDriver: start-up lines, the command bridge, job events, windows, storage.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/version.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/window.hpp"

namespace zelvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tesseract language data installed on the test machine. SetUp points every program here, so OCR
// jobs need no download. The slow-download test reads eng.traineddata from this folder to serve it
// itself.
const char* kSystemTessdata = "/usr/share/tesseract-ocr/5/tessdata";

// The start of every page script: `invoke(name, args)` answers
// {ok: value} or {err: text} instead of throwing.
const char* kHelpers = R"JS(
  const done = arguments[arguments.length - 1];
  const z = window.__ZELVANE__;
  const invoke = (name, args) => z.invoke(name, args).then((ok) => ({ ok }), (err) => ({ err: String(err) }));
)JS";

// Each test starts its programs with driver(name): their output goes to <home>/<name>.log
// and their web storage to <home>/data.
class AppTest : public WindowTest {
protected:
    // The base fixture is named "app" and is given kHelpers, so `done`, `z` and `invoke` are
    // defined in the body of every script passed to run().
    AppTest() : WindowTest({.name = "app", .helpers = kHelpers}) {}
    void SetUp() override {
        WindowTest::SetUp();
        // Added to env_ after the base SetUp has run. The slow-download test passes its own value
        // of this variable to driver() for its program.
        env_["ZELVANE_TESSDATA_DIR"] = kSystemTessdata;
    }
};

TEST_F(AppTest, StartsAnswersCommandsAndRenders) {
    WebDriver& d = driver("main");
    // The program starts with a.mp4 and b.mp4 after -i, /tmp/out after -o, and -s. The cli
    // assertions below read these back as parsed matches.
    WebDriverSession s = start(d, {"-i", "a.mp4", "b.mp4", "-o", "/tmp/out", "-s"});
    auto clip_out = home_ / "clip.mp4";

    // One script gathers every probe, so the program starts only once. Each invoke resolves to an
    // {ok} or {err} object instead of rejecting, so one failing command cannot hide the answers of
    // the rest.
    json r = run(s, R"JS(
        const [input, output] = arguments;
        return {
          label: z.label,
          port: await invoke("get_port", {}),
          token1: await invoke("get_access_token", {}),
          token2: await invoke("get_access_token", {}),
          unknown: await invoke("no_such_command", {}),
          miscased: await invoke("Get_Port", {}),
          longer: await invoke("get_portt", {}),
          shorter: await invoke("get_por", {}),
          wrongType: await invoke("clip", { inputPath: "/in.mp4", start: "5", end: 12, outputPath: "/out.mp4" }),
          missing: await invoke("concat", { outputPath: "/out.mp4" }),
          nulClip: await invoke("clip", { inputPath: input, start: 0, end: 1, outputPath: output + "\0.mkv" }),
          nulTimeline: await invoke("write_timeline", { outputPath: "/tmp/t.edl", clips: [{ inputPath: "/a\0b.mp4", start: 0, end: 1, triggerId: "k" }] }),
          badConfig: await invoke("start_job", { config: { inputVideo: 5 } }),
          noJob: await invoke("stop_job", {}),
          integerClip: await invoke("clip", { inputPath: input, start: 1, end: 3, outputPath: output }),
          cli: await invoke("shell.cli.matches", {}),
          info: await invoke("shell.app.info", {}),
          rendered: document.getElementById("root").childElementCount,
          secure: window.isSecureContext && typeof crypto.subtle === "object",
          worker: await new Promise((resolve) => {
            const w = new Worker(URL.createObjectURL(new Blob(["postMessage(6 * 7)"], { type: "text/javascript" })));
            w.onmessage = (e) => resolve(e.data);
            w.onerror = () => resolve("worker failed");
          }),
          ownFetch: await fetch("terminal/index.html").then((r) => r.status + " " + r.headers.get("content-type")),
          csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
        };
    )JS", json::array({banner_video().string(), clip_out.string()}));
    // A non-object here means the script itself failed; the driver log is printed to show why.
    ASSERT_TRUE(r.is_object()) << r.dump() << d.log();
    std::string log = d.log();

    // Start-up lines, in order, and the page sees the same port and token.
    auto greeting = log.find("Hello world! 👋🌎\n");
    auto port_line = log.find("[localhost] Starting server on port ");
    auto token_line = log.find("[localhost] Access token = ");
    ASSERT_NE(greeting, std::string::npos) << log;
    ASSERT_NE(port_line, std::string::npos) << log;
    ASSERT_NE(token_line, std::string::npos) << log;
    EXPECT_LT(greeting, port_line);
    EXPECT_LT(port_line, token_line);
    // The port and token printed at start-up are compared below with what the page's commands
    // return.
    std::string printed_port = last_value_after(log, "[localhost] Starting server on port ");
    std::string printed_token = last_value_after(log, "[localhost] Access token = ");

    EXPECT_EQ(r["label"], "main");
    ASSERT_TRUE(r["port"]["ok"].is_number_integer()) << r["port"].dump();
    EXPECT_EQ(std::to_string(r["port"]["ok"].get<int>()), printed_port);
    // The token is exactly 32 ASCII letters or digits, and asking twice gives the same token, the
    // one printed at start-up.
    EXPECT_TRUE(std::regex_match(r["token1"]["ok"].get<std::string>(), std::regex("[A-Za-z0-9]{32}"))) << r["token1"];
    EXPECT_EQ(r["token1"], r["token2"]);
    EXPECT_EQ(r["token1"]["ok"], printed_token);

    // Command lookup is exact. A miscased name, a name one letter longer and a name one letter
    // shorter all fail the same way as an unknown one, with the requested name echoed in the
    // error.
    for (const char* name : {"no_such_command", "Get_Port", "get_portt", "get_por"}) {
        std::string key = name == std::string("no_such_command") ? "unknown"
                          : name == std::string("Get_Port")      ? "miscased"
                          : name == std::string("get_portt")     ? "longer"
                                                                 : "shorter";
        EXPECT_EQ(r[key], json({{"err", std::string("command ") + name + " not found"}})) << key;
    }
    // Argument errors name both the command and the argument. Here start is given as the string
    // "5" and is refused rather than converted to a number.
    EXPECT_EQ(r["wrongType"]["err"], "command clip: argument \"start\" must be a number, not a string");
    EXPECT_EQ(r["missing"]["err"], "command concat: missing argument \"filesListPath\"");
    // A path is the whole text: the part before a NUL would name another file.
    EXPECT_EQ(r["nulClip"]["err"],
              "command clip: argument \"outputPath\" holds a NUL character, which no file path can contain");
    EXPECT_EQ(r["nulTimeline"]["err"], "command write_timeline: clips[0].inputPath holds a NUL character");
    // A config whose inputVideo is a number only has to produce some error; its wording is not
    // pinned.
    EXPECT_TRUE(r["badConfig"].contains("err")) << r["badConfig"];
    // stop_job with nothing started answers an error instead of succeeding silently.
    EXPECT_EQ(r["noJob"]["err"], "no job running");
    // Integer seconds are accepted, and the clip is cut on a worker thread; the answer is
    // the path written.
    EXPECT_EQ(r["integerClip"], json({{"ok", clip_out.string()}})) << log;
    // The file must exist on disk and be non-empty, not just be named in the answer.
    EXPECT_TRUE(fs::exists(clip_out) && fs::file_size(clip_out) > 0);

    const json& cli = r["cli"]["ok"];
    // shell.cli.matches reports each option by its long name with its value and an occurrence
    // count. -m was not given, yet it still appears with 0 occurrences.
    EXPECT_EQ(cli["input"], json({{"value", {"a.mp4", "b.mp4"}}, {"occurrences", 1}}));
    EXPECT_EQ(cli["output"], json({{"value", "/tmp/out"}, {"occurrences", 1}}));
    EXPECT_EQ(cli["auto-start"]["occurrences"], 1);
    EXPECT_EQ(cli["minimized"]["occurrences"], 0);
    // App info pairs the display name with the compiled-in kVersion.
    EXPECT_EQ(r["info"]["ok"], json({{"name", "Zelvane Beta"}, {"version", std::string(zelvane::app::kVersion)}}));

    // The page rendered under its filled-in policy, which names no remote host.
    EXPECT_GT(r["rendered"].get<int>(), 0);
    // The page must be a secure context with crypto.subtle, must be able to start a Worker from a
    // blob URL (which posts back 6 * 7 = 42), and must be able to fetch its own terminal page by a
    // relative path.
    EXPECT_EQ(r["secure"], true);
    EXPECT_EQ(r["worker"], 42);
    EXPECT_EQ(r["ownFetch"], "200 text/html; charset=utf-8");
    std::string csp = r["csp"].get<std::string>();
    // The policy must allow connections back to loopback hosts on any port, where the local server
    // listens, and must name no https origin at all.
    EXPECT_TRUE(csp.starts_with("default-src ")) << csp;
    EXPECT_NE(csp.find("connect-src data: 'self' http://127.0.0.1:*/ http://localhost:*/"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("https://"), std::string::npos) << csp;

    // The screenshot is saved to the screenshot folder for a person to look at; only the PNG
    // signature is asserted.
    auto png = s.screenshot();
    ASSERT_TRUE(png) << png.error();
    std::ofstream(screenshot_dir() / "main.png", std::ios::binary) << *png;
    EXPECT_TRUE(png->starts_with("\x89PNG"));
}

}  // namespace
}  // namespace zelvane::testing

namespace zelvane::testing {
namespace {

// One OCR trigger over the top-left quarter, reading white text.
json banner_job(const std::string& input) {
    // The crop is given only in percentages, with every pixel field at 0. The one filter is pure
    // white with threshold 18. The regex's i flag makes "kill" match whatever letter case OCR
    // reads.
    json trigger = {{"id", "kill"}, {"ai", "tesseract"}, {"modelDir", ""}, {"matchesRequired", 1},
                    {"cropFunction", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"xPercent", 0},
                                      {"yPercent", 0}, {"widthPercent", 50}, {"heightPercent", 50}}},
                    {"filters", json::array({{{"r", 255}, {"g", 255}, {"b", 255}, {"threshold", 18}}})},
                    {"parser", {{"_type", "regex"}, {"regex", "(?ims)kill"}}},
                    {"children", json::array()}, {"debug", false}};
    // The job samples two frames per second, and the event test counts trigger-run events against
    // that rate. The output folder is empty and the width and height are 0.
    return {{"inputVideo", input}, {"outputFolder", ""}, {"videoWidth", 0}, {"videoHeight", 0},
            {"samplesPerSecond", 2}, {"triggers", json::array({trigger})}, {"saveScreenshots", false}};
}

TEST_F(AppTest, StartJobDeliversItsEventsToThePage) {
    WebDriver& d = driver("job");
    WebDriverSession s = start(d);
    // Listeners for the four event names are registered before start_job, so no early event is
    // missed. A separate done listener resolves the promise the script awaits. The listeners are
    // removed once done has arrived.
    json r = run(s, R"JS(
        const events = [];
        const ids = ["duration", "speed", "trigger-run", "done"].map((name) =>
          z.listen(name, (payload, meta) => events.push({ name, payload, target: meta.target })));
        const finished = new Promise((resolve) => z.listen("done", resolve));
        const started = await invoke("start_job", { config: arguments[0] });
        if (started.err) return { started };
        await finished;
        ids.forEach((id) => z.unlisten(id));
        return { started, events };
    )JS", json::array({banner_job(banner_video().string())}));
    // start_job answers ok with null; everything the job produces after that arrives only as
    // events.
    ASSERT_EQ(r["started"], json({{"ok", nullptr}})) << r.dump() << d.log();

    const json& events = r["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["name"], "done");
    int durations = 0, runs = 0, kills = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e["target"], nullptr) << "job events go to every window";
        if (e["name"] == "duration") {
            ++durations;
            // The video lasts about 6 s, so exactly one duration event within 0.1 of 6.0 is
            // expected.
            EXPECT_NEAR(e["payload"].get<double>(), 6.0, 0.1);
        }
        if (e["name"] == "trigger-run") {
            ++runs;
            EXPECT_EQ(e["payload"]["triggerId"], "kill") << e.dump();
            // Any reading that holds KILL must be stamped at 3 s or later in the video.
            if (e["payload"]["value"].get<std::string>().find("KILL") != std::string::npos) {
                ++kills;
                EXPECT_GE(e["payload"]["timestamp"].get<double>(), 3.0);
            }
        }
    }
    EXPECT_EQ(durations, 1);
    // 6 s × 2 samples per second gives 12 runs of the single trigger.
    EXPECT_EQ(runs, 12) << "two sampled frames per second of a 6-second video";
    EXPECT_GT(kills, 0) << events.dump();
}

TEST_F(AppTest, WindowKeepsAnsweringWhileAJobStartsWithASlowDownload) {
    // The English language data is missing and comes from a server of ours that takes
    // about four seconds to send it.
    const std::string data = [] {
        // The real language file is read whole into memory and served from there; an empty read
        // fails the test at once.
        std::ifstream in(std::string(kSystemTessdata) + "/eng.traineddata", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    ASSERT_FALSE(data.empty());
    httplib::Server server;
    server.Get("/tesseract-ocr/tessdata/raw/4.00/eng.traineddata", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(data.size(), "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     // Each chunk follows a 100 ms pause and is about a fortieth
                                     // of the file, capped at 1 MiB and at the length httplib asks
                                     // for. When neither cap applies, about 40 chunks take about 4
                                     // s.
                                     size_t n = std::min<size_t>(length, std::min<size_t>(data.size() / 40 + 1, 1 << 20));
                                     return sink.write(data.data() + offset, n);
                                 });
    });
    // bind_to_any_port picks a free loopback port, which becomes the download base URL given to
    // the program.
    int http_port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    // An empty language folder forces the job start to download eng.traineddata from the server
    // above.
    fs::path tessdata = home_ / "empty-tessdata";
    fs::create_directories(tessdata);

    // These per-driver variables replace the fixture's folder and send downloads to the local
    // server.
    WebDriver& d = driver("slow-start", {{"ZELVANE_TESSDATA_DIR", tessdata.string()},
                                         {"ZELVANE_TESSDATA_BASE_URL", "http://127.0.0.1:" + std::to_string(http_port)}});
    WebDriverSession s = start(d);
    // While the start runs, the page keeps asking the window for its port: each answer is
    // one turn of the window's main loop. A stop sent right after the start waits for it.
    json r = run(s, R"JS(
        const t0 = performance.now();
        const order = [];
        const doneSeen = new Promise((resolve) => z.listen("done", resolve));
        let settled = false;
        const start = invoke("start_job", { config: arguments[0] }).then((v) => { settled = true; order.push("start"); return v; });
        const stop = invoke("stop_job", {}).then((v) => { order.push("stop"); return v; });
        let longest = 0, answered = 0;
        while (!settled) {
          const a = performance.now();
          await invoke("get_port", {});
          longest = Math.max(longest, performance.now() - a);
          if (!settled) answered++;
        }
        const startMs = performance.now() - t0;
        const [started, stopped] = await Promise.all([start, stop]);
        await doneSeen;
        return { started, stopped, order, longest, answered, startMs };
    )JS", json::array({banner_job(banner_video().string())}));
    // The server is stopped and its thread joined only after the script returns, so the download
    // can finish while the job starts.
    server.stop();
    serving.join();

    ASSERT_EQ(r["started"], json({{"ok", nullptr}})) << r.dump() << d.log();
    EXPECT_EQ(r["stopped"], json({{"ok", nullptr}})) << r.dump();
    EXPECT_EQ(r["order"], json({"start", "stop"})) << "the stop waits for the start before it";
    EXPECT_TRUE(fs::exists(tessdata / "eng.traineddata")) << "the start downloaded the language data";
    // The timings are printed for a person to read and are not asserted: the whole start time, the
    // number of commands answered meanwhile, and the longest single get_port round trip.
    std::printf("job start with a slow language download: %.0f ms; the window answered %d commands meanwhile, "
                "longest main-loop stall %.0f ms\n",
                r["startMs"].get<double>(), r["answered"].get<int>(), r["longest"].get<double>());
    // More than two get_port answers while the start was still pending shows the download did not
    // stall the window's main loop.
    EXPECT_GT(r["answered"].get<int>(), 2) << "the window answered other commands while the job started";
}

TEST_F(AppTest, TerminalWindowOpensOnceAndReceivesTheLog) {
    WebDriver& d = driver("terminal");
    WebDriverSession s = start(d);
    // The page's own opener: show the window when it exists, otherwise create it. The
    // clip starts while the new page is still loading, so its first lines wait for ready().
    auto clip_out = home_ / "terminal-clip.mp4";
    json r = run(s, R"JS(
        const [input, output] = arguments;
        const open = async () => {
          const shown = await invoke("shell.window.show", { label: "terminal" });
          if (shown.ok) return "shown";
          const created = await invoke("shell.window.create", { label: "terminal", url: "terminal/index.html",
            title: "Zelvane v0.15.9 - Terminal", width: 800, height: 600, center: true, visible: true });
          return created.err ? created.err : "created";
        };
        const mainLog = [];
        z.listen("log", (line) => mainLog.push(line));
        const first = await open();
        const clip = await invoke("clip", { inputPath: input, start: 0, end: 1, outputPath: output });
        const second = await open();
        const again = await invoke("shell.window.create", { label: "terminal", url: "terminal/index.html" });
        return { first, clip, second, again, mainLog };
    )JS", json::array({banner_video().string(), clip_out.string()}));
    // The first open creates the window, because show fails for a label that does not exist yet.
    // The second open finds the window and shows it. A second create with the same label is
    // refused.
    EXPECT_EQ(r["first"], "created");
    EXPECT_EQ(r["clip"], json({{"ok", clip_out.string()}}));
    EXPECT_EQ(r["second"], "shown");
    EXPECT_EQ(r["again"]["err"], "a window with label terminal already exists");
    EXPECT_EQ(r["mainLog"], json::array()) << "log lines go to the terminal window only";

    // WebDriver sees exactly two windows: the main one and the terminal.
    auto handles = s.get("/window/handles");
    ASSERT_TRUE(handles) << handles.error();
    EXPECT_EQ(handles->size(), 2u) << handles->dump();

    // If the request for the current handle fails, the empty string matches no handle. The loop
    // then switches to every window in turn, and the last one switched to becomes the target of
    // the next script.
    std::string main_handle = s.get("/window").value_or(json("")).get<std::string>();
    for (const auto& h : *handles) {
        if (h != main_handle) {
            ASSERT_TRUE(s.post("/window", {{"handle", h}}));
        }
    }
    // Polls up to 100 × 100 ms = 10 s for the clip's last log line to reach the terminal page's
    // text.
    json lines = run(s, R"JS(
        for (let i = 0; i < 100 && !document.body.innerText.includes("[ui] Clip saved"); i++)
          await new Promise((resolve) => setTimeout(resolve, 100));
        return { label: z.label, text: document.body.innerText, title: document.title };
    )JS");
    EXPECT_EQ(lines["label"], "terminal");
    std::string text = lines["text"].get<std::string>();
    EXPECT_NE(text.find("[ui] Ready. Waiting for commands from the UI."), std::string::npos) << text;
    EXPECT_NE(text.find("[clip] input_path: " + banner_video().string()), std::string::npos) << text;
    EXPECT_NE(text.find("[ui] Clip saved to " + clip_out.string()), std::string::npos) << text;
    // The order in the text shows the clip's lines, logged while the page was still loading, were
    // delivered after its ready line.
    EXPECT_LT(text.find("[ui] Ready."), text.find("[clip] input_path"));
}

TEST_F(AppTest, ExitEndsTheRunningJobsFfmpeg) {
    // FFmpeg blocks opening a named pipe nobody writes: the job runs until someone ends it.
    fs::path fifo = home_ / "never-written.fifo";
    // mkfifo must return 0; the job and the clip below both take this pipe as their input and wait
    // on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WebDriver& d = driver("exit");
    WebDriverSession s = start(d);
    json r = run(s, R"JS(return await invoke("start_job", { config: arguments[0] });)JS",
                 json::array({banner_job(fifo.string())}));
    ASSERT_EQ(r, json({{"ok", nullptr}})) << d.log();
    ASSERT_FALSE(processes_mentioning(fifo.string()).empty()) << "the job's FFmpeg runs";
    // An export that is being written when the window goes: its staged file goes with it.
    fs::path out = home_ / "export";
    fs::create_directories(out);
    (void)s.post("/execute/sync", {{"script", "window.__ZELVANE__.invoke('clip', arguments[0]); return 1;"},
                                   {"args", json::array({{{"inputPath", fifo.string()}, {"start", 0}, {"end", 1},
                                                          {"outputPath", (out / "clip.mp4").string()}}})}});
    // The clip above was posted without waiting for its promise, because its input is the FIFO and
    // it never finishes. This loop waits up to 10 s for its staged file to appear in the export
    // folder.
    bool staged = false;
    for (int i = 0; i < 100 && !staged; ++i) {
        staged = !fs::is_empty(out);
        if (!staged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(staged) << "the export began";

    // The page asks the process to exit; that call never answers.
    (void)s.post("/execute/sync", {{"script", "window.__ZELVANE__.invoke('shell.process.exit', { code: 0 }); return 1;"},
                                   {"args", json::array()}});
    // Polls up to 10 s for every process naming the FIFO to disappear after the exit request.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = processes_mentioning(fifo.string()).empty();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended) << "FFmpeg outlived the program";
    // Any name still listed in the export folder is a staged file that outlived the program.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
}

TEST_F(AppTest, WebStorageSurvivesARestart) {
    WebDriver& d = driver("storage");
    {
        // The first session ends when its block closes, before the same driver starts the program
        // again.
        WebDriverSession s = start(d);
        json written = run(s, R"JS(
            localStorage.setItem("probe", "kept");
            const db = await new Promise((resolve, reject) => {
              const open = indexedDB.open("probe-db", 1);
              open.onupgradeneeded = () => open.result.createObjectStore("things");
              open.onsuccess = () => resolve(open.result);
              open.onerror = () => reject(open.error);
            });
            await new Promise((resolve, reject) => {
              const tx = db.transaction("things", "readwrite");
              tx.objectStore("things").put({ answer: 42 }, "key");
              tx.oncomplete = resolve;
              tx.onerror = () => reject(tx.error);
            });
            db.close();
            return "written";
        )JS");
        ASSERT_EQ(written, "written");
    }
    // Same driver, so the same data folder under the test home as the first start.
    WebDriverSession s = start(d);
    // onupgradeneeded creates an empty store only if the database is new, in which case get finds
    // nothing and resolves null, failing the comparison below.
    json read = run(s, R"JS(
        const db = await new Promise((resolve, reject) => {
          const open = indexedDB.open("probe-db", 1);
          open.onupgradeneeded = () => open.result.createObjectStore("things");
          open.onsuccess = () => resolve(open.result);
          open.onerror = () => reject(open.error);
        });
        const value = await new Promise((resolve) => {
          const get = db.transaction("things").objectStore("things").get("key");
          get.onsuccess = () => resolve(get.result ?? null);
        });
        return { local: localStorage.getItem("probe"), indexed: value };
    )JS");
    EXPECT_EQ(read, json({{"local", "kept"}, {"indexed", {{"answer", 42}}}})) << d.log();
    EXPECT_TRUE(fs::exists(home_ / "data" / "zelvane")) << "web storage lives in $XDG_DATA_HOME/zelvane";
}

TEST_F(AppTest, TwoInstancesRunSideBySide) {
    WebDriver& d1 = driver("first");
    WebDriver& d2 = driver("second");
    // Both programs run at once, from two drivers with separate logs and outputs.
    WebDriverSession s1 = start(d1);
    WebDriverSession s2 = start(d2);
    const char* ask = R"JS(return { port: (await invoke("get_port", {})).ok, token: (await invoke("get_access_token", {})).ok };)JS";
    json a = run(s1, ask);
    json b = run(s2, ask);
    ASSERT_TRUE(a["port"].is_number() && b["port"].is_number()) << a << b;
    // Each instance chooses its own port and its own token.
    EXPECT_NE(a["port"], b["port"]);
    EXPECT_NE(a["token"], b["token"]);
    // Each page talks to its own program.
    EXPECT_EQ(std::to_string(a["port"].get<int>()), last_value_after(d1.log(), "[localhost] Starting server on port "));
    EXPECT_EQ(std::to_string(b["port"].get<int>()), last_value_after(d2.log(), "[localhost] Starting server on port "));
    EXPECT_EQ(a["token"], last_value_after(d1.log(), "[localhost] Access token = "));
    EXPECT_EQ(b["token"], last_value_after(d2.log(), "[localhost] Access token = "));
    // The port a page gets is where its own program's server listens: it takes that page's
    // token (an unknown route past the gate) and refuses the other one's.
    for (const auto& [mine, theirs] : {std::pair{a, b}, std::pair{b, a}}) {
        auto port = mine["port"].get<uint16_t>();
        auto ask = [&](const json& with) {
            return zelvane::testing::raw_request(port, "GET", "/nothing?access_token=" + with["token"].get<std::string>());
        };
        auto own = ask(mine);
        // A page's own token gets past the gate to the router, which answers 500 for the unknown
        // path. The other instance's token is stopped with 403.
        EXPECT_EQ(own.status, 500) << port;
        EXPECT_EQ(own.body, "Unrecognized request");
        EXPECT_EQ(ask(theirs).status, 403) << port;
    }
}

TEST_F(AppTest, CommandLineSelectsTheConfigAndReplacesTheInputsAndBothSurviveARestart) {
    WebDriver& d = driver("command-line");
    // Reads what the page shows and keeps: the picker's text and cover, the selected
    // configuration's triggers in the library, and the input list.
    const char* look = R"JS(
        const until = async (ok) => { for (let i = 0; i < 200 && !(await ok()); i++) await new Promise((r) => setTimeout(r, 50)); };
        const open = () => new Promise((resolve, reject) => {
          const req = indexedDB.open("zelvane-db");
          req.onsuccess = () => resolve(req.result);
          req.onerror = () => reject(req.error);
        });
        const all = (db, store) => new Promise((resolve, reject) => {
          const req = db.transaction(store).objectStore(store).getAll();
          req.onsuccess = () => resolve(req.result);
          req.onerror = () => reject(req.error);
        });
        const read = async () => {
          const db = await open();
          try {
            const names = [...db.objectStoreNames];
            if (!names.includes("triggers") || !names.includes("sources")) return null;
            const triggers = (await all(db, "triggers")).filter((t) => t.configId === "valorant");
            const sources = (await all(db, "sources")).map((s) => s.path).sort();
            return { triggers: triggers.length, sources };
          } finally { db.close(); }
        };
        // Waits (bounded) for the expected picker text and inputs, then reports what it sees.
        const [title, paths] = [arguments[0], arguments[1]];
        let state = null;
        await until(async () => {
          state = await read();
          const input = document.querySelector(".picker input");
          return state && state.triggers > 0 && JSON.stringify(state.sources) === JSON.stringify(paths) &&
                 input && input.value === title;
        });
        const input = document.querySelector(".picker input");
        return { ...state, picker: input ? input.value : null,
                 cover: !!document.querySelector(".picker .selected-cover"),
                 selected: JSON.parse(localStorage.getItem("selectedConfigId") ?? "null") };
    )JS";
    {
        // First start: the config after -c and one input after -i. The look script is given the
        // expected picker title and input list, and waits up to 200 × 50 ms for the page to show
        // them.
        WebDriverSession s = start(d, {"-c", "valorant-tensorflow", "-i", "/videos/old.mp4"});
        json shown = run(s, look, {"Valorant (tensorflow beta)", {"/videos/old.mp4"}});
        EXPECT_EQ(shown["picker"], "Valorant (tensorflow beta)") << shown << d.log();
        EXPECT_EQ(shown["sources"], json({"/videos/old.mp4"})) << shown;
    }
    // The picker title and sorted input paths expected from the second start and again from the
    // third.
    const json expected = {"Valorant", {"/videos/a.mp4", "/videos/b.mp4"}};
    {
        // The inputs given replace the list; the configuration given is selected.
        WebDriverSession s = start(d, {"-c", "valorant", "-i", "/videos/a.mp4", "/videos/b.mp4"});
        json shown = run(s, look, expected);
        EXPECT_EQ(shown["selected"], "valorant") << shown << d.log();
        EXPECT_EQ(shown["picker"], "Valorant") << shown;
        // The selected picker shows a cover image, and IndexedDB holds 14 triggers whose configId
        // matches the selected configuration.
        EXPECT_TRUE(shown["cover"].get<bool>()) << shown;
        EXPECT_EQ(shown["triggers"], 14) << shown;
        EXPECT_EQ(shown["sources"], json({"/videos/a.mp4", "/videos/b.mp4"})) << shown;
    }
    // Started again without options, the page shows the same.
    WebDriverSession s = start(d);
    json shown = run(s, look, expected);
    EXPECT_EQ(shown["selected"], "valorant") << shown << d.log();
    EXPECT_EQ(shown["picker"], "Valorant") << shown;
    EXPECT_EQ(shown["triggers"], 14) << shown;
    EXPECT_EQ(shown["sources"], json({"/videos/a.mp4", "/videos/b.mp4"})) << shown;
}

TEST_F(AppTest, UnknownOptionStartsNormally) {
    WebDriver& d = driver("unknown-option");
    WebDriverSession s = start(d, {"--no-such-option"});
    json r = run(s, R"JS(return { cli: await invoke("shell.cli.matches", {}), port: await invoke("get_port", {}) };)JS");
    EXPECT_TRUE(r["port"]["ok"].is_number()) << r;
    // The parse failure is kept for the page: shell.cli.matches answers an error naming the
    // option, while other commands such as get_port still work.
    ASSERT_TRUE(r["cli"].contains("err")) << r;
    EXPECT_NE(r["cli"]["err"].get<std::string>().find("--no-such-option"), std::string::npos);
    // The native side says nothing about it (the page's own console lines aside).
    std::istringstream log(d.log());
    // Lines holding CONSOLE come from the page's console and are skipped; any other line naming
    // the option would be output from the native side.
    for (std::string line; std::getline(log, line);) {
        if (line.find("CONSOLE") == std::string::npos) {
            EXPECT_EQ(line.find("no-such-option"), std::string::npos) << line;
        }
    }
}

TEST_F(AppTest, ShellServicesForThePage) {
    // A small HTTP server of the test's own for the page's HTTP service.
    httplib::Server server;
    // Echoes the method and body as JSON and copies X-Test into X-Seen, so the page's fetch shows
    // headers travelling in both directions.
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Seen", req.get_header_value("X-Test"));
        res.set_content(json({{"method", req.method}, {"body", req.body}}).dump(), "application/json");
    });
    // /moved redirects to /bytes, which answers 404 with three binary bytes. This checks both that
    // redirects are followed and that non-200 bodies are kept.
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/bytes"); });
    server.Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(std::string("\x00\xff\x10", 3), "application/octet-stream");
    });
    int http_port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    // outside/deep lies outside the cache folder that the file commands are limited to.
    fs::create_directories(home_ / "outside" / "deep");
    // Links inside the cache folder that lead out of it.
    fs::path cache_dir = home_ / "cache" / "io.zelvane.desktop";
    fs::create_directories(cache_dir);
    // down is a directory link leading out of the cache. dangling points at a file that does not
    // exist yet, so writing through it would create a file outside.
    fs::create_directory_symlink(home_ / "outside" / "deep", cache_dir / "down");
    fs::create_symlink(home_ / "outside" / "planted.txt", cache_dir / "dangling");
    WebDriver& d = driver("services");
    WebDriverSession s = start(d);
    json r = run(s, R"JS(
        const [outside, base] = arguments;
        const cache = (await invoke("shell.path.appCacheDir", {})).ok;
        const inside = cache + "/probe";
        return {
          cache,
          mkdir: await invoke("shell.fs.mkdir", { path: inside + "/deep/er", recursive: true }),
          write: await invoke("shell.fs.writeTextFile", { path: inside + "/a.txt", contents: "hello" }),
          list: await invoke("shell.fs.readDir", { path: inside }),
          existsInside: await invoke("shell.fs.exists", { path: inside + "/a.txt" }),
          existsElsewhere: await invoke("shell.fs.exists", { path: outside }),
          existsNot: await invoke("shell.fs.exists", { path: outside + "/nothing" }),
          writeOutside: await invoke("shell.fs.writeTextFile", { path: outside + "/b.txt", contents: "x" }),
          listOutside: await invoke("shell.fs.readDir", { path: outside }),
          mkdirOutside: await invoke("shell.fs.mkdir", { path: outside + "/new" }),
          escape: await invoke("shell.fs.writeTextFile", { path: inside + "/../../../outside/c.txt", contents: "x" }),
          removeOutside: await invoke("shell.fs.remove", { path: outside, recursive: true }),
          removeNonEmpty: await invoke("shell.fs.remove", { path: inside }),
          remove: await invoke("shell.fs.remove", { path: inside, recursive: true }),
          gone: await invoke("shell.fs.exists", { path: inside }),
          join: await invoke("shell.path.join", { parts: ["/videos", "runs/", "../clip.mp4"] }),
          ext: await invoke("shell.path.extname", { path: "/x/clip.final.MP4" }),
          noExt: await invoke("shell.path.extname", { path: "/x/.hidden" }),
          base: await invoke("shell.path.basename", { path: "/x/clip.mp4", ext: ".mp4" }),
          current: await invoke("shell.window.current", {}),
          post: await invoke("shell.http.fetch", { url: base + "/echo", method: "POST", headers: { "X-Test": "yes" }, body: "payload" }),
          redirected: await invoke("shell.http.fetch", { url: base + "/moved", responseType: "base64" }),
          notHttp: await invoke("shell.http.fetch", { url: "file:///etc/hostname" }),
          badHeaders: await invoke("shell.http.fetch", { url: base + "/echo", headers: { "X-Test": 1 } }),
          openScript: await invoke("shell.opener.open", { target: "javascript:alert(1)" }),
          openRelative: await invoke("shell.opener.open", { target: "some/file.mp4" }),
          openPath: await invoke("shell.opener.open", { target: outside }),
          openFileUri: await invoke("shell.opener.open", { target: "file://" + outside }),
          linkWrite: await invoke("shell.fs.writeTextFile", { path: cache + "/down/../escaped.txt", contents: "x" }),
          linkMkdir: await invoke("shell.fs.mkdir", { path: cache + "/gap/../down/../made", recursive: true }),
          danglingWrite: await invoke("shell.fs.writeTextFile", { path: cache + "/dangling", contents: "x" }),
          linkList: await invoke("shell.fs.readDir", { path: cache + "/down/.." }),
          removeLink: await invoke("shell.fs.remove", { path: cache + "/down" }),
          notify: await invoke("shell.notification.send", { title: "Clips saved", body: "3 clips" }),
        };
    )JS", json::array({(home_ / "outside").string(), "http://127.0.0.1:" + std::to_string(http_port)}));
    server.stop();
    serving.join();

    std::string cache = (home_ / "cache" / "io.zelvane.desktop").string();
    // appCacheDir must equal cache_dir; the mkdir, write, list, remove and link calls are checked
    // against that folder, while exists is also tried on outside paths.
    EXPECT_EQ(r["cache"], cache);
    EXPECT_EQ(r["mkdir"], json({{"ok", nullptr}}));
    EXPECT_EQ(r["write"], json({{"ok", nullptr}}));
    // readDir answers a.txt before deep, although deep was made first. Each entry carries its full
    // path and a directory flag.
    EXPECT_EQ(r["list"]["ok"], json::parse(R"([{"name":"a.txt","path":")" + cache + R"(/probe/a.txt","isDirectory":false},
                                               {"name":"deep","path":")" + cache + R"(/probe/deep","isDirectory":true}])"));
    EXPECT_EQ(r["existsInside"]["ok"], true);
    // exists answers for a path outside the cache folder, unlike the other file commands.
    EXPECT_EQ(r["existsElsewhere"]["ok"], true);
    EXPECT_EQ(r["existsNot"]["ok"], false);
    // Each denied call must fail with the path-not-allowed prefix. The list covers plain outside
    // paths, a .. escape, and paths that leave the folder through the down link or the dangling
    // link.
    for (const char* denied : {"writeOutside", "listOutside", "mkdirOutside", "escape", "removeOutside", "linkWrite",
                               "linkMkdir", "danglingWrite", "linkList"})
        EXPECT_TRUE(r[denied].contains("err") && r[denied]["err"].get<std::string>().starts_with("path not allowed: "))
            << denied << ": " << r[denied];
    // None of the denied calls may have left a file or folder behind outside.
    EXPECT_FALSE(fs::exists(home_ / "outside" / "b.txt"));
    EXPECT_FALSE(fs::exists(home_ / "outside" / "c.txt"));
    EXPECT_FALSE(fs::exists(home_ / "outside" / "escaped.txt"));
    EXPECT_FALSE(fs::exists(home_ / "outside" / "made"));
    EXPECT_FALSE(fs::exists(home_ / "outside" / "planted.txt"));
    // Removing a link inside the scope removes the link, never what it leads to.
    EXPECT_EQ(r["removeLink"], json({{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache_dir / "down")));
    EXPECT_TRUE(fs::exists(home_ / "outside" / "deep"));
    EXPECT_TRUE(fs::exists(home_ / "outside"));
    // Removing a non-empty folder without recursive fails. With recursive it succeeds, and exists
    // then answers false.
    EXPECT_TRUE(r["removeNonEmpty"].contains("err")) << r["removeNonEmpty"];
    EXPECT_EQ(r["remove"], json({{"ok", nullptr}}));
    EXPECT_EQ(r["gone"]["ok"], false);

    // join resolves .. and drops the trailing slash: /videos, runs/ and ../clip.mp4 give
    // /videos/clip.mp4.
    EXPECT_EQ(r["join"]["ok"], "/videos/clip.mp4");
    // extname keeps the letter case and drops the dot. A name that is only a leading dot and text
    // has no extension. basename strips the given suffix.
    EXPECT_EQ(r["ext"]["ok"], "MP4");
    EXPECT_EQ(r["noExt"]["ok"], "");
    EXPECT_EQ(r["base"]["ok"], "clip");
    EXPECT_EQ(r["current"]["ok"], json({{"label", "main"}}));

    const json& post = r["post"]["ok"];
    EXPECT_EQ(post["status"], 200) << r["post"];
    // Response header names come back in lower case.
    EXPECT_EQ(post["headers"]["x-seen"], "yes");
    EXPECT_EQ(json::parse(post["body"].get<std::string>()), json({{"method", "POST"}, {"body", "payload"}}));
    // The redirect is followed, and the 404 from /bytes comes back as an ok answer rather than an
    // error, with its body base64-encoded.
    EXPECT_EQ(r["redirected"]["ok"]["status"], 404) << r["redirected"];
    EXPECT_EQ(r["redirected"]["ok"]["body"], "AP8Q");  // the three bytes 00 ff 10
    // A scheme other than http or https is refused before any request is made.
    EXPECT_EQ(r["notHttp"]["err"], "only http and https URLs are allowed: file:///etc/hostname");
    EXPECT_EQ(r["badHeaders"]["err"],
              "command shell.http.fetch: argument \"headers\" must be an object of strings, not one holding an integer");
    // Only mailto:, tel: and http(s) links are opened; files and other schemes never are.
    for (auto [key, target] : {std::pair{"openScript", std::string("javascript:alert(1)")},
                               {"openRelative", std::string("some/file.mp4")},
                               {"openPath", (home_ / "outside").string()},
                               {"openFileUri", "file://" + (home_ / "outside").string()}})
        EXPECT_EQ(r[key], json({{"err", "not allowed to open " + target}})) << key;
    // No notification service on this display: the page still gets its answer.
    EXPECT_EQ(r["notify"], json({{"ok", nullptr}}));
}

// Stops a test's HTTP server (after `before`, e.g. releasing stalled handlers) and joins
// its thread however the test ends.
struct StopServer {
    // These are references, so a StopServer must not outlive the server and thread it stops.
    httplib::Server& server;
    std::thread& thread;
    // Runs first, so a handler still waiting on the test can return before the server is stopped.
    std::function<void()> before = [] {};
    ~StopServer() {
        before();
        server.stop();
        // joinable skips the join for a thread that was never started or has already been joined.
        if (thread.joinable()) thread.join();
    }
};

// The bridge answers only the application's own page in the window's top frame, and no
// window leaves the application's own pages: a link to the outside opens in the user's
// browser (here a stand-in that writes down what it was given) when the user follows it.
TEST_F(AppTest, BridgeAndWindowsStayWithTheApplicationsOwnPages) {
    // Incremented by the catch-all handler on the server's own threads, hence atomic.
    std::atomic<int> outside_hits{0};
    httplib::Server server;
    server.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++outside_hits;
        res.set_content("<html><body>outside</body></html>", "text/html");
    });
    int http_port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    StopServer stop{server, serving};
    std::string base = "http://127.0.0.1:" + std::to_string(http_port);

    fs::path browser = home_ / "fake-browser";
    fs::path opened = home_ / "browser.txt";
    // A script registered below as the user's browser; it appends the URL it is given to
    // browser.txt.
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    fs::create_directories(home_ / "data" / "applications");
    // This desktop entry and the mimeapps.list below, in the test home's data and config folders,
    // make the script the default handler for http and https.
    std::ofstream(home_ / "data" / "applications" / "fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(home_ / "config");
    std::ofstream(home_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
           "x-scheme-handler/https=fake-browser.desktop\n";

    WebDriver& d = driver("own-pages");
    WebDriverSession s = start(d);
    json r = run(s, R"JS(
        const base = arguments[0];
        // A sub-frame of our own page posting to the handler itself.
        const frame = document.createElement("iframe");
        document.body.appendChild(frame);
        await new Promise((resolve) => setTimeout(resolve, 200));
        let subFrame;
        try {
          subFrame = await frame.contentWindow.webkit.messageHandlers.zelvane
            .postMessage({ kind: "invoke", name: "get_access_token", args: {} })
            .then((ok) => ({ ok }), (err) => ({ err: String(err) }));
        } catch (e) {
          subFrame = { threw: String(e) };
        }
        const windows = {};
        for (const url of [base + "/window", "file:///etc/hostname", "about:blank", "zelvane://elsewhere/index.html",
                           "javascript:alert(1)"])
          windows[url] = await invoke("shell.window.create", { label: "w" + Object.keys(windows).length, url });
        // Navigations the page starts by itself go nowhere.
        window.open(base + "/popup");
        setTimeout(() => { location.href = base + "/script"; }, 0);
        const link = document.createElement("a");
        link.id = "outside-link";
        link.href = base + "/clicked";
        link.textContent = "outside";
        link.style.cssText = "position:fixed;left:0;top:0;width:200px;height:100px;z-index:99999;background:#fff;display:block";
        document.body.appendChild(link);
        return { subFrame, windows };
    )JS", json::array({base}));
    ASSERT_TRUE(r.is_object()) << r.dump() << d.log();
    // The sub-frame's call must not succeed; a rejection or a throw both pass.
    EXPECT_FALSE(r["subFrame"].contains("ok")) << r["subFrame"];
    // Each shell.window.create target is refused with its own URL echoed back. The targets are an
    // outside http page, a file, about:blank, another host under the app's scheme, and a script
    // URL.
    for (auto& [url, answer] : r["windows"].items())
        EXPECT_EQ(answer, json({{"err", "only the application's own pages can be opened in a window: " + url}})) << url;

    // Gives the page's own window.open and location change time to be handled before the link is
    // clicked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto element = s.post("/element", {{"using", "css selector"}, {"value", "#outside-link"}});
    ASSERT_TRUE(element) << element.error();
    // The element reference is read as the only value in the returned object, whatever its key.
    std::string element_id = element->begin().value().get<std::string>();
    auto clicked = s.post("/element/" + element_id + "/click", json::object());
    EXPECT_TRUE(clicked) << clicked.error();

    std::string browser_got;
    // Polls up to 50 × 100 ms = 5 s for the browser script to write the clicked URL.
    for (int i = 0; i < 50 && browser_got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(opened);
        std::getline(in, browser_got);
    }
    EXPECT_EQ(browser_got, base + "/clicked");
    // After the click the view is still on its own start page, and the bridge object is still
    // present.
    json after = run(s, R"JS(return { href: location.href, bridge: typeof z === "object" && z !== null };)JS");
    EXPECT_EQ(after, json({{"href", "zelvane://app/index.html"}, {"bridge", true}})) << d.log();
    auto handles = s.get("/window/handles");
    ASSERT_TRUE(handles) << handles.error();
    // One handle means window.open left no second window.
    EXPECT_EQ(handles->size(), 1u) << handles->dump();
    EXPECT_EQ(outside_hits.load(), 0) << "the view never loaded an outside page";
}

// The page's HTTP requests run apart from the export commands and are bounded: servers
// that never answer hold up no clip and are given up, and an oversized body is refused.
TEST_F(AppTest, PageHttpIsBoundedAndNeverHoldsUpExports) {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    httplib::Server server;
    server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        // Sends nothing until the test ends (at most 60 s).
        std::unique_lock lock(mutex);
        // Returns once release sets done, or after 60 s, whichever comes first.
        released.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
        res.set_content("late", "text/plain");
    });
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        // (32 << 20) + 1 = 33554433 bytes, one more than the 33554432-byte limit named in the
        // expected error.
        res.set_content(std::string((32u << 20) + 1, 'x'), "application/octet-stream");
    });
    // Twelve server threads, so the four stalled handlers leave threads free to answer /big.
    server.new_task_queue = [] { return new httplib::ThreadPool(12); };
    int http_port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        released.notify_all();
    };
    // release runs before stop and unblocks the stalled handlers, so server.stop and the join can
    // finish even when an assertion ends the test early.
    StopServer stop{server, serving, release};
    std::string base = "http://127.0.0.1:" + std::to_string(http_port);

    WebDriver& d = driver("page-http");
    WebDriverSession s = start(d);
    auto clip_out = home_ / "http-clip.mp4";
    json r = run(s, R"JS(
        const [base, input, output] = arguments;
        const order = [];
        const track = (name, promise) => promise.then((answer) => { order.push(name); return answer; });
        const stalls = [1, 2, 3, 4].map((i) => track("stall", invoke("shell.http.fetch", { url: base + "/stall?" + i })));
        const clip = await track("clip", invoke("clip", { inputPath: input, start: 0, end: 1, outputPath: output }));
        const big = await invoke("shell.http.fetch", { url: base + "/big" });
        return { clip, big, stalls: await Promise.all(stalls), order };
    )JS", json::array({base, banner_video().string(), clip_out.string()}));
    ASSERT_TRUE(r.is_object()) << r.dump() << d.log();
    EXPECT_EQ(r["clip"], json({{"ok", clip_out.string()}})) << d.log();
    // The clip was requested after four stalled fetches, yet it settles before any of them.
    EXPECT_EQ(r["order"][0], "clip") << r["order"];
    EXPECT_EQ(r["big"], json({{"err", "response body larger than 33554432 bytes: " + base + "/big"}}));
    // Every stalled fetch ends in an error before the test releases its handler, so the program
    // gave up on each one itself.
    for (const auto& stall : r["stalls"]) EXPECT_TRUE(stall.contains("err")) << stall;
}

// Messages that reach the bridge without going through invoke() (the page's own side of
// the channel: a call event holding any JSON): each is refused with a text and the
// program carries on.
TEST_F(AppTest, MalformedBridgeMessagesAreRefusedAndTheProgramLives) {
    WebDriver& d = driver("malformed");
    WebDriverSession s = start(d);
    // raw fires a bridge call event holding an id and the message, then resolves on the reply
    // event that carries the same id. Ids start at 1e9 and count up.
    json r = run(s, R"JS(
        let nextRaw = 1e9;
        const raw = (message) => new Promise((resolve) => {
          const id = nextRaw++;
          const onReply = (e) => {
            const reply = JSON.parse(e.detail);
            if (reply.id !== id) return;
            window.removeEventListener("zelvane-bridge-reply", onReply);
            resolve("err" in reply ? { err: reply.err } : { ok: reply.ok });
          };
          window.addEventListener("zelvane-bridge-reply", onReply);
          window.dispatchEvent(new CustomEvent("zelvane-bridge-call", { detail: JSON.stringify({ id, message }) }));
        });
        const out = [];
        for (const message of arguments[0]) out.push(await raw(message));
        out.push(await invoke("get_port", {}));
        return out;
    )JS", json::array({json::array({
        5, "text", nullptr, json::array({1, 2}), json::object(),
        {{"kind", 5}}, {{"kind", nullptr}}, {{"kind", json::object()}}, {{"kind", "other"}},
        {{"kind", "invoke"}}, {{"kind", "invoke"}, {"name", 5}},
        {{"kind", "invoke"}, {"name", "get_port"}, {"args", 5}},
        {{"kind", "invoke"}, {"name", "get_port"}, {"args", json::array()}},
    })}));
    ASSERT_TRUE(r.is_array()) << r.dump() << d.log();
    // Messages that are not objects fail first. A kind other than invoke or ready fails next, then
    // a missing or non-string name. Finally, args that are not an object are reported by the named
    // command.
    const std::vector<std::string> expected = {
        "malformed bridge message: not a JSON object",
        "malformed bridge message: not a JSON object",
        "malformed bridge message: not a JSON object",
        "malformed bridge message: not a JSON object",
        "malformed bridge message: \"kind\" must be \"invoke\" or \"ready\"",
        "malformed bridge message: \"kind\" must be \"invoke\" or \"ready\"",
        "malformed bridge message: \"kind\" must be \"invoke\" or \"ready\"",
        "malformed bridge message: \"kind\" must be \"invoke\" or \"ready\"",
        "malformed bridge message: \"kind\" must be \"invoke\" or \"ready\"",
        "malformed bridge message: \"name\" must be a string",
        "malformed bridge message: \"name\" must be a string",
        "command get_port: arguments must be a JSON object, not an integer",
        "command get_port: arguments must be a JSON object, not an array",
    };
    // The last entry is a normal get_port call made after all the bad messages, showing the bridge
    // still answers.
    ASSERT_EQ(r.size(), expected.size() + 1) << r.dump();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r[i], json({{"err", expected[i]}})) << i;
    EXPECT_TRUE(r.back()["ok"].is_number()) << r.back() << d.log();

    // Strings that are no Unicode text (half of a surrogate pair) or hold a NUL: the page
    // learns which argument is at fault; a whole pair is ordinary text. U+DC80..U+DCFF
    // stand for bytes: a path with one names the file whose name holds that byte, and a
    // text argument with one is refused like any lone surrogate.
    const fs::path latin = home_ / "caf\xE9";
    std::ofstream(latin) << "x";
    json strings = run(s, R"JS(
        return [
          await invoke("shell.fs.exists", { path: "/tmp/\ud800x" }),
          await invoke("shell.http.fetch", { url: "http://127.0.0.1:9/", headers: { "X-A": "a\udc00" } }),
          await invoke("shell.fs.exists", { path: "/etc/hostname\u0000x" }),
          await invoke("shell.fs.exists", { path: "/tmp/\ud83d\ude00-\\ud800" }),
          await invoke("shell.fs.exists", { path: arguments[0] + "/caf\udce9" }),
          await invoke("shell.fs.exists", { path: arguments[0] + "/caf\u00e9" }),
          await invoke("shell.http.fetch", { url: "http://127.0.0.1:9/", headers: { "X-A": "a\udce9" } }),
        ];
    )JS", json::array({home_.string()}));
    ASSERT_TRUE(strings.is_array()) << strings.dump() << d.log();
    // In order: a lone high surrogate in a path; a lone low surrogate in a header; a NUL in a
    // path; a whole pair plus an escaped backslash, naming no existing file; the byte-standing
    // surrogate naming the file made above; é written as a character, naming a different, missing
    // file; and a byte-standing surrogate in a header, which is refused.
    EXPECT_EQ(strings, json::parse(R"([
        {"err": "command shell.fs.exists: argument \"path\" holds a lone UTF-16 surrogate (half of a character), which is not text"},
        {"err": "command shell.http.fetch: argument \"headers\" holds a lone UTF-16 surrogate (half of a character), which is not text"},
        {"err": "command shell.fs.exists: argument \"path\" holds a NUL character, which no file path can contain"},
        {"ok": false},
        {"ok": true},
        {"ok": false},
        {"err": "command shell.http.fetch: argument \"headers\" holds a lone UTF-16 surrogate (half of a character), which is not text"}
    ])"));
}

// Help and version are answered before any window: no display is needed.
TEST(AppCommandLine, HelpAndVersionPrintAndExitWithoutADisplay) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected_lines;
    };
    // The last case gives -s before -h, and help is still printed; only its final line is checked.
    const Case cases[] = {
        {{"--version"}, {std::string(zelvane::app::kVersion)}},
        {{"-V"}, {std::string(zelvane::app::kVersion)}},
        {{"--help"},
         {"  -i, --input <input>...     One or more paths to video files to process",
          "  -o, --output <output>      The folder path for outputted clips",
          "  -c, --config <config>      the id of the config to select",
          "  -s, --auto-start           Begin processing immediately",
          "  -e, --auto-export          Export clips as soon as processing finishes",
          "  -C, --close-when-finished  Close the app window as soon as processing completes",
          "  -m, --minimized            Starts the program minimized"}},
        {{"-s", "-h"}, {"  -m, --minimized            Starts the program minimized"}},
    };
    // A scratch folder named after this test process's id, removed at the end.
    fs::path dir = fs::temp_directory_path() / ("zelvane-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const auto& c : cases) {
        // env -u removes DISPLAY and WAYLAND_DISPLAY before running the binary, so the program has
        // no display to open a window on.
        std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", kBinary.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        fs::path out = dir / "out.txt";
        // The exit code must be 0, and the output is read back line by line from out.txt.
        EXPECT_EQ(run_process(argv, out.string()), 0) << c.args[0];
        std::ifstream in(out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        // The greeting still comes first even when only help or the version is printed.
        EXPECT_EQ(lines.front(), "Hello world! 👋🌎");
        for (const auto& expected : c.expected_lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << c.args[0] << ": " << expected;
        // Nothing of the local server: the program ended before starting it.
        for (const auto& line : lines) EXPECT_FALSE(line.starts_with("[localhost]")) << line;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvane::testing
