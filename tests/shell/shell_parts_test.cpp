// The window shell's parts that need no display: stored assets, argument decoding, the
// narrowed file scope and the security policy text.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "platform/shell/args.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/fs_scope.hpp"
#include "platform/shell/page_json.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pairs a request path with its contents as compress returns them, so the asset table below can
// point into strings that live for the whole test.
struct Stored {
    std::string path;
    std::string packed;
};

TEST(Assets, StoredFilesAreFoundByRequestPathAndComeBackIntact) {
    // 200000 bytes whose values follow the index modulo 251, with NULs among them (the first byte
    // is 0), so the round trip is checked on binary data of some size and not only on short text.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    // The index page holds the %ZELVANE_CSP% placeholder that fill_csp replaces at the end of this
    // test. The empty stylesheet checks that empty contents still make a valid stored entry.
    std::vector<Stored> stored = {{"/index.html", compress("<meta content=\"%ZELVANE_CSP%\">")},
                                  {"/terminal/index.html", compress("terminal")},
                                  {"/assets/a b.js", compress(big)},
                                  {"/assets/empty.css", compress("")}};
    // Each entry holds raw pointers into the strings in stored. So stored must outlive table, and
    // must not be resized while table is in use.
    std::vector<EmbeddedAsset> table;
    for (auto& s : stored)
        table.push_back({s.path.c_str(), reinterpret_cast<const unsigned char*>(s.packed.data()), s.packed.size()});

    struct Case {
        const char* request;
        const char* found;  // nullptr: not found
    };
    // The test expects an empty path and "/" to serve the index page. A query and a fragment are
    // dropped, a folder with a trailing slash gets its index.html, and %20 is decoded to a space.
    // Any ".." segment is refused even where it would land on a stored file, and matching is
    // case-sensitive.
    for (const Case& c : std::initializer_list<Case>{{"/index.html", "/index.html"},
                                                     {"/", "/index.html"},
                                                     {"", "/index.html"},
                                                     {"/index.html?x=1#top", "/index.html"},
                                                     {"/terminal/", "/terminal/index.html"},
                                                     {"/assets/a%20b.js", "/assets/a b.js"},
                                                     {"/assets/../index.html", nullptr},
                                                     {"/missing.js", nullptr},
                                                     {"/INDEX.HTML", nullptr}}) {
        const EmbeddedAsset* a = find_asset(table, c.request);
        if (!c.found) {
            EXPECT_EQ(a, nullptr) << c.request;
        } else {
            // ASSERT rather than EXPECT, so a missing asset ends the case before a->path is read
            // through a null pointer.
            ASSERT_NE(a, nullptr) << c.request;
            EXPECT_STREQ(a->path, c.found) << c.request;
        }
    }
    // The large buffer and the empty one come back byte for byte. An empty stored file decodes to
    // "", not to an error.
    EXPECT_EQ(decompress(table[2]).value(), big);
    EXPECT_EQ(decompress(table[3]).value(), "");
    // Only the placeholder inside the attribute is replaced; the markup around it is untouched.
    EXPECT_EQ(fill_csp(decompress(table[0]).value(), "default-src 'self'"), "<meta content=\"default-src 'self'\">");

    // A damaged or truncated stream is an error, never a short file.
    std::string cut = stored[2].packed.substr(0, stored[2].packed.size() / 2);
    // Half of a valid stream: decompress must report failure rather than return the bytes decoded
    // so far.
    EmbeddedAsset truncated{"/cut.js", reinterpret_cast<const unsigned char*>(cut.data()), cut.size()};
    EXPECT_FALSE(decompress(truncated));
    std::string noise = "not brotli at all";
    // Bytes that were never compressed fail the same way, so a decode failure and missing data
    // look alike to the caller.
    EmbeddedAsset garbage{"/noise.js", reinterpret_cast<const unsigned char*>(noise.data()), noise.size()};
    EXPECT_FALSE(decompress(garbage));
}

TEST(Assets, MimeTypesByExtension) {
    // The expected types follow the last dot of the final segment. "/dir.v2/README" has a dot only
    // in its folder name, so it falls back to application/octet-stream, as does the unknown
    // .traineddata extension.
    for (auto [path, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/index.html", "text/html; charset=utf-8"},
             {"/assets/main-1a2b.js", "text/javascript; charset=utf-8"},
             {"/assets/x.css", "text/css; charset=utf-8"},
             {"/assets/core.wasm", "application/wasm"},
             {"/covers/ab.png", "image/png"},
             {"/eng.traineddata", "application/octet-stream"},
             {"/dir.v2/README", "application/octet-stream"}})
        EXPECT_EQ(mime_type(path), type) << path;
}

TEST(Args, DecodingIsStrictAboutPresenceAndJsonType) {
    json args = {{"path", "/a"}, {"start", 5}, {"end", 12.5}, {"flag", true}, {"parts", {"a", "b"}},
                 {"mixed", {"a", 1}}, {"headers", {{"x", "1"}}}, {"code", 3.0}, {"nothing", nullptr}};
    // "clip" is the command name that each error message below starts with.
    Args a(args, "clip");
    EXPECT_EQ(a.get<std::string>("path").value(), "/a");
    EXPECT_EQ(a.get<double>("start").value(), 5.0);  // an integer is a number
    EXPECT_EQ(a.get<double>("end").value(), 12.5);
    // A float with a whole value (3.0) decodes as an integer, while 12.5 for "end" is refused in
    // the cases below.
    EXPECT_EQ(a.get<int64_t>("code").value(), 3);
    EXPECT_EQ(a.get<std::vector<std::string>>("parts").value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((a.get<std::map<std::string, std::string>>("headers").value()), (std::map<std::string, std::string>{{"x", "1"}}));
    // optional treats an absent key and a JSON null alike. get<bool> on the same null is an error.
    EXPECT_EQ(a.optional<std::string>("absent").value(), std::nullopt);
    EXPECT_EQ(a.optional<std::string>("nothing").value(), std::nullopt);
    EXPECT_EQ(a.optional<bool>("flag").value(), std::optional<bool>(true));

    // Turns a success into "(decoded)", so a case that wrongly decodes fails as a string mismatch
    // instead of calling error() on a value.
    auto error_of = [](const auto& result) { return result ? std::string("(decoded)") : result.error(); };
    // Each message names the command, the argument, the wanted type and the JSON type actually
    // found. For the mixed array, it names the first element type that does not fit.
    const std::pair<std::string, const char*> cases[] = {
        {error_of(a.get<std::string>("missing")), "command clip: missing argument \"missing\""},
        {error_of(a.get<std::string>("start")), "command clip: argument \"start\" must be a string, not an integer"},
        {error_of(a.get<double>("path")), "command clip: argument \"path\" must be a number, not a string"},
        {error_of(a.get<bool>("nothing")), "command clip: argument \"nothing\" must be a boolean, not null"},
        {error_of(a.get<int64_t>("end")), "command clip: argument \"end\" must be an integer, not a number"},
        {error_of(a.get<std::vector<std::string>>("mixed")),
         "command clip: argument \"mixed\" must be an array of strings, not one holding an integer"},
        {error_of(a.optional<std::string>("flag")), "command clip: argument \"flag\" must be a string, not a boolean"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
    // Arguments that are not a JSON object are refused for any key, with the command named.
    json not_object = json::array();
    EXPECT_EQ(Args(not_object, "get_port").get<std::string>("x").error(),
              "command get_port: arguments must be a JSON object, not an array");
}

// Strings to the page and back: bytes that are no UTF-8 travel as lone surrogates
// U+DC80..U+DCFF and come back as the same bytes; other lone surrogates are refused.
TEST(PageJson, BytesTravelAsLoneSurrogatesAndComeBack) {
    // The first string is the marker as JSON escapes, the second is the same marker as UTF-8
    // bytes. Refused lone surrogates are replaced by these bytes, as kept below shows.
    const Marker marker{"\\ue001\\ue002\\ue003", "\xEE\x80\x81\xEE\x80\x82\xEE\x80\x83"};
    struct Case {
        std::string bytes;    // the native string
        std::string literal;  // how the page gets it (JSON string literal)
    };
    const Case cases[] = {
        {"/v/a b.mp4", R"("/v/a b.mp4")"},
        {"/v/\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xAE", "\"/v/\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xAE\""},  // UTF-8 as it is
        {"/v/caf\xE9.mp4", R"("/v/caf\udce9.mp4")"},                             // a Latin-1 byte
        {"\x80\xFF", R"("\udc80\udcff")"},                                       // the ends of the range
        {"\xC3(", R"("\udcc3(")"},                                               // a lead without its tail
        {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},                             // a surrogate written as UTF-8
        {"\xC0\xAF", R"("\udcc0\udcaf")"},                                       // an overlong form
        {"\xF4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},                   // above U+10FFFF
        {"\xE2\x82", R"("\udce2\udc82")"},                                       // cut short
        {"q\"\\\n\x01\x7F", R"("q\"\\\n\u0001)" "\x7F\""},                       // escapes as JSON has them
    };
    // Each case is checked three ways: as a bare string, as an object key and array element next
    // to other JSON types, and as a round trip through parse_page_json.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(page_json_text(json(c.bytes)), c.literal);
        EXPECT_EQ(page_json_text(json{{c.bytes, json::array({c.bytes, 1, nullptr})}}),
                  "{" + c.literal + ":[" + c.literal + ",1,null]}");
        bool refused = false;
        const std::string message = "{" + c.literal + ":[" + c.literal + "]}";
        // Compared as page text: a failure then prints (gtest cannot print JSON holding bytes).
        EXPECT_EQ(page_json_text(parse_page_json(message, marker, refused)), message);
        // Escapes in U+DC80..U+DCFF stand for bytes, so none of these round trips counts as a
        // refusal.
        EXPECT_FALSE(refused);
    }

    // What the page may send besides: escapes in either letter case, surrogate pairs (a
    // character, even where the low half is in the escape range), and lone surrogates
    // that stand for no byte, refused in place.
    const std::string kept = "\xEE\x80\x81\xEE\x80\x82\xEE\x80\x83--";
    const std::pair<std::string, std::string> sent[] = {
        {R"("a\uDCE9")", "a\xE9"},
        {R"("\ud83c\udfae\udc80")", "\xF0\x9F\x8E\xAE\x80"},
        {R"("\ud83d\udce9")", "\xF0\x9F\x93\xA9"},
        {R"("\\udce9")", "\\udce9"},
        {R"("\ud800x")", kept + "x"},
        {R"("\udc00")", kept},
        {R"("\udc7f")", kept},
        {R"("\udfff")", kept},
        {R"("\udbff\udbff")", kept + kept},
    };
    // Both sides go through page_json_text so a mismatch prints readably.
    for (const auto& [text, want] : sent) {
        SCOPED_TRACE(text);
        bool refused = false;
        EXPECT_EQ(page_json_text(parse_page_json(text, marker, refused)), page_json_text(json(want)));
        // refused is set exactly for the inputs whose result holds the marker.
        EXPECT_EQ(refused, want.find(kept) != std::string::npos);
    }
    bool refused = false;
    // An unterminated object yields a discarded value rather than an exception.
    EXPECT_TRUE(parse_page_json(R"({"a": "\udce9")", marker, refused).is_discarded());
}

// Escaped bytes are a file's name in a path, the bytes of a file's contents, and no text.
TEST(Args, PathsKeepEscapedBytesTextRefusesThem) {
    // The native strings hold the raw byte 0xE9, the form an escaped page string takes after
    // parsing. The "nul" value needs the length constructor, because a C string would stop at the
    // NUL.
    json args = {{"path", "/v/caf\xE9.mp4"}, {"parts", {"/v", "caf\xE9"}}, {"title", "caf\xE9"},
                 {"list", {"ok", "caf\xE9"}}, {"headers", {{"x", "caf\xE9"}}}, {"nul", std::string("/a\0b", 4)}};
    Args a(args, "clip");
    // path, optional_path and paths return the raw byte unchanged, because a file name may be any
    // bytes except NUL.
    EXPECT_EQ(a.path("path").value(), "/v/caf\xE9.mp4");
    EXPECT_EQ(a.optional_path("path").value(), std::optional<std::string>("/v/caf\xE9.mp4"));
    EXPECT_EQ(a.paths("parts").value(), (std::vector<std::string>{"/v", "caf\xE9"}));
    // bytes accepts the same value that get<std::string> refuses below, so callers choose per
    // argument whether raw bytes are allowed.
    EXPECT_EQ(a.bytes("title").value(), "caf\xE9");
    auto error_of = [](const auto& result) { return result ? std::string("(decoded)") : result.error(); };
    const char* not_text = "\" holds a lone UTF-16 surrogate (half of a character), which is not text";
    // The refusal describes the value as the page sent it, a lone surrogate, and it applies inside
    // arrays and maps as well.
    EXPECT_EQ(error_of(a.get<std::string>("title")), std::string("command clip: argument \"title") + not_text);
    EXPECT_EQ(error_of(a.optional<std::string>("title")), std::string("command clip: argument \"title") + not_text);
    EXPECT_EQ(error_of(a.get<std::vector<std::string>>("list")), std::string("command clip: argument \"list") + not_text);
    EXPECT_EQ(error_of((a.get<std::map<std::string, std::string>>("headers"))),
              std::string("command clip: argument \"headers") + not_text);
    // A NUL is allowed in JSON strings, but path arguments refuse it, whether alone or as one part
    // of a list.
    EXPECT_EQ(error_of(a.path("nul")), "command clip: argument \"nul\" holds a NUL character, which no file path can contain");
    json nul_part = {{"parts", {"/v", std::string("a\0", 2)}}};
    EXPECT_EQ(error_of(Args(nul_part, "join").paths("parts")),
              "command join: argument \"parts\" holds a NUL character, which no file path can contain");
}

class ScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent test processes apart. remove_all clears anything left by
        // an earlier run that stopped before TearDown.
        root_ = fs::temp_directory_path() / ("zelvane-scope-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "cache" / "sub");
        fs::create_directories(root_ / "picked");
        fs::create_directories(root_ / "outside");
        std::ofstream(root_ / "outside" / "chosen.txt") << "x";
        // escape leads from inside the allowed tree to outside, down leads to a folder one level
        // below outside, and dangling points at a file that does not exist yet.
        fs::create_directory_symlink(root_ / "outside", root_ / "cache" / "escape");
        fs::create_directories(root_ / "outside" / "deep");
        fs::create_directory_symlink(root_ / "outside" / "deep", root_ / "cache" / "down");
        fs::create_symlink(root_ / "outside" / "new.txt", root_ / "cache" / "dangling");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

// The test expects allowed trees and files to be judged by where a path really leads, following
// links, and not by its spelling.
TEST_F(ScopeTest, OnlyAllowedTreesAndPickedFilesAreInside) {
    FsScope scope;
    scope.allow_tree(root_ / "cache");
    scope.allow_file(root_ / "outside" / "chosen.txt");
    // saved.json does not exist. A picked file is allowed before it is written.
    scope.allow_file(root_ / "outside" / "saved.json");
    struct Case {
        fs::path path;
        bool allowed;
    };
    // Nothing needs to exist below an allowed tree. A lexical ".." that leaves it, a link that
    // leads out of it, a sibling sharing its name as a prefix, a relative path and the root are
    // all outside. Worked case: cache/escape/../cache/sub goes escape→outside, ..→root_, then
    // cache/sub, which is inside again. cache/missing/../escape/x has no "missing" to follow, so
    // it reduces to cache/escape/x, which leads outside.
    const Case cases[] = {
        {root_ / "cache", true},
        {root_ / "cache" / "sub" / "new-file.txt", true},
        {root_ / "cache" / "not" / "yet" / "made", true},
        {root_ / "cache" / ".." / "picked", false},
        {root_ / "cache" / "sub" / ".." / ".." / "outside" / "x", false},
        {root_ / "cache" / "escape" / "x", false},  // a link out of the tree
        {root_ / "cachefile", false},                // a sibling sharing the prefix
        {root_ / "picked", false},
        {root_ / "outside" / "chosen.txt", true},
        {root_ / "outside" / "other.txt", false},
        {root_ / "outside" / "saved.json", true},  // picked in a save dialog, not yet written
        {"relative/path", false},
        {"/", false},
        // ".." after a link climbs from where the link leads, not from the link's folder.
        {root_ / "cache" / "escape" / ".." / "x", false},
        {root_ / "cache" / "down" / ".." / "x", false},
        {root_ / "cache" / "missing" / ".." / "escape" / "x", false},
        {root_ / "cache" / "dangling", false},  // a link to a file not yet made outside
        {root_ / "cache" / "escape" / ".." / "cache" / "sub", true},
        {root_ / "cache" / "sub" / ".." / "sub" / "x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
    scope.allow_tree(root_ / "picked");
    // A tree allowed later counts at once, including paths not yet created below it.
    EXPECT_TRUE(scope.allows(root_ / "picked" / "deep" / "file"));
}

// What reaches the page when a command throws, forgets its call, or keeps it.
TEST(Dispatch, EveryCallIsAnsweredWithWhatHappened) {
    // A handler takes its Call by value. The test expects exactly one answer per call, whatever
    // the handler does with it.
    struct Case {
        const char* what;
        CommandHandler handler;
        std::expected<json, std::string> expected;
    };
    // A handler that never answers yields "command probe was dropped". Once a call is resolved, a
    // later throw changes nothing. An answer given from a detached thread still arrives.
    const Case cases[] = {
        {"throws", [](Call) { throw std::runtime_error("disk on fire"); }, std::unexpected(std::string("disk on fire"))},
        {"throws after moving its call on",
         [](Call call) {
             // kept is destroyed while the exception unwinds, yet the expected answer is the
             // exception's text, not the dropped-call message.
             Call kept = std::move(call);
             throw std::runtime_error("late failure");
         },
         std::unexpected(std::string("late failure"))},
        {"forgets", [](Call) {}, std::unexpected(std::string("command probe was dropped"))},
        {"answers, then throws",
         [](Call call) {
             call.resolve(1);
             throw std::runtime_error("ignored");
         },
         json(1)},
        {"answers from another thread",
         [](Call call) { std::thread([call = std::move(call)]() mutable { call.resolve(2); }).detach(); }, json(2)},
    };
    for (const auto& c : cases) {
        std::optional<std::expected<json, std::string>> got;
        run_command(c.handler, make_call_state("probe", json::object(), "main",
                                               [&got](std::expected<json, std::string> r) { got = std::move(r); }));
        // Answers reach the page through the main loop.
        for (int i = 0; i < 400 && !got; ++i) {
            // Drains every pending event of the default GLib context without blocking. Answers are
            // delivered there, so without this loop got would stay empty.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            // Up to 400 rounds of 5 ms, about two seconds, before the ASSERT below reports no
            // answer.
            if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.expected) << c.what;
    }
}

// The page-facing services called as the page calls them, without a window: a shell whose
// file scope is a folder of the test's own.
class ServicesTest : public ::testing::Test {
protected:
    // root_ is set here, but cache_ is built by its member initializer from the same formula, so
    // the two must stay in step.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zelvane-services-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(cache_);
        // Only the cache folder is in the shell's file scope; root_ itself stays outside it.
        shell_.fs_scope().allow_tree(cache_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Dispatches as the page would and pumps the main loop for up to 2000 × 5 ms, about ten
    // seconds. "(no answer)" stands in for a call that never answered.
    std::expected<json, std::string> call(const std::string& name, json args) {
        std::optional<std::expected<json, std::string>> got;
        impl_.dispatch_call(make_call_state(name, std::move(args), "main",
                                            [&got](std::expected<json, std::string> r) { got = std::move(r); }));
        for (int i = 0; i < 2000 && !got; ++i) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!got) return std::unexpected(std::string("(no answer)"));
        return *got;
    }
    // The names in the cache folder, hidden ones included.
    std::vector<std::string> cache_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(cache_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads in binary mode, so the bytes compare exactly.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path root_;
    fs::path cache_ = fs::temp_directory_path() / ("zelvane-services-" + std::to_string(::getpid())) / "cache";
    // shell_ is declared before impl_, so it is built first; impl_ keeps working on it through the
    // reference it is given.
    Shell shell_{ShellConfig{}};
    Shell::Impl impl_{shell_};
};

// A write either replaces the whole file or leaves the old one, and says which.
TEST_F(ServicesTest, WriteTextFileReplacesWholeOrKeepsTheOldFile) {
    const fs::path file = cache_ / "settings.json";
    const std::string old_content(50, 'o');
    auto write = [&](const std::string& contents) {
        return call("shell.fs.writeTextFile", {{"path", file.string()}, {"contents", contents}});
    };
    std::ofstream(file) << old_content;
    // Odd permissions, to check that a replaced file keeps its mode rather than getting a default
    // one.
    fs::permissions(file, fs::perms(0640));
    ASSERT_EQ(write("new"), json(nullptr));
    EXPECT_EQ(read(file), "new");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    // No temporary or backup file is left beside the target after a successful write.
    EXPECT_EQ(cache_names(), std::vector<std::string>{"settings.json"});

    // A file size limit below the new content (the page's write of a full disk).
    std::ofstream(file) << old_content;
    // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, which would end the test process. Ignored, the
    // write fails with EFBIG instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a failed write instead of the signal
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // 100 bytes lets the 50-byte old file stand but not the 1000 bytes about to be written.
    small.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto limited = write(std::string(1000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the signal are restored before any ASSERT below, so a failure cannot leave the
    // rest of the run limited.
    std::signal(SIGXFSZ, previous);
    // gtest builds the streamed message only on failure, that is, when limited does hold a value.
    ASSERT_FALSE(limited.has_value()) << limited->dump();
    EXPECT_EQ(limited.error(), "cannot write file " + file.string() + ": File too large");
    // After the failed write the old 50 bytes are intact and no partial file remains.
    EXPECT_EQ(read(file), old_content);
    EXPECT_EQ(cache_names(), std::vector<std::string>{"settings.json"});

    // A folder in the file's place is not replaced.
    fs::create_directory(cache_ / "folder");
    std::ofstream(cache_ / "folder" / "inside") << "kept";
    // The folder's contents survive and the error carries the system's text for EISDIR.
    auto over_folder = call("shell.fs.writeTextFile", {{"path", (cache_ / "folder").string()}, {"contents", "x"}});
    ASSERT_FALSE(over_folder.has_value());
    EXPECT_EQ(over_folder.error(), "cannot write file " + (cache_ / "folder").string() + ": Is a directory");
    EXPECT_EQ(read(cache_ / "folder" / "inside"), "kept");
    EXPECT_EQ(cache_names(), (std::vector<std::string>{"folder", "settings.json"}));
}

// Names and contents with bytes that are no UTF-8 (escaped by the page, see page_json.hpp)
// stay those bytes through the file and path services, and go back to the page escaped.
TEST_F(ServicesTest, BytesThatAreNoUtf8StayBytesInNamesAndContents) {
    // The file name holds the raw byte 0xE9; writeTextFile and readDir must keep it as that byte.
    const fs::path list = cache_ / "list\xE9.txt";
    const std::string contents = "file '/v/caf\xE9-clip-1.mp4'\n";
    ASSERT_EQ(call("shell.fs.writeTextFile", {{"path", list.string()}, {"contents", contents}}), json(nullptr));
    EXPECT_EQ(read(list), contents);
    auto entries = call("shell.fs.readDir", {{"path", cache_.string()}});
    ASSERT_TRUE(entries) << entries.error();
    // Compared as page text because gtest cannot print JSON holding such bytes.
    EXPECT_EQ(page_json_text(*entries),
              page_json_text(json::array({{{"isDirectory", false}, {"name", "list\xE9.txt"}, {"path", list.string()}}})));
    EXPECT_NE(page_json_text(*entries).find(R"("name":"list\udce9.txt")"), std::string::npos);
    EXPECT_EQ(call("shell.path.join", {{"parts", {"/v", "caf\xE9.mp4"}}}), json("/v/caf\xE9.mp4"));
    EXPECT_EQ(call("shell.path.basename", {{"path", "/v/caf\xE9.mp4"}}), json("caf\xE9.mp4"));
    // extname answers without the leading dot.
    EXPECT_EQ(call("shell.path.extname", {{"path", "/v/caf\xE9.mp4"}}), json("mp4"));
}

// Arguments a page could use to act on something else than it names, or to write request
// lines of its own: each is refused with what is wrong with it, and nothing happens.
TEST_F(ServicesTest, HostileArgumentsAreRefusedWithTheReason) {
    // A local server that counts every request before routing. Returning Unhandled lets "/" still
    // be served, and a count of zero at the end shows that no refused fetch reached the network.
    std::atomic<int> requests{0};
    httplib::Server server;
    server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
        ++requests;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // Binds to a free port on loopback; listening runs on its own thread until stop.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

    std::ofstream(cache_ / "fileB") << "B";
    std::ofstream(root_ / "system-file") << "S";
    // A one-byte string holding NUL; a literal "\0" would give an empty std::string.
    const std::string nul("\0", 1);
    const std::string cache = cache_.string();
    auto nul_in = [](const std::string& command, const std::string& arg) {
        return "command " + command + ": argument \"" + arg + "\" holds a NUL character, which no file path can contain";
    };
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // Each NUL sits in the middle of a path, so a check that looked only at the end would miss it.
    // Header values are refused for CR, LF or NUL. Header names and methods are refused for any
    // character an HTTP token cannot hold; the empty method is one of them. In the messages, \r
    // and \n are shown escaped inside the quotes.
    const Case cases[] = {
        {"shell.fs.writeTextFile", {{"path", cache + "/fileC" + nul + ".json"}, {"contents", "x"}},
         nul_in("shell.fs.writeTextFile", "path")},
        {"shell.fs.remove", {{"path", cache + "/fileB" + nul + "x"}}, nul_in("shell.fs.remove", "path")},
        {"shell.fs.exists", {{"path", (root_ / "system-file").string() + nul + "x"}}, nul_in("shell.fs.exists", "path")},
        {"shell.fs.mkdir", {{"path", cache + "/dir" + nul + "x"}}, nul_in("shell.fs.mkdir", "path")},
        {"shell.fs.readDir", {{"path", cache + nul + "/x"}}, nul_in("shell.fs.readDir", "path")},
        {"shell.dialog.open", {{"defaultPath", cache + nul}}, nul_in("shell.dialog.open", "defaultPath")},
        {"shell.http.fetch", {{"url", url}, {"headers", {{"X-Test", "yes\r\nX-Injected: 1"}}}},
         "command shell.http.fetch: the value of header \"X-Test\" holds a line break or NUL character"},
        {"shell.http.fetch", {{"url", url}, {"headers", {{"X-Test", "a\nb"}}}},
         "command shell.http.fetch: the value of header \"X-Test\" holds a line break or NUL character"},
        {"shell.http.fetch", {{"url", url}, {"headers", {{"X-Test", "a" + nul + "b"}}}},
         "command shell.http.fetch: the value of header \"X-Test\" holds a line break or NUL character"},
        {"shell.http.fetch", {{"url", url}, {"headers", {{"X-Test\r\nX-Injected", "1"}}}},
         "command shell.http.fetch: the header name \"X-Test\\r\\nX-Injected\" is not an HTTP header name"},
        {"shell.http.fetch", {{"url", url}, {"headers", {{"Bad Name", "1"}}}},
         "command shell.http.fetch: the header name \"Bad Name\" is not an HTTP header name"},
        {"shell.http.fetch", {{"url", url}, {"method", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET"}},
         "command shell.http.fetch: the method \"GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET\" is not an HTTP method name"},
        {"shell.http.fetch", {{"url", url}, {"method", ""}}, "command shell.http.fetch: the method \"\" is not an HTTP method name"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        // A wrongly accepted case is reported and skipped, because error() may not be read from a
        // value.
        if (answer.has_value()) {
            ADD_FAILURE() << c.command << " " << c.args.dump() << " answered " << answer->dump();
            continue;
        }
        EXPECT_EQ(answer.error(), c.error) << c.args.dump();
    }
    // Nothing was written, removed or asked for.
    EXPECT_EQ(cache_names(), std::vector<std::string>{"fileB"});
    // fileB is still present and unchanged, and no fileC, dir or other entry was created.
    EXPECT_EQ(read(cache_ / "fileB"), "B");
    EXPECT_EQ(requests.load(), 0);

    // Well-formed ones still go through.
    auto fine = call("shell.http.fetch", {{"url", url}, {"method", "GET"}, {"headers", {{"X-Test", "a b: c"}}}});
    // A header value with a space and a colon passes: only line breaks and NUL are refused.
    ASSERT_TRUE(fine.has_value()) << fine.error();
    EXPECT_EQ((*fine)["body"], "ok");
    // The same path without its NUL answers, so the earlier refusal came from the NUL alone.
    EXPECT_EQ(call("shell.fs.exists", {{"path", (root_ / "system-file").string()}}), json(true));
    // Stops the listener so the serving thread returns and can be joined.
    server.stop();
    serving.join();
}

// Directives are joined by "; " in the order given and sources by spaces, and a directive with no
// sources appears as its name alone.
TEST(SecurityPolicy, DirectivesKeepTheirOrder) {
    EXPECT_EQ(build_csp({{"default-src", {"'self'", "blob:"}}, {"script-src", {"'self'"}}, {"child-src", {}}}),
              "default-src 'self' blob:; script-src 'self'; child-src");
}

}  // namespace
}  // namespace zelvane::platform::shell
