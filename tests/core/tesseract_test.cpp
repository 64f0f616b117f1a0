/*
 * Tests the OCR trigger against a real Tesseract engine made from a copy of the system's English
 * language data. Test frames come from FFmpeg drawing white words on black into raw RGB24, and the
 * crops, given in percent, pick out one word or an empty corner. The tests cover four things: how
 * an image is prepared (crop, enlarge, colour filter, white border), how one shared engine serves
 * several triggers and threads, how a failed recognition disables the engine for every trigger on
 * it, and how init_tesseract asks a language data provider for data only when the file is missing
 * or unusable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/imaging.hpp"
#include "core/tesseract.hpp"
#include "platform/exe_path.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zelvane;

namespace {

using zelvane::testing::read_file;
using zelvane::testing::TempDir;

// Every test that builds an engine needs this file installed; EngData's copy_file throws if it is
// absent, and the test fails there before any engine is made.
const fs::path kSystemEng = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";

// A datapath holding a copy of the system's English language data.
struct EngData : TempDir {
    // The copy happens once per EngData, so each test gets its own datapath holding just
    // eng.traineddata.
    EngData() { fs::copy_file(kSystemEng, path / "eng.traineddata"); }
};

// The engine prints its "using" lines when it starts; capturing stdout keeps them out of the test
// output, and the text is thrown away.
SharedTesseract make_engine(const EngData& data) {
    ::testing::internal::CaptureStdout();
    auto engine = init_tesseract(data.path.string(), "eng");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().message());
    return *engine;
}

// One 640x360 black frame with white words drawn by FFmpeg, as RGB24 bytes.
Frame text_frame(const std::string& name, const std::vector<std::pair<std::string, int>>& words_at_y,
                 uint64_t frame_num, double timestamp) {
    // Each word becomes one drawtext filter at x 40 and its own y, and the filters are joined with
    // commas into one chain, so all the words land on the same frame.
    std::string draw;
    for (const auto& [word, y] : words_at_y) {
        if (!draw.empty()) draw += ",";
        draw += "drawtext=fontfile=" + zelvane::testing::font_file() + ":text=" + word +
                ":fontsize=48:fontcolor=white:x=40:y=" + std::to_string(y);
    }
    // The fixture is one frame of raw rgb24, so the file holds bare pixels in rows with no header,
    // and it can be loaded straight into an RgbImage.
    auto file = zelvane::testing::make_fixture(name + ".rgb", {"-f", "lavfi", "-i", "color=c=black:s=640x360", "-vf", draw,
                                                       "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24"});
    std::string bytes = read_file(file);
    // 640 × 360 × 3 = 691200 bytes; any other size means FFmpeg produced a different format or
    // frame count.
    EXPECT_EQ(bytes.size(), 640u * 360u * 3u);
    Frame frame;
    frame.image.width = 640;
    frame.image.height = 360;
    frame.image.pixels = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    frame.frame_num = frame_num;
    frame.timestamp = timestamp;
    return frame;
}

// Rows 40..120 (the first word) and 220..300 (the second) of a text_frame.
constexpr Crop kTopWord{0, 8, 60, 26};
// The crop is in percent: 58% down and 26% tall on a 360-row frame is about rows 209 to 302, which
// holds the word drawn at y 230; 60% wide is the left 384 columns.
constexpr Crop kBottomWord{0, 58, 60, 26};
// 70% across and down with 25% sides is about columns 448 to 608 and rows 252 to 342, away from
// both drawn words, so the engine should read nothing there.
constexpr Crop kEmptyCorner{70, 70, 25, 25};
// White target with threshold 50: the white letters match the filter, and the black background
// does not.
constexpr ThresholdFilter kWhiteText{255, 255, 255, 50};

// Only trailing whitespace is stripped, because the engine's text ends in line breaks. The
// empty-corner check compares untrimmed text, so an empty region must yield exactly "".
std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Collects callback results from any thread.
struct Results {
    // TwoTriggersOnOneEngineFromTwoThreads calls back from two threads at once, so every push is
    // made under this mutex.
    std::mutex mutex;
    std::vector<TesseractResult> items;
    // The callback captures this, so the Results must outlive every trigger that holds the
    // callback.
    TesseractCallback callback() {
        return [this](TesseractResult r) {
            std::lock_guard lock(mutex);
            items.push_back(std::move(r));
        };
    }
};

// Every byte is v, alpha included, so solid(…, 0) is transparent black and solid(…, 255) is opaque
// white.
RgbaBuffer solid(uint32_t w, uint32_t h, uint8_t v) {
    return RgbaBuffer{std::vector<uint8_t>(size_t{w} * h * 4, v), w, h};
}


}  // namespace

// The same frame goes through three triggers: a word crop, an empty crop and one with no callback.
// Frame number 7 and time 3.5 must come back unchanged in each result.
TEST(TesseractTrigger, ReadsTheWordUnderItsCropAndDeliversEmptyTextElsewhere) {
    EngData data;
    SharedTesseract engine = make_engine(data);
    Frame frame = text_frame("ocr-hello", {{"HELLO", 50}}, 7, 3.5);

    Results word, corner;
    TesseractTrigger reader(word.callback(), engine, kTopWord, kWhiteText);
    TesseractTrigger blank(corner.callback(), engine, kEmptyCorner, kWhiteText);
    // A null callback is allowed: on_frame still succeeds and simply delivers nothing.
    TesseractTrigger silent(nullptr, engine, kTopWord, kWhiteText);

    ASSERT_TRUE(reader.on_frame(frame).has_value());
    ASSERT_TRUE(blank.on_frame(frame).has_value());
    EXPECT_TRUE(silent.on_frame(frame).has_value());

    ASSERT_EQ(word.items.size(), 1u);
    EXPECT_EQ(trimmed(word.items[0].text), "HELLO");
    EXPECT_EQ(word.items[0].frame_num, 7u);
    EXPECT_EQ(word.items[0].timestamp, 3.5);

    ASSERT_EQ(corner.items.size(), 1u);
    // An empty region still produces one result, with empty text, rather than no callback at all.
    EXPECT_EQ(corner.items[0].text, "");
    EXPECT_EQ(corner.items[0].frame_num, 7u);
    EXPECT_EQ(corner.items[0].timestamp, 3.5);
}

// Each case checks the output size and that every step ran in order. The output is always the
// enlarged content plus a 32-pixel white border on each side, e.g. 85 × 32 becomes 149 × 96.
TEST(TesseractTrigger, PreprocessingCropsEnlargesFiltersAndPads) {
    EngData data;
    SharedTesseract engine = make_engine(data);
    struct Case {
        uint32_t w, h;
        std::optional<Crop> crop;
        uint32_t out_w, out_h;
        // The stripe sets 8 bytes per row starting at column w/2 − 1, i.e. two RGBA pixels; for w
        // = 10 these are columns 4 and 5.
        bool stripe = false;  // a white stripe down the middle two columns
    };
    const Case cases[] = {
        {10, 4, std::nullopt, 149, 96},         // 85 x 32 after enlarging
        {100, 100, Crop{0, 0, 10, 4}, 149, 96},  // the same region cut from a frame
        {20, 30, std::nullopt, 96, 112},
        {1920, 1080, Crop{46, 16, 8, 8}, 217, 150},  // 153 x 86, not enlarged
        // Enlarging blurs the stripe's edges into greys; filtering after it turns them
        // back into black and white, filtering before it would leave them grey.
        {10, 4, std::nullopt, 149, 96, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (c.stripe ? " striped" : ""));
        RgbaBuffer source = solid(c.w, c.h, 0);
        if (c.stripe) {
            for (uint32_t y = 0; y < c.h; ++y)
                std::fill_n(&source.pixels[(size_t{y} * c.w + c.w / 2 - 1) * 4], 8, uint8_t{255});
        }
        // Black content matches the black target, so it stays black inside the white border.
        TesseractTrigger trigger(nullptr, engine, c.crop, ThresholdFilter{0, 0, 0, 10});
        auto out = trigger.preprocess_image(source);
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(out->width, c.out_w);
        EXPECT_EQ(out->height, c.out_h);
        ASSERT_EQ(out->pixels.size(), size_t{out->width} * out->height * 4);
        auto px = [&](uint32_t x, uint32_t y) { return &out->pixels[(size_t{y} * out->width + x) * 4]; };
        // The filter is the last step before the border: the engine sees its two colours only.
        size_t other = 0;
        // Every pixel must be opaque and grey at exactly 0 or 255. A grey value here would mean
        // the filter ran before the enlargement's blur, or that the border was not pure white.
        for (size_t i = 0; i < out->pixels.size(); i += 4) {
            const uint8_t v = out->pixels[i];
            if ((v != 0 && v != 255) || out->pixels[i + 1] != v || out->pixels[i + 2] != v || out->pixels[i + 3] != 255)
                ++other;
        }
        EXPECT_EQ(other, 0u) << "pixels neither opaque black nor opaque white";
        if (c.stripe) {
            // The centre of the output lies inside the enlarged stripe, so it survives only if
            // filtering comes after the enlargement.
            EXPECT_EQ(px(out->width / 2, out->height / 2)[0], 255);
        }
        // Border: opaque white; inside: the filtered content (black matches the target).
        EXPECT_EQ(std::vector<uint8_t>(px(0, 0), px(0, 0) + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
        EXPECT_EQ(std::vector<uint8_t>(px(31, 40), px(31, 40) + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
        EXPECT_EQ(std::vector<uint8_t>(px(32, 32), px(32, 32) + 4), (std::vector<uint8_t>{0, 0, 0, 255}));
        // The last content pixel is 33 from the far edges: for 149 wide, x = 116, so content spans
        // columns 32..116, which is 85 columns, and column 117 is border.
        uint32_t last_x = out->width - 33, last_y = out->height - 33;
        EXPECT_EQ(px(last_x, last_y)[0], 0);
        EXPECT_EQ(px(last_x + 1, last_y)[0], 255);
    }

    // A crop outside the frame is the crop's own error.
    const Crop outside{100, 0, 10, 10};
    // Cropping 100% from the left of a 64-pixel frame leaves no room, so Crop::apply fails; the
    // trigger must pass that same message through rather than wrap it.
    auto expected = outside.apply(solid(64, 64, 0));
    ASSERT_FALSE(expected.has_value());
    // No filter is given, so the failure can only come from the crop step.
    TesseractTrigger trigger(nullptr, engine, outside, std::nullopt);
    auto out = trigger.preprocess_image(solid(64, 64, 0));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), expected.error().message());
}

TEST(TesseractTrigger, DebugBreakpointsPrintAndSaveEveryStepOnlyWhenOn) {
    EngData data;
    SharedTesseract engine = make_engine(data);
    auto exe = platform::current_exe_path();
    ASSERT_TRUE(exe.has_value());
    // The debug image is written next to the test executable, so it is removed before each round
    // and checked only after preprocessing.
    const fs::path bmp = exe->parent_path() / "debug-image.bmp";
    // Without a console the breakpoints do not pause.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);

    // A 50% crop of the 40 × 20 frame is 20 × 10, which is enough to run every step.
    const Crop crop{0, 0, 50, 50};
    const ThresholdFilter filter{255, 255, 255, 18};
    // The off round runs first and must print nothing and leave no file; the on round must print
    // every step.
    for (bool on : {false, true}) {
        fs::remove(bmp);
        TesseractTrigger trigger(nullptr, engine, crop, filter, on);
        ::testing::internal::CaptureStdout();
        auto out = trigger.preprocess_image(solid(40, 20, 0));
        std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(out.has_value()) << out.error().message();
        if (!on) {
            EXPECT_EQ(printed, "");
            EXPECT_FALSE(fs::exists(bmp));
            continue;
        }
        // After each step the image is saved and a prompt is printed. Since stdin was pointed at
        // /dev/null, the prompt reads end of input and does not wait.
        std::string saved = "[debug] Preview image saved to " + bmp.string() + "\n[debug] Press any key to continue...\n";
        // The five steps print in pipeline order: received, crop, resized, filter, padded. The
        // crop and the filter are printed with their field names and values.
        EXPECT_EQ(printed, "[tesseract] received frame\n" + saved +
                               "[tesseract] crop: Some(Crop { left_percent: 0.0, top_percent: 0.0, "
                               "width_percent: 50.0, height_percent: 50.0 })\n" + saved +
                               "[tesseract] resized\n" + saved +
                               "[tesseract] filter: ThresholdFilter { r: 255, g: 255, b: 255, threshold: 18 }\n" +
                               saved + "[tesseract] padded (done)\n" + saved);
        EXPECT_TRUE(fs::exists(bmp));
        fs::remove(bmp);
    }
}

// Two triggers with different crops share one engine on two threads. Each must read its own word
// on every frame, which shows that concurrent use of the engine does not mix up the triggers'
// images.
TEST(SharedTesseract, TwoTriggersOnOneEngineFromTwoThreads) {
    EngData data;
    SharedTesseract engine = make_engine(data);
    Frame frame = text_frame("ocr-two-words", {{"HELLO", 50}, {"WORLD", 230}}, 0, 0);

    Results top, bottom;
    TesseractTrigger first(top.callback(), engine, kTopWord, kWhiteText);
    TesseractTrigger second(bottom.callback(), engine, kBottomWord, kWhiteText);
    constexpr int kFrames = 4;
    // Frame copies share the same pixel buffer; only the number and timestamp change, timestamp =
    // number / 2, e.g. frame 101 at 50.5 s.
    auto run = [&](const TesseractTrigger& trigger, uint64_t first_num) {
        for (int i = 0; i < kFrames; ++i) {
            Frame f = frame;
            f.frame_num = first_num + i;
            f.timestamp = static_cast<double>(f.frame_num) / 2;
            EXPECT_TRUE(trigger.on_frame(f).has_value());
        }
    };
    std::thread a([&] { run(first, 0); });
    std::thread b([&] { run(second, 100); });
    a.join();
    b.join();

    // Each thread feeds its trigger in order, so each Results holds its frames in sequence even
    // though the two threads interleave.
    ASSERT_EQ(top.items.size(), size_t{kFrames});
    ASSERT_EQ(bottom.items.size(), size_t{kFrames});
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(trimmed(top.items[i].text), "HELLO");
        EXPECT_EQ(top.items[i].frame_num, uint64_t(i));
        EXPECT_EQ(top.items[i].timestamp, i / 2.0);
        EXPECT_EQ(trimmed(bottom.items[i].text), "WORLD");
        EXPECT_EQ(bottom.items[i].frame_num, uint64_t(100 + i));
        EXPECT_EQ(bottom.items[i].timestamp, (100 + i) / 2.0);
    }
}

// The callback runs a second recognition on the same engine, and the test returns only if on_frame
// has released the engine before calling back.
TEST(SharedTesseract, CallbackRunsWithTheEngineUnlocked) {
    EngData data;
    SharedTesseract engine = make_engine(data);
    Frame frame = text_frame("ocr-hello", {{"HELLO", 50}}, 1, 0.5);
    TesseractTrigger other(nullptr, engine, kTopWord, kWhiteText);
    std::string nested;
    // A callback that recognizes again on the same engine would deadlock if the
    // engine were still locked while it runs.
    TesseractTrigger trigger(
        [&](TesseractResult) {
            // The frame is RGB while preprocess_image takes RGBA, hence the conversion before
            // preparing and reading it the way a trigger would.
            auto image = other.preprocess_image(rgb_to_rgba_image(frame.image));
            ASSERT_TRUE(image.has_value());
            auto text = other.ocr(*image);
            ASSERT_TRUE(text.has_value()) << text.error().message();
            nested = *text;
        },
        engine, kTopWord, kWhiteText);
    ASSERT_TRUE(trigger.on_frame(frame).has_value());
    EXPECT_EQ(trimmed(nested), "HELLO");
}

// Each case hands ocr an image the engine rejects, then checks that the engine stays disabled for
// both triggers. The second pass on first shows the failure does not clear itself after one
// refusal.
TEST(SharedTesseract, FailedRecognitionDestroysTheEngineForEveryLaterOne) {
    EngData data;
    struct Case {
        RgbaBuffer image;
        std::string error;
    };
    // A pixel buffer far too small for its stated size, an absurdly wide image, and an empty image
    // each fail with the engine's own message.
    const Case cases[] = {
        {RgbaBuffer{std::vector<uint8_t>(4, 0), 10, 10}, "Image dimensions exceed image size"},
        {RgbaBuffer{{}, 1u << 30, 0}, "Image dimensions exceed computer memory"},
        {RgbaBuffer{{}, 0, 0}, "TessBaseApi get_utf8_text returned null"},  // the engine has no image
    };
    Frame frame = text_frame("ocr-hello", {{"HELLO", 50}}, 0, 0);
    for (const auto& c : cases) {
        // A fresh engine per case, because a failed recognition leaves the engine unusable for the
        // rest of its life.
        SharedTesseract engine = make_engine(data);
        Results results;
        TesseractTrigger first(results.callback(), engine, kTopWord, kWhiteText);
        TesseractTrigger second(results.callback(), engine, kTopWord, kWhiteText);
        // This successful read gives the one result counted at the end; none of the later calls
        // may add another.
        ASSERT_TRUE(first.on_frame(frame).has_value());

        auto failed = first.ocr(c.image);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), c.error);

        // Both ocr and on_frame fail on every trigger sharing the engine, not just on the trigger
        // whose recognition failed.
        for (const TesseractTrigger* t : {&first, &second, &first}) {
            auto again = t->ocr(solid(64, 64, 255));
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error().message(), "called unwrap() on None");
            auto consumed = t->on_frame(frame);
            ASSERT_FALSE(consumed.has_value());
            EXPECT_EQ(consumed.error().message(), "called unwrap() on None");
        }
        EXPECT_EQ(results.items.size(), 1u);
    }
}

// A provider that answers one directory and "fetches" by copying the given content into
// place, recording what it was asked: the core's part of getting language data, with no
// network anywhere.
struct FakeProvider final : LanguageDataProvider {
    fs::path dir;
    std::optional<std::string> content;  // what a fetch writes; none: the fetch fails
    std::vector<std::string> asked;      // "<language>" for datapath, "fetch <language> missing|unusable"
    explicit FakeProvider(fs::path d, std::optional<std::string> c = {}) : dir(std::move(d)), content(std::move(c)) {}
    // Records each language asked for and always answers the same directory, so the tests can tell
    // whether init_tesseract asked at all.
    fs::path datapath(const std::string& language) override {
        asked.push_back(language);
        return dir;
    }
    // Records whether the data was missing or unusable, and checks that it is asked to fetch into
    // the very datapath it gave. Without content it fails; otherwise it overwrites the language
    // file.
    Result<void> fetch(const fs::path& datapath, const std::string& language, Need need) override {
        asked.push_back("fetch " + language + (need == Need::Missing ? " missing" : " unusable"));
        EXPECT_EQ(datapath, dir);
        if (!content) return fail("no route to the language data");
        std::ofstream(datapath / (language + ".traineddata"), std::ios::binary | std::ios::trunc) << *content;
        return {};
    }
};

// A usable file is used as it is; a missing one or one the engine cannot load is asked of
// the provider; a folder in its place is left to the engine, which refuses it; a failed
// fetch is the job's error.
TEST(InitTesseract, AsksTheProviderForMissingOrUnusableDataOnly) {
    const std::string good = read_file(kSystemEng);
    // Not language data at all: text the engine will refuse to load, standing for a page that came
    // back instead of the real file.
    const std::string portal = "<html><body>Please log in to use the network.</body></html>";
    struct Case {
        const char* what;
        std::optional<std::string> present;  // the file there before; none: missing
        std::optional<std::string> fetched;  // what a fetch brings; none: it fails
        std::vector<std::string> asked;
        std::string printed_after;           // after the "using" lines
        std::string error;                   // empty: an engine is made
    };
    // A file that exists but fails to load prints "found traineddata" and asks for an unusable
    // fetch. A missing file prints "could not find" with its path and asks for a missing fetch. If
    // the fetch fails, init fails with the provider's message.
    const Case cases[] = {
        {"usable data", good, std::nullopt, {"eng"}, "[tesseract] found traineddata\n", ""},
        {"missing, fetched", std::nullopt, good, {"eng", "fetch eng missing"}, "[tesseract] could not find traineddata at @\n", ""},
        {"empty file", "", good, {"eng", "fetch eng unusable"}, "[tesseract] found traineddata\n", ""},
        {"captive portal page", portal, good, {"eng", "fetch eng unusable"}, "[tesseract] found traineddata\n", ""},
        {"truncated data", good.substr(0, good.size() / 2), good, {"eng", "fetch eng unusable"}, "[tesseract] found traineddata\n", ""},
        {"missing, fetch fails", std::nullopt, std::nullopt, {"eng", "fetch eng missing"},
         "[tesseract] could not find traineddata at @\n", "no route to the language data"},
        {"unusable, fetch fails", portal, std::nullopt, {"eng", "fetch eng unusable"}, "[tesseract] found traineddata\n",
         "no route to the language data"},
        {"fetch brings unusable data", std::nullopt, portal, {"eng", "fetch eng missing"},
         "[tesseract] could not find traineddata at @\n", "TessBaseApi failed to initialize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.path / "eng.traineddata";
        // An empty present value still creates the file, with zero bytes, so that case counts as
        // present but unusable rather than missing.
        if (c.present) std::ofstream(path, std::ios::binary) << *c.present;
        FakeProvider provider(dir.path, c.fetched);
        ::testing::internal::CaptureStdout();
        auto engine = init_tesseract(provider, "eng");
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(provider.asked, c.asked);
        std::string after = c.printed_after;
        // The '@' in the expected text stands for the file's full path, which is known only once
        // the temp directory exists.
        if (auto at = after.find('@'); at != std::string::npos) after.replace(at, 1, path.string());
        EXPECT_EQ(printed, "[tesseract] using datapath " + dir.path.string() + "\n[tesseract] using language eng\n" + after);
        if (c.error.empty()) {
            ASSERT_TRUE(engine.has_value()) << engine.error().message();
            EXPECT_TRUE(engine->available().has_value());
        } else {
            ASSERT_FALSE(engine.has_value());
            EXPECT_EQ(engine.error().message(), c.error);
        }
    }

    // A directory named like the data file: init reports it as found, asks for no fetch and fails
    // with the engine's refusal, leaving the directory in place.
    TempDir dir;
    fs::create_directory(dir.path / "eng.traineddata");
    FakeProvider provider(dir.path, good);
    ::testing::internal::CaptureStdout();
    auto engine = init_tesseract(provider, "eng");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().message(), "TessBaseApi failed to initialize");
    EXPECT_EQ(printed, "[tesseract] using datapath " + dir.path.string() +
                           "\n[tesseract] using language eng\n[tesseract] found traineddata\n");
    EXPECT_EQ(provider.asked, std::vector<std::string>{"eng"});
    EXPECT_TRUE(fs::is_directory(dir.path / "eng.traineddata"));

    // A NUL in the language is refused before the provider is asked anything.
    ::testing::internal::CaptureStdout();
    // The language holds an embedded NUL, four characters long. asked is still just the earlier
    // "eng", which shows nothing was asked of the provider this time.
    auto nul = init_tesseract(provider, std::string("eng\0", 4));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().message(), "Conversion to CString failed");
    EXPECT_EQ(provider.asked, std::vector<std::string>{"eng"});

    // A directory given as it is fetches nothing: the engine decides.
    TempDir empty;
    ::testing::internal::CaptureStdout();
    // The overload that takes a path string has no provider, so an empty directory just makes the
    // engine fail, and nothing gets written into it.
    auto missing = init_tesseract(empty.path.string(), "eng");
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "TessBaseApi failed to initialize");
    EXPECT_TRUE(fs::is_empty(empty.path));
}
