// The OCR trigger's memo and its allocation-free preprocessing change nothing that can be
// observed: the engine sees the same images, and a whole detection run reports the same
// events (values, frame numbers and timestamps) with the memo as without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/async_trigger.hpp"
#include "core/pipeline.hpp"
#include "core/tesseract.hpp"
#include "tests/support/english_engine.hpp"
#include "tests/support/fixtures.hpp"

namespace fs = std::filesystem;
using namespace zelvane;
using zelvane::testing::english_engine;

namespace {


// 16 seconds of 640x360 over a moving, colourful test pattern: a white banner that stays
// for 3 seconds, a white counter that changes every 3 seconds, a white word that moves
// across the lower third, and a yellow caption that blinks.
fs::path memo_video() {
    const std::string font = zelvane::testing::font_file();
    const std::string draw =
        "drawtext=fontfile=" + font +
        ":text=ELIMINATED:fontsize=40:fontcolor=white:box=1:boxcolor=black@0.6:x=70:y=50:enable='between(t,2,5)',"
        "drawtext=fontfile=" + font +
        ":text='KILLS %{eif\\:floor(t/3)\\:d}':fontsize=30:fontcolor=white:x=420:y=14,"
        "drawtext=fontfile=" + font +
        ":text=ACE:fontsize=44:fontcolor=white:x=mod(t*90\\,500):y=250:enable='between(t,8,12)',"
        "drawtext=fontfile=" + font +
        ":text=CLUTCH:fontsize=36:fontcolor=yellow:x=260:y=150:enable='lt(mod(t\\,4)\\,2)'";
    return zelvane::testing::make_fixture(
        "ocr-memo.mp4", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=16", "-vf", draw, "-c:v",
                         "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "50"});
}

struct Region {
    Crop crop;
    std::optional<ThresholdFilter> filter;
};

// Overlapping regions like a game's banners and counters, one tiny (enlarged before
// recognition), one unfiltered.
const std::vector<Region> kRegions = {
    {{8, 10, 50, 22}, ThresholdFilter{255, 255, 255, 18}},
    {{10, 12, 40, 18}, ThresholdFilter{255, 255, 255, 18}},
    {{62, 2, 36, 14}, ThresholdFilter{255, 255, 255, 40}},
    {{0, 62, 99, 20}, ThresholdFilter{255, 255, 255, 18}},
    {{38, 38, 30, 18}, ThresholdFilter{255, 255, 0, 30}},
    {{66, 4, 4, 4}, ThresholdFilter{255, 255, 255, 18}},
    {{40, 40, 20, 15}, std::nullopt},
    {{8, 10, 50, 22}, ThresholdFilter{255, 255, 255, 18}},  // the first again: its images come from the engine's recent texts
};

using Event = std::tuple<size_t, uint64_t, double, std::string>;  // trigger, frame, timestamp, text

struct DetectionRun {
    std::vector<Event> events;
    uint64_t recognitions = 0;
};

DetectionRun detect(const fs::path& video, bool memoize) {
    SharedTesseract engine = english_engine();
    auto mu = std::make_shared<std::mutex>();
    auto events = std::make_shared<std::vector<Event>>();
    ::testing::internal::CaptureStdout();
    auto thread = std::make_shared<TriggerThread>(TriggerThread::spawn());
    std::vector<TriggerHandle> triggers;
    for (size_t i = 0; i < kRegions.size(); ++i) {
        auto callback = [i, mu, events](TesseractResult r) {
            std::lock_guard lock(*mu);
            events->emplace_back(i, r.frame_num, r.timestamp, std::move(r.text));
        };
        auto ocr = std::make_shared<TesseractTrigger>(callback, engine, kRegions[i].crop, kRegions[i].filter, false,
                                                      memoize);
        triggers.push_back(std::make_shared<AsyncTrigger>(ocr, thread->sender));
    }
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
    return DetectionRun{*events, engine.recognitions()};
}

}  // namespace

TEST(OcrMemo, EngineImageIsTheStepByStepPreprocessedImage) {
    const fs::path video = memo_video();
    // Frames at 3 s (banner, counter, caption) and 9 s (moving word) as RGB24.
    for (const char* at : {"3", "9"}) {
        auto raw = zelvane::testing::make_fixture(std::string("ocr-memo-") + at + ".rgb",
                                                  {"-ss", at, "-i", video.string(), "-frames:v", "1", "-f", "rawvideo",
                                                   "-pix_fmt", "rgb24"});
        std::ifstream in(raw, std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        ASSERT_EQ(bytes.size(), 640u * 360 * 3);
        Frame frame{.image = {.width = 640, .height = 360,
                              .pixels = std::make_shared<const std::vector<uint8_t>>(std::move(bytes))},
                    .frame_num = 6, .timestamp = 3};
        const SharedTesseract engine = english_engine();
        std::vector<Region> regions = kRegions;
        regions.push_back({{0, 0, 0.5, 0.5}, ThresholdFilter{255, 255, 255, 18}});  // 3x1 pixels: enlarged
        for (const Region& region : regions) {
            for (bool with_crop : {true, false}) {
                std::optional<Crop> crop = with_crop ? std::optional<Crop>(region.crop) : std::nullopt;
                TesseractTrigger trigger({}, engine, crop, region.filter);
                auto fast = trigger.engine_image(frame);
                auto plain = trigger.preprocess_image(rgb_to_rgba_image(frame.image));
                ASSERT_TRUE(fast.has_value() && plain.has_value());
                EXPECT_EQ(fast->width, plain->width);
                EXPECT_EQ(fast->height, plain->height);
                EXPECT_TRUE(fast->pixels == plain->pixels) << at << " s, " << region.crop.debug();
            }
        }
    }
}

TEST(OcrMemo, SameEventsWithAndWithoutTheMemo) {
    const fs::path video = memo_video();
    DetectionRun plain = detect(video, false);
    DetectionRun memo = detect(video, true);

    // 32 sampled frames, every region reports on every frame.
    ASSERT_EQ(plain.events.size(), 32 * kRegions.size());
    size_t with_text = 0;
    for (const auto& e : plain.events) with_text += !std::get<3>(e).empty();
    EXPECT_GT(with_text, 20u) << "the input shows text in many regions";
    // The same values, frame numbers and timestamps, in the same order.
    EXPECT_EQ(memo.events, plain.events);
    // The memo did skip recognitions.
    EXPECT_LT(memo.recognitions, plain.recognitions);
    std::cout << "recognitions: " << plain.recognitions << " without the memo, " << memo.recognitions << " with it\n";
}

// A filtering trigger hands the engine grey levels instead of RGBA: over every sampled
// frame of the input and every filtered region the text is the one the step-by-step RGBA
// image reads as.
TEST(OcrMemo, GreyEngineImagesReadAsTheRgbaImages) {
    const fs::path video = memo_video();
    auto raw = zelvane::testing::make_fixture(
        "ocr-memo-2fps.rgb", {"-i", video.string(), "-vf", "fps=2", "-f", "rawvideo", "-pix_fmt", "rgb24"});
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> all{std::istreambuf_iterator<char>(in), {}};
    const size_t frame_bytes = 640u * 360 * 3;
    ASSERT_EQ(all.size(), 32 * frame_bytes);
    const SharedTesseract engine = english_engine();
    size_t with_text = 0;
    for (size_t k = 0; k < 32; ++k) {
        auto bytes = std::make_shared<const std::vector<uint8_t>>(all.begin() + k * frame_bytes,
                                                                  all.begin() + (k + 1) * frame_bytes);
        Frame frame{.image = {.width = 640, .height = 360, .pixels = bytes}, .frame_num = k, .timestamp = k / 2.0};
        for (const Region& region : kRegions) {
            if (!region.filter) continue;
            std::string grey_text;
            TesseractTrigger trigger([&](TesseractResult r) { grey_text = std::move(r.text); }, engine, region.crop,
                                     region.filter, false, false);
            ASSERT_TRUE(trigger.on_frame(frame).has_value());
            auto plain = trigger.preprocess_image(rgb_to_rgba_image(frame.image));
            ASSERT_TRUE(plain.has_value());
            auto rgba_text = engine.recognize(*plain);
            ASSERT_TRUE(rgba_text.has_value());
            EXPECT_EQ(grey_text, *rgba_text) << "frame " << k << ", " << region.crop.debug();
            with_text += !grey_text.empty();
        }
    }
    EXPECT_GT(with_text, 20u) << "the input shows text in many regions";
}

// The engine's recent texts answer a black-and-white image it read lately, through any
// trigger, without reading it again; other images and callers that do not ask are read.
TEST(OcrMemo, RecentTextsAnswerOnlyTheSameBlackAndWhiteImage) {
    const fs::path video = memo_video();
    auto raw = zelvane::testing::make_fixture("ocr-memo-3.rgb", {"-ss", "3", "-i", video.string(), "-frames:v", "1",
                                                                  "-f", "rawvideo", "-pix_fmt", "rgb24"});
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(bytes.size(), 640u * 360 * 3);
    Frame frame{.image = {.width = 640, .height = 360,
                          .pixels = std::make_shared<const std::vector<uint8_t>>(std::move(bytes))}};
    const SharedTesseract engine = english_engine();
    TesseractTrigger banner({}, engine, kRegions[0].crop, kRegions[0].filter);
    auto rgba = banner.engine_image(frame);
    ASSERT_TRUE(rgba.has_value());
    GreyBuffer grey{.pixels = {}, .width = rgba->width, .height = rgba->height};
    for (size_t i = 0; i < rgba->pixels.size(); i += 4) grey.pixels.push_back(rgba->pixels[i]);
    const auto read = [&](const GreyBuffer& image, bool reuse) {
        auto text = engine.recognize(image, reuse);
        EXPECT_TRUE(text.has_value());
        return text.value_or("");
    };

    const std::string first = read(grey, true);
    EXPECT_NE(first.find("ELIMINATED"), std::string::npos) << first;
    EXPECT_EQ(engine.recognitions(), 1u);
    EXPECT_EQ(read(grey, true), first);
    EXPECT_EQ(engine.recognitions(), 1u) << "answered from the recent texts";
    EXPECT_EQ(read(grey, false), first);
    EXPECT_EQ(engine.recognitions(), 2u) << "a caller that does not ask is read";

    GreyBuffer flipped = grey;  // one pixel in the middle of the banner changes colour
    uint8_t& p = flipped.pixels[flipped.pixels.size() / 2 + flipped.width / 2];
    p = 255 - p;
    (void)read(flipped, true);
    EXPECT_EQ(engine.recognitions(), 3u) << "another image is read";
    GreyBuffer grey_pixel = grey;  // not black and white: never kept
    grey_pixel.pixels[grey_pixel.pixels.size() / 2] = 128;
    (void)read(grey_pixel, true);
    (void)read(grey_pixel, true);
    EXPECT_EQ(engine.recognitions(), 5u);
}
