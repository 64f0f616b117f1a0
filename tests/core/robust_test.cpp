// The robust reading of an OCR trigger: it finds banners the plain reading misses, takes
// no distractor, and leaves every plain reading's event as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "core/async_trigger.hpp"
#include "core/pipeline.hpp"
#include "core/robust.hpp"
#include "core/tesseract.hpp"
#include "tests/support/english_engine.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;
using namespace zelvane;
using zelvane::testing::english_engine;

namespace {


// The region every case is read in (a white filter at 42, like the Apex Legends kill
// banner's) and the words it looks for.
constexpr Crop kRegion{10, 20, 60, 15};
constexpr ThresholdFilter kWhite{255, 255, 255, 42};
const char* const kPattern = "[Ee][L1lIi]{2}[Mm][L1lIi][Nn][Aa][Tt]";

// One case: what is drawn from `start` for 1.5 s, and which reading should find it.
enum class Expect { Plain, RobustOnly, Nothing };
struct Case {
    const char* what;
    double start;
    const char* text;
    const char* colour;  // the text's
    const char* plate;   // the banner's plate under it
    bool outside;        // drawn below the region instead of in it
    Expect expect;
};

// Olive (170, 170, 60) is 36 from white by the filter's measure: inside the threshold,
// so the plain image of white letters on it is one black flood. Dark red (200, 0, 0) is
// 1.45 thresholds from white: a wrong colour even for the widest threshold's gate.
const std::vector<Case> kCases = {
    {"white words on a dark plate", 1, "ELIMINATED", "white", "0x141820", false, Expect::Plain},
    {"white words on an olive plate (a flooded plain image)", 3, "ELIMINATED", "white", "0xAAAA3C", false,
     Expect::RobustOnly},
    {"the words in a wrong colour", 5, "ELIMINATED", "0xC80000", "0x141820", false, Expect::Nothing},
    {"other words in the filter's colour on the olive plate", 7, "REVIVED", "white", "0xAAAA3C", false,
     Expect::Nothing},
    {"the words on the olive plate outside the region", 9, "ELIMINATED", "white", "0xAAAA3C", true,
     Expect::Nothing},
};

// 11 s of 640x360 at 10 fps: the cases one after another on a dark picture.
fs::path cases_video() {
    const std::string font = zelvane::testing::font_file();
    std::string draw;
    for (const Case& c : kCases) {
        if (!draw.empty()) draw += ",";
        const std::string enable = "between(t," + std::to_string(c.start) + "," + std::to_string(c.start + 1.45) + ")";
        // The region is y 54..108; a word outside it stands at y 150.
        draw += "drawtext=fontfile=" + font + ":text=" + c.text + ":fontsize=30:fontcolor=" + c.colour +
                ":box=1:boxcolor=" + c.plate + ":boxborderw=8:x=100:y=" + (c.outside ? "150" : "66") + ":enable='" +
                enable + "'";
    }
    return zelvane::testing::make_fixture(
        "robust-cases.mp4", {"-f", "lavfi", "-i", "color=c=0x202428:s=640x360:r=10:d=11", "-vf", draw, "-c:v",
                             "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "20"});
}

using Event = std::tuple<uint64_t, double, std::string, bool>;  // frame, timestamp, text, robust

struct Detection {
    std::vector<Event> events;
    uint64_t recognitions = 0;
};

Detection detect(const fs::path& video, bool robust) {
    SharedTesseract engine = english_engine();
    auto mu = std::make_shared<std::mutex>();
    auto events = std::make_shared<std::vector<Event>>();
    ::testing::internal::CaptureStdout();
    auto thread = std::make_shared<TriggerThread>(TriggerThread::spawn());
    auto callback = [mu, events](TesseractResult r) {
        std::lock_guard lock(*mu);
        events->emplace_back(r.frame_num, r.timestamp, std::move(r.text), r.robust);
    };
    std::optional<RobustReading> reading;
    if (robust) {
        auto pattern = std::make_shared<std::regex>(kPattern);
        reading = RobustReading{.accepts = [pattern](const std::string& text) { return std::regex_search(text, *pattern); }};
    }
    auto ocr = std::make_shared<TesseractTrigger>(callback, engine, kRegion, kWhite, false, true, reading);
    std::vector<TriggerHandle> triggers{std::make_shared<AsyncTrigger>(ocr, thread->sender)};
    DetectionPipeline pipeline;
    pipeline.set_ffmpeg_exe(zelvane::testing::ffmpeg_exe()).set_input(video.string()).add_triggers(triggers);
    pipeline.on_complete([thread] {
        (void)thread->sender.send(TriggerCommand::stop());
        thread->join_handle.join();
    });
    triggers.clear();
    auto started = std::move(pipeline).run_async();
    EXPECT_TRUE(started.has_value());
    if (started) started->first.join();
    ::testing::internal::GetCapturedStdout();
    if (thread->join_handle.joinable()) thread->join_handle.join();
    return Detection{*events, engine.recognitions()};
}

bool matches(const std::string& text) { return std::regex_search(text, std::regex(kPattern)); }

}  // namespace

TEST(RobustReading, FindsWhatThePlainReadingMissesTakesNoDistractorAndKeepsPlainEvents) {
    const fs::path video = cases_video();
    const Detection plain = detect(video, false);
    const Detection robust = detect(video, true);
    ASSERT_EQ(plain.events.size(), robust.events.size());
    ASSERT_EQ(plain.events.size(), 22u);  // 11 s at 2 samples a second

    for (size_t i = 0; i < plain.events.size(); ++i) {
        const auto& [frame, ts, text, marked] = plain.events[i];
        const auto& [rframe, rts, rtext, rmarked] = robust.events[i];
        EXPECT_FALSE(marked);
        EXPECT_EQ(frame, rframe);
        EXPECT_EQ(ts, rts);
        // A plain reading's event is the same with the robust reading on; only a frame whose
        // plain reading did not match may carry a robust reading instead, and it matches.
        if (!rmarked) {
            EXPECT_EQ(text, rtext) << "at " << ts << " s";
        } else {
            EXPECT_FALSE(matches(text)) << "at " << ts << " s";
            EXPECT_TRUE(matches(rtext)) << "at " << ts << " s: " << rtext;
        }
    }

    for (const Case& c : kCases) {
        bool plain_found = false, robust_found = false;
        for (size_t i = 0; i < plain.events.size(); ++i) {
            const double ts = std::get<1>(plain.events[i]);
            if (ts < c.start || ts > c.start + 1.45) continue;
            plain_found |= matches(std::get<2>(plain.events[i]));
            robust_found |= matches(std::get<2>(robust.events[i]));
        }
        EXPECT_EQ(plain_found, c.expect == Expect::Plain) << c.what;
        EXPECT_EQ(robust_found, c.expect != Expect::Nothing) << c.what;
    }
    // The extra attempts cost recognitions only where the region looked like text.
    EXPECT_GT(robust.recognitions, plain.recognitions);
}

TEST(RobustReading, TextShapeTellsLettersFromEmptinessFloodsAndSpecks) {
    const auto mask = [](uint32_t w, uint32_t h, auto black) {
        GreyBuffer m{std::vector<uint8_t>(size_t{w} * h, 255), w, h};
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if (black(x, y)) m.pixels[size_t{y} * w + x] = 0;
        return m;
    };
    // Two "letters": rings 12 wide and 20 high side by side (hollow, like an O).
    const auto ring = [](uint32_t x, uint32_t y, uint32_t x0) {
        return x >= x0 && x < x0 + 12 && y >= 10 && y < 30 && (x < x0 + 3 || x >= x0 + 9 || y < 13 || y >= 27);
    };
    struct Shape {
        const char* what;
        GreyBuffer mask;
        bool text;
    };
    const std::vector<Shape> shapes = {
        {"nothing", mask(100, 40, [](uint32_t, uint32_t) { return false; }), false},
        {"two letters side by side", mask(100, 40, [&](uint32_t x, uint32_t y) { return ring(x, y, 20) || ring(x, y, 40); }),
         true},
        {"one letter alone", mask(100, 40, [&](uint32_t x, uint32_t y) { return ring(x, y, 20); }), false},
        {"two letters on different lines",
         mask(100, 80, [&](uint32_t x, uint32_t y) { return ring(x, y, 20) || (y >= 40 && ring(x, y - 40, 60)); }),
         false},
        {"a flood", mask(100, 40, [](uint32_t x, uint32_t) { return x > 5; }), false},
        {"specks", mask(100, 40, [](uint32_t x, uint32_t y) { return x % 7 == 0 && y % 5 == 0; }), false},
        {"a solid bar", mask(100, 40, [](uint32_t x, uint32_t y) { return y >= 15 && y < 25 && x >= 10 && x < 90; }),
         false},
    };
    for (const Shape& s : shapes) EXPECT_EQ(looks_like_text(measure_text_shape(s.mask, 0)), s.text) << s.what;
}

TEST(RobustReading, StepsAndThresholds) {
    EXPECT_EQ(*parse_robust_steps("all"), kRobustAllSteps);
    EXPECT_EQ(*parse_robust_steps("none"), 0u);
    EXPECT_EQ(*parse_robust_steps("scale,narrow"), uint32_t{kRobustScale | kRobustNarrow});
    EXPECT_EQ(robust_steps_text(kRobustDefaultSteps), "narrow,widen,scale,adaptive");
    EXPECT_FALSE(parse_robust_steps("widen,sharpen").has_value());
    EXPECT_EQ(widened_thresholds(42), (std::vector<uint8_t>{47, 53}));
    EXPECT_EQ(widened_thresholds(250), (std::vector<uint8_t>{255}));
    EXPECT_EQ(narrowed_thresholds(42), (std::vector<uint8_t>{29, 21}));
    EXPECT_EQ(narrowed_thresholds(1), (std::vector<uint8_t>{}));
}
