// The headless batch's clip rules against the table of cases the page is checked with too
// (tests/fixtures/clip_rules.json; web/src/clips/rules.test.ts runs the same cases), and
// its timeline writers against the page's golden files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch/builtin_configs.hpp"
#include "app/batch/rules.hpp"
#include "app/batch/timeline.hpp"
#include "app/commands/publish.hpp"
#include "app/config.hpp"
#include "tests/support/fixtures.hpp"

namespace zelvane::app::batch {
namespace {

using nlohmann::json;

// The file is read whole in binary mode, so the golden files are compared byte for byte with their
// line endings kept. A missing file records a failure and yields an empty string.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fixture is parsed once, on first use, and the function-local static is shared by every test
// below. Its path starts from the source root given by ZELVANE_SOURCE_DIR.
const json& table() {
    static const json t = json::parse(read(std::string(ZELVANE_SOURCE_DIR) + "/tests/fixtures/clip_rules.json"));
    return t;
}

// A table row holds a clip as a five-element array: id, input, trigger id, start, end. clip_of and
// row_of convert between the two forms in that same order.
Clip clip_of(const json& row) { return {row[0], row[1], row[2], row[3], row[4]}; }
json row_of(const Clip& c) { return json::array({c.id, c.input, c.trigger_id, c.start, c.end}); }

// Each job case either names the exact error message or the exact JSON that must be built. A built
// job must also pass decode_config.
TEST(ClipRules, JobsAreBuiltAsThePageBuildsThem) {
    ASSERT_FALSE(table()["jobs"].empty());
    for (const auto& c : table()["jobs"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto built = build_job_json(c["triggers"], c["inputVideo"], c["samplesPerSecond"]);
        if (c.contains("error")) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().message(), c["error"]);
            continue;
        }
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_EQ(*built, c["expected"]) << built->dump(1);
        // What is built is a job description job control accepts.
        auto decoded = decode_config(*built);
        // The ternary keeps error() from being called when decoding succeeded.
        EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
    }
}

TEST(ClipRules, DetectionsMatchAsInThePage) {
    ASSERT_FALSE(table()["matches"].empty());
    for (const auto& c : table()["matches"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        // Confidence is optional in a case; when the key is absent, a null JSON value is passed.
        EXPECT_EQ(matches_trigger(c["trigger"], c["value"], c.value("confidence", json())), c["expected"].get<bool>());
    }
}

// Each event is an array of input, trigger and time. The trigger's two-number window and the
// input's duration come from the case, and the events are placed one by one so later clips can
// widen earlier ones.
TEST(ClipRules, DetectionsBecomeClipsThatWidenAsInThePage) {
    ASSERT_FALSE(table()["detections"].empty());
    for (const auto& c : table()["detections"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        std::vector<Clip> clips;
        int i = 0;
        for (const auto& e : c["events"]) {
            const std::string input = e[0], trigger = e[1];
            const json& duration = c["durations"][input];
            const json& window = c["triggers"][trigger];
            Range r = clip_window(e[2], window[0], window[1],
                                  duration.is_null() ? std::numeric_limits<double>::infinity() : duration.get<double>());
            // Ids are numbered c0, c1 and so on only to keep them distinct. The expected rows
            // leave ids out, so only input, trigger and range are compared.
            place_clip(clips, {"c" + std::to_string(i++), input, trigger, r.start, r.end});
        }
        json got = json::array();
        for (const auto& clip : clips) got.push_back(json::array({clip.input, clip.trigger_id, clip.start, clip.end}));
        EXPECT_EQ(got, c["expected"]);
    }
}

TEST(ClipRules, ExportedClipsMergeAsInThePage) {
    ASSERT_FALSE(table()["merge"].empty());
    for (const auto& c : table()["merge"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        std::vector<Clip> clips;
        for (const auto& r : c["clips"]) clips.push_back(clip_of(r));
        json got = json::array();
        // Unlike the detection cases, merged rows are compared with their ids, because row_of
        // keeps all five fields.
        for (const auto& clip : clips_to_export(clips, c["combine"], c["window"])) got.push_back(row_of(clip));
        EXPECT_EQ(got, c["expected"]);
    }
}

TEST(ClipRules, FilesAreNamedAsInThePage) {
    const json& names = table()["names"];
    for (const auto& c : names["separate"]) EXPECT_EQ(separate_clip_name(c[0], c[1], c[2]), c[3]) << c[0];
    for (const auto& c : names["extension"]) EXPECT_EQ(ext_name(c[0]), c[1]) << c[0];
    for (const auto& c : names["montage"]) {
        std::tm t{};
        // std::tm counts years from 1900 and months from zero, so the table's calendar values are
        // shifted before montage_file_name sees them.
        t.tm_year = c[0][0].get<int>() - 1900;
        t.tm_mon = c[0][1].get<int>() - 1;
        t.tm_mday = c[0][2];
        t.tm_hour = c[0][3];
        t.tm_min = c[0][4];
        t.tm_sec = c[0][5];
        EXPECT_EQ(montage_file_name(t, c[1]), c[2]);
    }
    // Names are taken when a file is published: the cases run against a real folder.
    auto folder_with = [](const json& existing) {
        auto dir = zelvane::testing::fixture_dir() / "clip rules names";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const auto& n : existing) std::ofstream(dir / n.get<std::string>()) << "older";
        return dir;
    };
    for (const auto& c : names["freeName"]) {
        auto dir = folder_with(c["existing"]);
        // With Numbering::Suffix, the name actually used is returned and compared against the free
        // name the page would pick.
        auto written = write_new_text_file((dir / c["name"].get<std::string>()).string(), "new", Numbering::Suffix);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(base_name(*written), c["expected"]);
    }
    for (const auto& c : names["concatList"]) {
        EXPECT_EQ(concat_list(c["paths"].get<std::vector<std::string>>()), c["expected"]);
    }
    ASSERT_FALSE(names["numbering"].empty());
    // Clips are published in order with Numbering::Trailing. The next wanted number is one past
    // the number read back from the published name, or one past the current number when none can
    // be read. For example, if the first clip, wanted as number 1, is published under a name
    // carrying 3, the next clip asks for 4.
    for (const auto& c : names["numbering"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto dir = folder_with(c["existing"]);
        json written = json::array();
        int number = 1;
        for (const auto& path : c["clips"]) {
            auto wanted = dir / separate_clip_name(path, number, ext_name(path));
            auto published = write_new_text_file(wanted.string(), "new", Numbering::Trailing);
            ASSERT_TRUE(published) << published.error().message();
            written.push_back(base_name(*published));
            number = clip_number(*published).value_or(number) + 1;
        }
        EXPECT_EQ(written, c["expected"]);
    }
}

TEST(ClipRules, TimelinesMatchThePagesGoldenFiles) {
    const json& t = table()["timeline"];
    std::vector<Clip> clips;
    for (const auto& r : t["clips"]) clips.push_back(clip_of(r));
    // Each clip's input serves as its source path. Trigger ids missing from secondsBefore give no
    // value.
    Timeline timeline = build_timeline(
        t["name"], clips, [](const Clip& c) { return std::optional<std::string>(c.input); },
        [&](const std::string& id) -> std::optional<double> {
            if (!t["secondsBefore"].contains(id)) return std::nullopt;
            return t["secondsBefore"][id].get<double>();
        });
    json markers = json::array();
    for (const auto& c : timeline.clips) markers.push_back(json::array({c.name, c.marker_time}));
    EXPECT_EQ(markers, t["markers"]);
    // Each golden entry maps a writer extension to a file name; every writer's output must equal
    // that file exactly.
    for (const auto& [ext, file] : t["golden"].items()) {
        SCOPED_TRACE(ext);
        auto write = timeline_writer(ext);
        ASSERT_TRUE(write);
        EXPECT_EQ(write(timeline), read(std::string(ZELVANE_SOURCE_DIR) + "/web/src/clips/timeline/golden/" +
                                         file.get<std::string>()));
    }
}

// The marker of each clip in a written timeline, in frames from the start of its source.
std::vector<int64_t> written_markers(const std::string& ext, const std::string& text, double rate) {
    std::vector<int64_t> out;
    // In OTIO, the first marker of each clip on the first track gives the value.
    if (ext == "otio") {
        const json doc = json::parse(text);
        for (const auto& c : doc["tracks"]["children"][0]["children"])
            out.push_back(c["markers"][0]["marked_range"]["start_time"]["value"]);
    } else if (ext == "fcpxml") {
        // In FCPXML, a bare 0s counts as zero; otherwise the numerator of the rational start is
        // taken.
        const std::regex marker("<marker start=\"(?:0s|(\\d+)/[0-9.]+s)\"");
        for (std::sregex_iterator m(text.begin(), text.end(), marker), end; m != end; ++m)
            out.push_back((*m)[1].matched ? std::stoll((*m)[1]) : 0);
    } else if (ext == "edl") {
        // The event's source in, record in and the marker, all as HH:MM:SS:FF.
        const std::regex event(
            "\\n\\d{3}  AX +AA/V +C +(\\d\\d):(\\d\\d):(\\d\\d):(\\d\\d) \\S+ (\\d\\d):(\\d\\d):(\\d\\d):(\\d\\d) "
            "\\S+\\n[^\\n]*\\n\\* LOC: (\\d\\d):(\\d\\d):(\\d\\d):(\\d\\d) ");
        // This converts the HH:MM:SS:FF groups starting at index at into a frame count, using the
        // rate rounded to whole frames. For example, 00:00:10:05 at 29.97 gives 10 × 30 + 5 = 305.
        auto tc = [&](const std::smatch& m, int at) {
            return ((std::stoll(m[at]) * 60 + std::stoll(m[at + 1])) * 60 + std::stoll(m[at + 2])) *
                       static_cast<int64_t>(std::llround(rate)) + std::stoll(m[at + 3]);
        };
        // The marker in source frames is source in plus how far the LOC lies past record in. Group
        // 1 is source in, group 5 is record in and group 9 is the marker. For example, 00:00:10:00
        // + 01:00:05:00 − 01:00:00:00 is 15 seconds of source.
        for (std::sregex_iterator m(text.begin(), text.end(), event), end; m != end; ++m)
            out.push_back(tc(*m, 1) + tc(*m, 9) - tc(*m, 5));
    }
    return out;
}

// Seconds-before values are looked up per clip in the stored triggers, with null when a trigger
// has none. Every writer must then place each marker at its marker time times the sequence rate,
// rounded to a whole frame.
TEST(ClipRules, TimelineMarkersSitAtTheStoredTriggersSecondsBefore) {
    const json& t = table()["timeline"]["fromStoredTriggers"];
    std::vector<Clip> clips;
    for (const auto& r : t["clips"]) clips.push_back(clip_of(r));
    for (size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE(clips[i].trigger_id);
        auto before = trigger_seconds_before(t["triggers"], clips[i].trigger_id);
        EXPECT_EQ(before ? json(*before) : json(nullptr), t["secondsBefore"][i]);
    }
    Timeline timeline = build_timeline(
        "stored", clips, [](const Clip& c) { return std::optional<std::string>(c.input); },
        [&](const std::string& id) { return trigger_seconds_before(t["triggers"], id); });
    json markers = json::array();
    std::vector<int64_t> frames;
    for (const auto& c : timeline.clips) markers.push_back(json::array({c.name, c.marker_time}));
    EXPECT_EQ(markers, t["markers"]);
    for (const auto& m : t["markers"]) frames.push_back(std::llround(m[1].get<double>() * timeline.sequence_format().rate.value()));
    for (const char* ext : {"otio", "fcpxml", "edl"}) {
        SCOPED_TRACE(ext);
        EXPECT_EQ(written_markers(ext, timeline_writer(ext)(timeline), timeline.sequence_format().rate.value()), frames);
    }
}

// Decimal rates close to an NTSC value become n·1000/1001. Others become their exact decimal
// fraction in lowest terms, so 60.01 gives 6001/100 and 12.5 gives 25/2. Zero, negative and NaN
// rates give no rate at all.
TEST(ClipRules, AnnouncedFrameRatesAreTheFractionsTheyStandFor) {
    struct Case {
        double announced;
        std::optional<FrameRate> rate;
    };
    const Case cases[] = {
        {60, FrameRate{60, 1}},           {59.94, FrameRate{60000, 1001}}, {29.97, FrameRate{30000, 1001}},
        {23.98, FrameRate{24000, 1001}},  {119.88, FrameRate{120000, 1001}}, {25, FrameRate{25, 1}},
        {12.5, FrameRate{25, 2}},         {60.01, FrameRate{6001, 100}},   {0.5, FrameRate{1, 2}},
        {0, std::nullopt},                {-30, std::nullopt},             {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        auto rate = frame_rate_of(c.announced);
        EXPECT_EQ(rate.has_value(), c.rate.has_value()) << c.announced;
        if (rate && c.rate) EXPECT_EQ(*rate, *c.rate) << c.announced << " gave " << rate->num << "/" << rate->den;
    }
}

// One clip of a 29.97 fps source: FCPXML in its rational frame duration, the EDL in
// non-drop-frame timecode counting 30 frames a second.
TEST(ClipRules, NtscTimelinesCountWholeFramesOfTheSource) {
    SourceFormat ntsc;
    ntsc.rate = {30000, 1001};
    ntsc.width = 1280;
    ntsc.height = 720;
    ntsc.duration = 100.1;  // 3000 frames
    // At 30000/1001, 10.01 s is exactly frame 300, written as 300300/30000s. The marker at 15.015
    // s is frame 450, written as 450450/30000s.
    Timeline t{"ntsc", {{"#1 kill", "/v/a.mp4", 10.01, 20.02, "kill", 15.015, ntsc}}};
    const std::string fcpxml = to_fcpxml(t);
    for (const char* part : {"<format id=\"r1\" frameDuration=\"1001/30000s\" width=\"1280\" height=\"720\"/>",
                             "duration=\"3003000/30000s\"", "start=\"300300/30000s\" duration=\"300300/30000s\"",
                             "<marker start=\"450450/30000s\" duration=\"1001/30000s\""})
        EXPECT_NE(fcpxml.find(part), std::string::npos) << part << "\n" << fcpxml;
    const std::string edl = to_edl(t);
    // These are source in, source out, record in and record out. Counting 30 per second, frame 300
    // reads as 10 seconds, and the record side starts at one hour.
    EXPECT_NE(edl.find("00:00:10:00 00:00:20:00 01:00:00:00 01:00:10:00"), std::string::npos) << edl;
    // Frame 450 is five seconds past the record in of 01:00:00:00.
    EXPECT_NE(edl.find("* LOC: 01:00:05:00 RED"), std::string::npos) << edl;
    EXPECT_NE(edl.find("FCM: NON-DROP FRAME"), std::string::npos) << edl;
}

TEST(ClipRules, EveryBuiltInConfigurationBuildsAJobForJobControl) {
    auto ids = builtin_config_ids();
    // There are at least 50 built-in configurations. Each one's triggers are built into a job for
    // a sample path at 2 samples a second, and that job must decode.
    ASSERT_GE(ids.size(), 50u);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        auto config = load_config(id);
        ASSERT_TRUE(config) << config.error().message();
        auto job = build_job_json((*config)["triggers"], "/videos/a.mp4", 2);
        ASSERT_TRUE(job) << job.error().message();
        auto decoded = decode_config(*job);
        EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
    }
    // An unknown id must fail with a message that contains the text valorant.
    auto missing = load_config("no-such-game");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("valorant"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace zelvane::app::batch
