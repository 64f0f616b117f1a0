/*
 * Tests decode_config, which turns a job document given as a JSON value or as text into a Config
 * with its triggers, crops, filters, parsers and children. Each record may be an object keyed by
 * camelCase names or an array of its values in field order. Every failure message names the
 * problem and, where it has one, a path such as triggers[0].filters[0].r. Most tests apply one
 * edit through a JSON pointer to the same page document and check what decodes or the exact error.
 * The rest check the helpers that validate language codes, turn a threshold into a byte and
 * convert crops and filters for the recognizers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "app/config.hpp"

using nlohmann::json;
using zelvane::app::Config;
using zelvane::app::decode_config;

namespace {

// A document as the page builds it: one OCR trigger with a filter, a pattern and a child.
json page_document() {
    // The baseline that decodes as it is. Its crop pixel fields are all zero and only the
    // percentages are set.
    return json::parse(R"({
        "inputVideo": "/videos/my run.mp4",
        "outputFolder": "",
        "videoWidth": 0,
        "videoHeight": 0,
        "samplesPerSecond": 2,
        "triggers": [{
            "id": "kill",
            "ai": "tesseract",
            "modelDir": "",
            "matchesRequired": 1,
            "cropFunction": {"x": 0, "y": 0, "width": 0, "height": 0,
                             "xPercent": 46, "yPercent": 16.5, "widthPercent": 8, "heightPercent": 8.25},
            "filters": [{"r": 255, "g": 250, "b": 0, "threshold": 18.5}],
            "parser": {"_type": "regex", "regex": "(?ims)elimin(ated)?"},
            "children": [{"id": "assist", "title": "Assists",
                          "parser": {"_type": "none", "regex": ""}, "matchesRequired": 3}],
            "debug": false
        }],
        "saveScreenshots": false
    })");
}

// Set writes a value at the pointer and creates the member if it is missing; Remove erases the
// pointer's last token from its parent.
enum class Op { Set, Remove };

struct Edit {
    const char* pointer;
    Op op;
    json value;
};

// Starts from a fresh document each time, so the edits never build on each other. Remove erases by
// the token string, which works on object members, and each Remove case here names one.
json edited(const Edit& e) {
    json doc = page_document();
    json::json_pointer ptr(e.pointer);
    if (e.op == Op::Set)
        doc[ptr] = e.value;
    else
        doc[ptr.parent_pointer()].erase(ptr.back());
    return doc;
}

}  // namespace

// Checks that every field of the baseline, including the nested filter, parser and child, reaches
// the decoded struct unchanged.
TEST(Config, PageDocumentFillsEveryField) {
    auto c = decode_config(page_document());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->input_video, "/videos/my run.mp4");
    EXPECT_EQ(c->output_folder, "");
    EXPECT_EQ(c->samples_per_second, 2.0);
    EXPECT_FALSE(c->save_screenshots);
    ASSERT_EQ(c->triggers.size(), 1u);
    const auto& t = c->triggers[0];
    EXPECT_EQ(t.id, "kill");
    EXPECT_EQ(t.ai, "tesseract");
    EXPECT_EQ(t.matches_required, 1u);
    EXPECT_EQ(t.crop_function.x_percent, 46.0);
    EXPECT_EQ(t.crop_function.y_percent, 16.5);
    EXPECT_EQ(t.crop_function.width_percent, 8.0);
    EXPECT_EQ(t.crop_function.height_percent, 8.25);
    ASSERT_EQ(t.filters.size(), 1u);
    EXPECT_EQ(t.filters[0].r, 255);
    EXPECT_EQ(t.filters[0].g, 250);
    EXPECT_EQ(t.filters[0].b, 0);
    EXPECT_EQ(t.filters[0].threshold, 18.5);
    EXPECT_EQ(t.parser.type, "regex");
    EXPECT_EQ(t.parser.regex, "(?ims)elimin(ated)?");
    ASSERT_EQ(t.children.size(), 1u);
    EXPECT_EQ(t.children[0].id, "assist");
    EXPECT_EQ(t.children[0].title, "Assists");
    EXPECT_EQ(t.children[0].parser.type, "none");
    EXPECT_EQ(t.children[0].matches_required, 3u);
    EXPECT_FALSE(t.debug);
}

// These show that unknown keys are ignored at any depth and that value ranges are not judged: a
// negative sample rate, a threshold outside 0 to 255 and an unknown ai kind all pass. 4294967295
// is the largest u32. Crop, filter, parser and child records are also accepted as arrays in field
// order.
TEST(Config, AcceptedVariants) {
    const Edit cases[] = {
        {"/foo", Op::Set, {{"anything", json::array({1, nullptr})}}},
        {"/triggers/0/cropFunction/extra", Op::Set, "ignored"},
        {"/samplesPerSecond", Op::Set, 10},
        {"/samplesPerSecond", Op::Set, -0.5},
        {"/videoWidth", Op::Set, 4294967295u},
        {"/triggers", Op::Set, json::array()},
        {"/triggers/0/ai", Op::Set, "screenshot"},
        {"/triggers/0/ai", Op::Set, "no such kind"},
        {"/triggers/0/filters", Op::Set, json::array()},
        {"/triggers/0/filters/0/r", Op::Set, 0},
        {"/triggers/0/filters/0/threshold", Op::Set, -5},
        {"/triggers/0/filters/0/threshold", Op::Set, 300.25},
        {"/triggers/0/parser/regex", Op::Set, ""},
        {"/triggers/0/parser/regex", Op::Set, "(?ims)^(\\d+) kills?$"},
        {"/triggers/0/parser/regex", Op::Set, "(?ims)(?<n>\\d+)\\s*/\\s*\\d+"},
        {"/triggers/0/cropFunction", Op::Set, {0, 0, 0, 0, 46, 16.5, 8, 8.25}},
        {"/triggers/0/filters/0", Op::Set, {255, 250, 0, 18.5}},
        {"/triggers/0/parser", Op::Set, {"regex", "(?ims)elimin(ated)?"}},
        {"/triggers/0/children/0", Op::Set, {"assist", "Assists", {"none", ""}, 3}},
        {"/triggers/0/children", Op::Set, json::array()},
    };
    for (const auto& e : cases) {
        json doc = edited(e);
        auto c = decode_config(doc);
        EXPECT_TRUE(c) << e.pointer << " = " << e.value.dump() << ": " << c.error().message();
    }
}

// "fastScan" is optional: absent or null is off; a boolean is taken; anything else is
// named like every other wrong field.
TEST(Config, FastScanIsOptional) {
    auto absent = decode_config(page_document());
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->fast_scan);
    // Null decodes the same as an absent field, so only true turns the flag on.
    for (const json& v : {json(true), json(false), json(nullptr)}) {
        auto c = decode_config(edited({"/fastScan", Op::Set, v}));
        ASSERT_TRUE(c) << v.dump();
        EXPECT_EQ(c->fast_scan, v == json(true)) << v.dump();
    }
    auto wrong = decode_config(edited({"/fastScan", Op::Set, 1}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type: integer 1, expected a boolean at fastScan");
}

// "robust" is optional like "fastScan": absent or null is off.
TEST(Config, RobustIsOptional) {
    auto absent = decode_config(page_document());
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->robust);
    for (const json& v : {json(true), json(false), json(nullptr)}) {
        auto c = decode_config(edited({"/robust", Op::Set, v}));
        ASSERT_TRUE(c) << v.dump();
        EXPECT_EQ(c->robust, v == json(true)) << v.dump();
    }
    auto wrong = decode_config(edited({"/robust", Op::Set, "yes"}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type: string \"yes\", expected a boolean at robust");
}

// "samplesPerSecond" may be missing or null (job files written before it was read, an
// emptied setting): the default 2. A number is taken as it is; job control judges it.
TEST(Config, SamplesPerSecondMissingOrNullIsTwo) {
    const Edit cases[] = {
        {"/samplesPerSecond", Op::Remove, nullptr},
        {"/samplesPerSecond", Op::Set, nullptr},
        {"/samplesPerSecond", Op::Set, 4},
        {"/samplesPerSecond", Op::Set, 0.5},
    };
    // Matches the cases by index: removed and null both fall back to 2, and numbers pass through
    // unchanged.
    const double expected[] = {2, 2, 4, 0.5};
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto c = decode_config(edited(cases[i]));
        ASSERT_TRUE(c) << cases[i].value.dump() << ": " << c.error().message();
        EXPECT_EQ(c->samples_per_second, expected[i]) << cases[i].value.dump();
    }
    // The same in a record given as an array of its values (null in its place).
    json as_array = json::array();
    for (const char* name : {"inputVideo", "outputFolder", "videoWidth", "videoHeight", "samplesPerSecond", "triggers",
                             "saveScreenshots"})
        as_array.push_back(page_document()[name]);
    as_array[4] = nullptr;
    auto c = decode_config(as_array);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->samples_per_second, 2);
}

// "language" is optional too ("eng" when absent or null). A code becomes a file name and
// the end of a download URL, so only plain codes pass, both as a field and on its own.
TEST(Config, LanguageCodesAreCheckedStrictly) {
    auto absent = decode_config(page_document());
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->language, "eng");
    auto null = decode_config(edited({"/language", Op::Set, nullptr}));
    ASSERT_TRUE(null);
    EXPECT_EQ(null->language, "eng");
    struct Case {
        const char* code;
        bool good;
    };
    // Lowercase letter codes pass, also with one inner underscore, up to 16 characters. Two
    // letters, 17 characters, capitals, digits, dots, slashes, spaces, plus, percent, a newline, a
    // leading underscore and non-ASCII bytes all fail.
    const Case cases[] = {
        {"eng", true},          {"deu", true},         {"chi_sim", true},   {"kor_vert", true},
        {"abcdefghijklmnop", true},                    // 16 characters
        {"", false},            {"en", false},         {"ENG", false},      {"Eng", false},
        {"../x", false},        {"eng/../x", false},   {"..", false},       {"eng.x", false},
        {"eng+deu", false},     {"eng deu", false},    {"eng%2f", false},   {"_eng", false},
        {"eng\nx", false},     {"abcdefghijklmnopq", false},               // 17 characters
        {"de\xc3\xa9", false}, {"eng1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvane::app::is_language_code(c.code), c.good) << c.code;
        auto decoded = decode_config(edited({"/language", Op::Set, c.code}));
        EXPECT_EQ(bool(decoded), c.good) << c.code;
        if (decoded) {
            EXPECT_EQ(decoded->language, c.code);
        } else {
            // The first 14 characters are "invalid value:", so a bad code is a value error and not
            // a type error like the integer case below.
            EXPECT_EQ(decoded.error().message().substr(0, 14), "invalid value:") << c.code;
            EXPECT_TRUE(decoded.error().message().ends_with(" at language")) << decoded.error().message();
        }
    }
    auto wrong = decode_config(edited({"/language", Op::Set, 1}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type: integer 1, expected a string at language");
}

// Missing fields are reported "in" their enclosing record, and type or range problems "at" the
// field itself. A float is a type error even when whole, such as 1.0 for a u32, while an integer
// out of range such as -1 or 4294967296 is a value error. Setting "/triggers/1" appends a second
// trigger whose value is 5. Regex offsets count characters: "(ab" fails at 3, its end; "(?ims)[a-"
// at 9; and "a)" at 1, the stray parenthesis.
TEST(Config, RejectedDocumentsNameThePathAndTheProblem) {
    const json v = nullptr;
    struct Case {
        Edit edit;
        const char* message;
    };
    const Case cases[] = {
        {{"/inputVideo", Op::Remove, v}, R"(missing field "inputVideo")"},
        {{"/saveScreenshots", Op::Remove, v}, R"(missing field "saveScreenshots")"},
        {{"/triggers/0/children", Op::Remove, v}, R"(missing field "children" in triggers[0])"},
        {{"/triggers/0/modelDir", Op::Remove, v}, R"(missing field "modelDir" in triggers[0])"},
        {{"/triggers/0/cropFunction/x", Op::Remove, v}, R"(missing field "x" in triggers[0].cropFunction)"},
        {{"/triggers/0/children/0/matchesRequired", Op::Remove, v},
         R"(missing field "matchesRequired" in triggers[0].children[0])"},
        {{"/triggers/0/filters/0/threshold", Op::Remove, v}, R"(missing field "threshold" in triggers[0].filters[0])"},
        {{"/triggers/0/parser/_type", Op::Remove, v}, R"(missing field "_type" in triggers[0].parser)"},
        {{"/videoWidth", Op::Set, 1.5}, "invalid type: floating point 1.5, expected u32 at videoWidth"},
        {{"/videoWidth", Op::Set, 1.0}, "invalid type: floating point 1.0, expected u32 at videoWidth"},
        {{"/videoWidth", Op::Set, -1}, "invalid value: integer -1, expected u32 at videoWidth"},
        {{"/videoHeight", Op::Set, 4294967296u}, "invalid value: integer 4294967296, expected u32 at videoHeight"},
        {{"/videoWidth", Op::Set, "0"}, R"(invalid type: string "0", expected u32 at videoWidth)"},
        {{"/triggers/0/filters/0/r", Op::Set, 256}, "invalid value: integer 256, expected u8 at triggers[0].filters[0].r"},
        {{"/triggers/0/filters/0/b", Op::Set, -1}, "invalid value: integer -1, expected u8 at triggers[0].filters[0].b"},
        {{"/triggers/0/filters/0/g", Op::Set, 12.0}, "invalid type: floating point 12.0, expected u8 at triggers[0].filters[0].g"},
        {{"/triggers/0/filters/0/threshold", Op::Set, "18"},
         R"(invalid type: string "18", expected f64 at triggers[0].filters[0].threshold)"},
        {{"/samplesPerSecond", Op::Set, "4"}, R"(invalid type: string "4", expected f64 at samplesPerSecond)"},
        {{"/inputVideo", Op::Set, 5}, "invalid type: integer 5, expected a string at inputVideo"},
        {{"/saveScreenshots", Op::Set, 0}, "invalid type: integer 0, expected a boolean at saveScreenshots"},
        {{"/triggers/0/debug", Op::Set, "false"}, R"(invalid type: string "false", expected a boolean at triggers[0].debug)"},
        {{"/triggers/0/matchesRequired", Op::Set, 2.5},
         "invalid type: floating point 2.5, expected u32 at triggers[0].matchesRequired"},
        {{"/triggers/0/children/0/matchesRequired", Op::Set, true},
         "invalid type: boolean true, expected u32 at triggers[0].children[0].matchesRequired"},
        {{"/triggers", Op::Set, json::object()}, "invalid type: map, expected a sequence at triggers"},
        {{"/triggers/0/filters", Op::Set, nullptr}, "invalid type: null, expected a sequence at triggers[0].filters"},
        {{"/triggers/1", Op::Set, 5}, "invalid type: integer 5, expected struct TriggerConfig at triggers[1]"},
        {{"/triggers/0/parser", Op::Set, "(?ims)x"},
         R"(invalid type: string "(?ims)x", expected struct ParseFunction at triggers[0].parser)"},
        {{"/triggers/0/cropFunction", Op::Set, {0, 0, 0, 0, 46, 16.5, 8}},
         "invalid length 7, expected struct CropFunction with 8 elements at triggers[0].cropFunction"},
        {{"/triggers/0/filters/0", Op::Set, {255, 250, 0, 18.5, 1}},
         "invalid length 5, expected struct FilterFunction with 4 elements at triggers[0].filters[0]"},
        {{"/triggers/0/cropFunction", Op::Set, {0, 0, 0, 0, 46, 16.5, 8, "8"}},
         R"(invalid type: string "8", expected f64 at triggers[0].cropFunction.heightPercent)"},
        {{"/triggers/0/parser/regex", Op::Set, "(ab"},
         "invalid regex at triggers[0].parser.regex: missing closing parenthesis at offset 3"},
        {{"/triggers/0/children/0/parser/regex", Op::Set, "(?ims)[a-"},
         "invalid regex at triggers[0].children[0].parser.regex: missing terminating ] for character class at offset 9"},
        {{"/triggers/0/parser/regex", Op::Set, "a)"},
         "invalid regex at triggers[0].parser.regex: unmatched closing parenthesis at offset 1"},
    };
    for (const auto& c : cases) {
        json doc = edited(c.edit);
        auto r = decode_config(doc);
        ASSERT_FALSE(r) << c.edit.pointer << " = " << c.edit.value.dump();
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// All seven Config fields and every nested record are given as arrays in order. Removing the last
// element leaves six and fails on the length, and a bare string fails as the wrong type with no
// path, because the error is at the root.
TEST(Config, WholeDocumentAsArrays) {
    json doc = json::parse(R"([
        "in.mp4", "out", 1920, 1080, 2.5,
        [["t", "tensorflow", "/models/x", 2, [1, 2, 3, 4, 10, 20, 30, 40], [],
          ["regex", "x+"], [["c", "C", ["none", ""], 7]], true]],
        true
    ])");
    auto c = decode_config(doc);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->input_video, "in.mp4");
    EXPECT_EQ(c->output_folder, "out");
    EXPECT_EQ(c->video_width, 1920u);
    EXPECT_EQ(c->video_height, 1080u);
    EXPECT_EQ(c->samples_per_second, 2.5);
    EXPECT_TRUE(c->save_screenshots);
    ASSERT_EQ(c->triggers.size(), 1u);
    const auto& t = c->triggers[0];
    EXPECT_EQ(t.ai, "tensorflow");
    EXPECT_EQ(t.model_dir, "/models/x");
    EXPECT_EQ(t.matches_required, 2u);
    EXPECT_EQ(t.crop_function.x, 1u);
    EXPECT_EQ(t.crop_function.height, 4u);
    EXPECT_EQ(t.crop_function.x_percent, 10.0);
    EXPECT_EQ(t.crop_function.height_percent, 40.0);
    EXPECT_TRUE(t.filters.empty());
    EXPECT_EQ(t.parser.regex, "x+");
    ASSERT_EQ(t.children.size(), 1u);
    EXPECT_EQ(t.children[0].title, "C");
    EXPECT_EQ(t.children[0].matches_required, 7u);
    EXPECT_TRUE(t.debug);

    doc.erase(6);
    auto short_doc = decode_config(doc);
    ASSERT_FALSE(short_doc);
    EXPECT_EQ(short_doc.error().message(), "invalid length 6, expected struct Config with 7 elements");

    auto not_a_record = decode_config(json("config"));
    ASSERT_FALSE(not_a_record);
    EXPECT_EQ(not_a_record.error().message(), R"(invalid type: string "config", expected struct Config)");
}

// Text is decoded directly, so the spelling of a number in the source decides its JSON type.
TEST(Config, DecodesFromText) {
    std::string text = page_document().dump();
    auto c = decode_config(std::string_view(text));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->triggers.at(0).filters.at(0).g, 250);

    // Number spelling decides the JSON type: a fraction or an exponent makes a float.
    struct Case {
        const char* width;
        std::optional<uint32_t> accepted;
    };
    // "1920.0" and "1e3" are read as floats and rejected for a u32, and "-0" counts as the integer
    // 0. 18446744073709551616 is one more than the largest u64, so nlohmann reads it as a float
    // and it fails as a type error.
    const Case numbers[] = {{"1920", 1920u}, {"0", 0u}, {"1920.0", std::nullopt}, {"1e3", std::nullopt},
                            {"-0", 0u},      {"18446744073709551616", std::nullopt}};
    for (const auto& n : numbers) {
        json doc = page_document();
        doc.erase("videoWidth");
        std::string body = doc.dump();
        // Index 1 is just past the opening brace, so the spliced member becomes the first key of
        // the object.
        body.insert(1, std::string("\"videoWidth\":") + n.width + ",");
        auto r = decode_config(std::string_view(body));
        if (n.accepted) {
            ASSERT_TRUE(r) << n.width << ": " << r.error().message();
            EXPECT_EQ(r->video_width, *n.accepted);
        } else {
            ASSERT_FALSE(r) << n.width;
            EXPECT_TRUE(r.error().message().starts_with("invalid type: floating point ")) << r.error().message();
        }
    }

    // A number no double holds is a bad value at its field, wherever it sits.
    struct Overflow {
        const char* pointer;
        const char* number;
        const char* message;
    };
    const Overflow overflows[] = {
        {"/samplesPerSecond", "1e400", "invalid value: number 1e400 is too large at samplesPerSecond"},
        {"/triggers/0/filters/0/threshold", "-1e400",
         "invalid value: number -1e400 is too large at triggers[0].filters[0].threshold"},
        {"/triggers/0/cropFunction/heightPercent", "2e308",
         "invalid value: number 2e308 is too large at triggers[0].cropFunction.heightPercent"},
        {"/triggers/0/children/0/matchesRequired", "1E999",
         "invalid value: number 1E999 is too large at triggers[0].children[0].matchesRequired"},
    };
    for (const auto& o : overflows) {
        json doc = page_document();
        // A JSON value cannot hold these numbers, so a string placeholder is dumped and its quoted
        // text is replaced with the raw number. Each exceeds the double range, about 1.8e308. Even
        // the u32 field matchesRequired reports "too large" and not a type error.
        doc[json::json_pointer(o.pointer)] = "@";
        std::string body = doc.dump();
        body.replace(body.find("\"@\""), 3, o.number);
        auto r = decode_config(std::string_view(body));
        ASSERT_FALSE(r) << o.pointer;
        EXPECT_EQ(r.error().message(), o.message);
    }

    // Empty text, an unclosed object, a missing value, a trailing comma and trailing content must
    // all be reported with the "invalid JSON: " prefix and without nlohmann's exception tag.
    for (const char* bad : {"", "{", R"({"inputVideo": })", "[1, 2,]", "{} trailing"}) {
        auto r = decode_config(std::string_view(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
        EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
    }
}

// The result is truncated toward zero and clamped to 0 to 255: 42.9 gives 42, 254.999 gives 254,
// 300 and infinity give 255, -0.5 and negative infinity give 0, and NaN gives 0.
TEST(Config, ThresholdBecomesAByte) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        uint8_t out;
    };
    const Case cases[] = {{300, 255}, {-5, 0},    {42.9, 42},  {nan, 0},   {18, 18},   {255, 255},
                          {255.9, 255}, {0.99, 0}, {-0.5, 0}, {inf, 255}, {-inf, 0}, {254.999, 254}};
    for (const auto& c : cases) EXPECT_EQ(zelvane::app::threshold_to_u8(c.in), c.out) << c.in;
}

// The crop percentages map x to left and y to top, with width and height unchanged. The filter's
// threshold of 18.5 arrives as 18, the same truncation shown in the test above.
TEST(Config, CropAndFilterForTheRecognizers) {
    auto c = decode_config(page_document());
    ASSERT_TRUE(c);
    const auto& t = c->triggers[0];
    zelvane::Crop crop = zelvane::app::to_crop(t.crop_function);
    EXPECT_EQ(crop.left_percent, 46.0);
    EXPECT_EQ(crop.top_percent, 16.5);
    EXPECT_EQ(crop.width_percent, 8.0);
    EXPECT_EQ(crop.height_percent, 8.25);

    zelvane::ThresholdFilter filter = zelvane::app::to_threshold_filter(t.filters[0]);
    EXPECT_EQ(filter.r, 255);
    EXPECT_EQ(filter.g, 250);
    EXPECT_EQ(filter.b, 0);
    EXPECT_EQ(filter.threshold, 18);
}
