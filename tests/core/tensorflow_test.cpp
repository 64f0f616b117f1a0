// The classifier trigger against the real TensorFlow C library and small saved models made
// by tests/tensorflow/make_models.py (scripts/setup-tensorflow.sh prepares both and exports
// ZELVANE_TENSORFLOW_LIB and ZELVANE_TF_MODELS). Without them the model tests skip, saying why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tensorflow.hpp"
#include "core/tf_api.hpp"

namespace fs = std::filesystem;
using namespace zelvane;

namespace {

// The fixed opening of every library-loading error. ReportsWhatIsMissing checks that each message
// starts with it followed by "; tried ", and the death test expects the same text followed by the
// path it tried.
constexpr const char* kNotFoundText =
    "TensorFlow C library not found: set ZELVANE_TENSORFLOW_LIB to libtensorflow.so.2 or install the "
    "tensorflow-cpu Python package (pip install tensorflow-cpu)";

// XDG_CACHE_HOME wins when set and non-empty, e.g. /tmp/c gives /tmp/c/zelvane; otherwise
// HOME/.cache/zelvane, and with HOME unset just /.cache/zelvane.
std::string cache_dir() {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/zelvane";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.cache/zelvane";
}

// A non-empty ZELVANE_TF_MODELS wins; otherwise the models sit under the same cache directory that
// FindsTheWheelLibraryInsideAPythonPrefix searches for tf-venv.
fs::path models_dir() {
    if (const char* m = std::getenv("ZELVANE_TF_MODELS"); m && *m) return m;
    return fs::path(cache_dir()) / "tf-models";
}

// Empty when the library and the models are there; otherwise the reason to skip.
std::string tensorflow_unavailable() {
    // The library is checked first, so a missing library gives its own loader message as the
    // reason. Only the colour model's saved_model.pb is checked; the other named models are
    // expected to sit beside it.
    if (auto api = tf::api(); !api) return api.error().message();
    if (!fs::exists(models_dir() / "colour" / "saved_model.pb")) {
        return "test models not found in " + models_dir().string() + ": run scripts/setup-tensorflow.sh";
    }
    return {};
}

// A macro rather than a function, because GTEST_SKIP returns only from the function it is written
// in. Used at the top of a test body, it ends that test.
#define REQUIRE_TENSORFLOW()                                                  \
    if (std::string why = tensorflow_unavailable(); !why.empty()) GTEST_SKIP() << why

// The saved-model directory for one named test model, as a string, as TensorflowTrigger::create
// takes it.
std::string model(const char* name) { return (models_dir() / name).string(); }

// Pixel rectangles and 8-bit RGB colours for paint; a rectangle must lie inside the frame, because
// paint does no bounds checks.
struct Rect {
    uint32_t x, y, w, h;
};
struct Colour {
    uint8_t r, g, b;
};

// A frame of one background colour with rectangles painted over it, in order.
Frame paint(uint32_t w, uint32_t h, Colour bg, const std::vector<std::pair<Rect, Colour>>& fills,
            uint64_t frame_num = 0, double timestamp = 0) {
    // Interleaved RGB, row by row, three bytes per pixel, held through a shared_ptr because
    // RgbImage takes its pixels that way.
    auto px = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 3);
    auto set = [&](uint32_t x, uint32_t y, Colour c) {
        // Byte offset of pixel (x, y): e.g. in a 224-wide frame, (1, 2) starts at (2·224 + 1)·3 =
        // 1347.
        size_t i = (size_t(y) * w + x) * 3;
        (*px)[i] = c.r;
        (*px)[i + 1] = c.g;
        (*px)[i + 2] = c.b;
    };
    // The background goes down first, then the fills in the order given, so a later fill covers an
    // earlier one; the square over the region over red relies on this.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) set(x, y, bg);
    for (const auto& [r, c] : fills)
        for (uint32_t y = r.y; y < r.y + r.h; ++y)
            for (uint32_t x = r.x; x < r.x + r.w; ++x) set(x, y, c);
    return Frame{RgbImage{w, h, px}, frame_num, timestamp};
}

// The callback captures this, so the Collector must outlive the trigger. The tests read results
// right after on_frame returns, relying on the callback having run by then.
struct Collector {
    std::vector<TensorflowResult> results;
    TensorflowCallback callback() {
        return std::make_shared<const std::function<void(TensorflowResult)>>(
            [this](TensorflowResult r) { results.push_back(r); });
    }
};

// Wire-format encoding for hand-made MetaGraphDefs.
std::string varint(uint64_t v) {
    // Protobuf base-128 varint: seven bits per byte, low bits first, with the high bit set on
    // every byte but the last. E.g. 300 gives 0xAC then 0x02.
    std::string out;
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        out.push_back(char(b | (v ? 0x80 : 0)));
    } while (v);
    return out;
}
std::string bytes_field(uint32_t field, const std::string& payload) {
    // The tag is field << 3 with wire type 2 (length-delimited), then the payload length as a
    // varint, then the payload; field 5 gives the tag byte 0x2A.
    return varint(uint64_t(field) << 3 | 2) + varint(payload.size()) + payload;
}
std::string entry(const std::string& key, const std::string& value) {
    // A protobuf map entry is a message with the key in field 1 and the value in field 2.
    return bytes_field(1, key) + bytes_field(2, value);
}
// A TensorInfo with the tensor name in field 1 and a varint field 2 of value 1 after it, so the
// parser must step over a field it does not use.
std::string tensor_info(const std::string& name) {
    // name, then dtype (varint field 2) which the reader skips
    return bytes_field(1, name) + varint(2 << 3 | 0) + varint(1);
}
// A view of the string's bytes, valid only while the string lives; a temporary substr passed
// straight into the parse call lives long enough.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The colour model's scores are the mean R, G and B of its input. Each frame paints the
// square that must reach the model (0, 120, 100): green wins, by a margin small enough
// that any blue from the rest of the crop region, or red from outside it, makes blue or
// red win instead (a wrong square, a squashed region, or no crop at all).
TEST(TensorflowTrigger, ClassifiesTheCentredSquareOfTheCropRegion) {
    // Every case needs the real library and the colour model; without them the whole test skips
    // with the reason.
    REQUIRE_TENSORFLOW();
    struct Case {
        const char* name;
        uint32_t w, h;
        std::optional<Crop> crop;
        Rect region;  // what the crop yields
        Rect square;  // its centred square
    };
    // Crop fields are percents of the frame. E.g. Crop{10, 10, 30, 20} on 1000 × 1000 gives a 300
    // × 200 region at (100, 100), whose centred square has side 200 at x 100 + (300 − 200)/2 =
    // 150. Without a crop, 1920 × 1080 centres 1080 at x 420.
    const Case cases[] = {
        {"1920x1080 without crop: central 1080x1080", 1920, 1080, std::nullopt, {0, 0, 1920, 1080}, {420, 0, 1080, 1080}},
        {"300x200 region: 200x200 square at x = 50", 1000, 1000, Crop{10, 10, 30, 20}, {100, 100, 300, 200},
         {150, 100, 200, 200}},
        {"224x224 region reaches the model as is", 448, 448, Crop{25, 25, 50, 50}, {112, 112, 224, 224},
         {112, 112, 224, 224}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector got;
        auto trigger = TensorflowTrigger::create(model("colour"), c.crop, got.callback());
        ASSERT_TRUE(trigger) << trigger.error().message();
        // Red background, blue region, green-ish square. Frame number 7 and time 3.5 check that
        // both pass unchanged into the result.
        Frame frame = paint(c.w, c.h, {255, 0, 0}, {{c.region, {0, 0, 255}}, {c.square, {0, 120, 100}}}, 7, 3.5);
        ASSERT_TRUE((*trigger)->on_frame(frame));
        ASSERT_EQ(got.results.size(), 1u);
        // Index 1 is the green mean; blue's mean over the square is 100/255 ≈ 0.392, below green's
        // 120/255 ≈ 0.471, so any leak of extra blue or red changes the winner.
        EXPECT_EQ(got.results[0].prediction, 1u);
        // One stray column of blue lowers the green mean by at least 0.0004.
        EXPECT_NEAR(got.results[0].confidence, 120.0f / 255.0f, 2e-5);
        EXPECT_EQ(got.results[0].frame_num, 7u);
        EXPECT_EQ(got.results[0].timestamp, 3.5);
    }
}

// The tie model's scores have equal maxima at indices 1 and 2, so every frame must name index 2
// with score 0.7.
TEST(TensorflowTrigger, EqualTopScoresGoToTheLaterIndexOnEveryFrame) {
    REQUIRE_TENSORFLOW();
    Collector got;
    auto trigger = TensorflowTrigger::create(model("tie"), std::nullopt, got.callback());
    ASSERT_TRUE(trigger) << trigger.error().message();
    // 224 × 224 frames match the model's input size exactly. The second frame carries number 1 and
    // time 0.5, which the result must repeat.
    for (uint64_t n = 0; n < 2; ++n) ASSERT_TRUE((*trigger)->on_frame(paint(224, 224, {9, 9, 9}, {}, n, double(n) * 0.5)));
    ASSERT_EQ(got.results.size(), 2u);
    for (const auto& r : got.results) {
        EXPECT_EQ(r.prediction, 2u);  // scores 0.2, 0.7, 0.7, 0.1
        EXPECT_EQ(r.confidence, 0.7f);
    }
    EXPECT_EQ(got.results[1].frame_num, 1u);
    EXPECT_EQ(got.results[1].timestamp, 0.5);
}

// A null callback is accepted: create succeeds and on_frame runs the model and returns success.
TEST(TensorflowTrigger, WorksWithoutCallback) {
    REQUIRE_TENSORFLOW();
    auto trigger = TensorflowTrigger::create(model("colour"), std::nullopt, nullptr);
    ASSERT_TRUE(trigger) << trigger.error().message();
    EXPECT_TRUE((*trigger)->on_frame(paint(300, 300, {0, 0, 255}, {})));
}

// Only create's output is captured: a load line, a load time in whole milliseconds, then the line
// confirming the test run.
TEST(TensorflowTrigger, PrintsLoadAndTestRunLines) {
    REQUIRE_TENSORFLOW();
    testing::internal::CaptureStdout();
    auto trigger = TensorflowTrigger::create(model("colour"), std::nullopt, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(trigger) << trigger.error().message();
    const std::string head = "[tensorflow] Loading saved model\n[tensorflow] load_tensorflow_model ";
    const std::string tail = "ms.\n[tensorflow] finished test run\n";
    ASSERT_TRUE(out.starts_with(head) && out.ends_with(tail)) << out;
    // What lies between head and tail is the time, e.g. "…load_tensorflow_model 12ms.\n" yields
    // "12".
    std::string ms = out.substr(head.size(), out.size() - head.size() - tail.size());
    EXPECT_TRUE(!ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos) << out;
    // Zero is written as "0"; any other value may not start with 0, so "012" fails.
    EXPECT_TRUE(ms == "0" || ms[0] != '0') << out;  // whole milliseconds, no padding
}

// Every model that breaks the contract fails at creation (during the test run where the
// load itself succeeds), with a message naming what is wrong.
TEST(TensorflowTrigger, ModelsThatBreakTheContractFailToBuild) {
    REQUIRE_TENSORFLOW();
    // The missing directory's own path must appear in the error, because that message comes from
    // TensorFlow, which names the directory.
    const std::string missing = (models_dir() / "no-such-model").string();
    struct Case {
        std::string dir;
        std::string message_part;
    };
    // Four broken models, each failing a different check: the signature name, the output name, the
    // output type and an empty output.
    const Case cases[] = {
        {missing, missing},  // TensorFlow's own message names the directory
        {model("wrong_signature"), "the model has no signature \"serving_default\""},
        {model("wrong_output"), "the model's signature \"serving_default\" has no output \"Confidences\""},
        {model("int_output"), "the model output \"Confidences\" is not float32 (type 3)"},
        {model("empty"), "the model output \"Confidences\" has no elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        testing::internal::CaptureStdout();
        auto trigger = TensorflowTrigger::create(c.dir, std::nullopt, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(trigger);
        EXPECT_NE(trigger.error().message().find(c.message_part), std::string::npos) << trigger.error().message();
        // None of these may print the test-run line: each fails before the test run finishes.
        EXPECT_EQ(out.find("finished test run"), std::string::npos);
    }
}

// For a missing directory, the error keeps TensorFlow's status as its source. That source's
// display text equals the error's message, and its debug text names it as a Status.
TEST(TensorflowTrigger, MissingDirectoryKeepsTensorflowStatusAsSource) {
    REQUIRE_TENSORFLOW();
    auto trigger = TensorflowTrigger::create((models_dir() / "no-such-model").string(), std::nullopt, nullptr);
    ASSERT_FALSE(trigger);
    ASSERT_TRUE(trigger.error().source());
    EXPECT_EQ(trigger.error().source()->display(), trigger.error().message());
    EXPECT_TRUE(trigger.error().source()->debug().starts_with("Status { code: ")) << trigger.error().source()->debug();
}

TEST(TensorflowTensor, BufferToTensorScalesTheFirstBytes) {
    // The length check needs no library.
    std::vector<uint8_t> bytes(kInputBytes + 10);
    // One byte short of 224 × 224 × 3 = 150528 fails on the length check alone, before the library
    // is needed.
    auto short_buffer = buffer_to_tensor(std::span(bytes).first(kInputBytes - 1));
    ASSERT_FALSE(short_buffer);
    EXPECT_EQ(short_buffer.error().message(), "the image buffer holds 150527 bytes; the model input needs 150528");

    REQUIRE_TENSORFLOW();
    // The pattern i % 251 varies along the buffer, so any shift or reordering of elements shows up
    // in the element-by-element check.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 251);
    // The buffer holds 10 bytes more than needed; only the first kInputBytes become tensor values.
    auto tensor = buffer_to_tensor(bytes);
    ASSERT_TRUE(tensor) << tensor.error().message();
    const tf::Api& api = **tf::api();
    // The tensor is shaped 1 × 224 × 224 × 3: a batch of one image, three channels last.
    ASSERT_EQ(api.NumDims(tensor->get()), 4);
    const int64_t dims[] = {1, 224, 224, 3};
    for (int d = 0; d < 4; ++d) EXPECT_EQ(api.Dim(tensor->get(), d), dims[d]);
    std::span<const float> v = tensor->floats();
    ASSERT_EQ(v.size(), kInputBytes);
    // Each byte b becomes b / 255 as a float, e.g. 250 becomes about 0.980.
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], float(i % 251) / 255.0f) << i;

    // The dummy tensor has the same number of elements, all zero.
    auto zeros = dummy_tensor();
    ASSERT_TRUE(zeros);
    ASSERT_EQ(zeros->floats().size(), kInputBytes);
    for (float f : zeros->floats()) ASSERT_EQ(f, 0.0f);
}

TEST(TensorflowSignatures, ReadsSignatureMapsAndSkipsOtherFields) {
    // In each signature, inputs are field 1 and outputs field 2, both as name-to-tensor maps;
    // field 3, the method name, is read past.
    std::string serving = bytes_field(1, entry("Image", tensor_info("serving_default_Image:0"))) +
                          bytes_field(2, entry("Confidences", tensor_info("StatefulPartitionedCall:0"))) +
                          bytes_field(3, "tensorflow/serving/predict");
    std::string other = bytes_field(2, entry("x", tensor_info("y:1")));
    // A varint, a fixed64 and a fixed32 field ahead of the map, which the reader must skip.
    std::string meta = varint(9 << 3 | 0) + varint(300) + varint(10 << 3 | 1) + std::string(8, '\x01') +
                       varint(11 << 3 | 5) + std::string(4, '\x02') + bytes_field(1, "meta info") +
                       bytes_field(5, entry("serving_default", serving)) + bytes_field(5, entry("other", other));
    // Parsing needs no library: hand-encoded bytes go straight to parse_signature_defs.
    auto sigs = tf::parse_signature_defs(as_bytes(meta));
    ASSERT_TRUE(sigs) << sigs.error().message();
    // Two signatures come back, one for each field-5 entry; the fields ahead of them add nothing.
    ASSERT_EQ(sigs->size(), 2u);
    const auto& s = sigs->at("serving_default");
    EXPECT_EQ(s.inputs, (std::map<std::string, std::string>{{"Image", "serving_default_Image:0"}}));
    EXPECT_EQ(s.outputs, (std::map<std::string, std::string>{{"Confidences", "StatefulPartitionedCall:0"}}));
    EXPECT_EQ(sigs->at("other").outputs.at("x"), "y:1");

    // The operation name is the tensor name up to its colon; a name with no colon is returned
    // whole.
    EXPECT_EQ(tf::operation_name("StatefulPartitionedCall:0"), "StatefulPartitionedCall");
    EXPECT_EQ(tf::operation_name("plain"), "plain");

    // Cut anywhere inside the last signature, the message is malformed, never over-read.
    size_t last = meta.size() - bytes_field(5, entry("other", other)).size();
    // Every cut from one byte into the last signature up to one byte before the end must fail as
    // malformed instead of reading past the data.
    for (size_t n = last + 1; n < meta.size(); ++n) {
        auto cut = tf::parse_signature_defs(as_bytes(meta.substr(0, n)));
        ASSERT_FALSE(cut) << n;
        EXPECT_TRUE(cut.error().message().starts_with("malformed MetaGraphDef: ")) << cut.error().message();
    }
    const std::string bad[] = {"\x2a\x05" "ab", "\x08\xff", std::string("\x0b", 1), std::string("\x00\x01", 2),
                               varint(5 << 3 | 2) + varint(uint64_t(1) << 62)};
    // Each of these inputs must be refused.
    for (const auto& b : bad) EXPECT_FALSE(tf::parse_signature_defs(as_bytes(b)));
}

// Each search must fail with the fixed text, and the attempt it lists must say what went wrong for
// that candidate.
TEST(TensorflowLibrary, ReportsWhatIsMissing) {
    // A Python prefix whose site-packages exists but is empty, so the search finds no tensorflow
    // package there.
    const fs::path empty_prefix = fs::temp_directory_path() / "zelvane-empty-python-prefix";
    fs::create_directories(empty_prefix / "lib" / "python3.11" / "site-packages");
    struct Case {
        tf::LibrarySearch search;
        std::string tried;
    };
    // A path that cannot be opened; a library that opens but lacks TF_NewGraph; and, with no path
    // given, a library name that cannot be loaded and a prefix with no package.
    const Case cases[] = {
        {{"/nonexistent/libtensorflow.so.2", {}, {}}, "/nonexistent/libtensorflow.so.2: cannot open shared object file"},
        {{"libc.so.6", {}, {}}, "libc.so.6: does not export TF_NewGraph"},
        {{std::nullopt, {"libzelvane-no-such-library.so"}, {empty_prefix.string()}},
         "no tensorflow package under " + empty_prefix.string()},
    };
    for (const auto& c : cases) {
        auto api = tf::load_api(c.search);
        ASSERT_FALSE(api);
        EXPECT_TRUE(api.error().message().starts_with(std::string(kNotFoundText) + "; tried "))
            << api.error().message();
        EXPECT_NE(api.error().message().find(c.tried), std::string::npos) << api.error().message();
    }
    // The prefix is removed only when every assertion passed; create_directories accepts it if a
    // failed run left it behind.
    fs::remove_all(empty_prefix);
}

// Needs the virtual environment made by the setup script, and skips with its path otherwise.
TEST(TensorflowLibrary, FindsTheWheelLibraryInsideAPythonPrefix) {
    const fs::path venv = fs::path(cache_dir()) / "tf-venv";
    if (!fs::exists(venv / "bin" / "python")) GTEST_SKIP() << "no virtual environment at " << venv << ": run scripts/setup-tensorflow.sh";
    // No path is given and the library name cannot load, so the library can only be found inside
    // the venv's site-packages.
    auto api = tf::load_api({std::nullopt, {"libzelvane-no-such-library.so"}, {venv.string()}});
    ASSERT_TRUE(api) << api.error().message();
    // The library found inside the wheel is libtensorflow_cc.so.2 under site-packages/tensorflow.
    EXPECT_TRUE((*api)->library.ends_with("/site-packages/tensorflow/libtensorflow_cc.so.2")) << (*api)->library;
}

// The process-wide library is loaded once, so this runs in a fresh child process.
TEST(TensorflowLibraryDeathTest, TriggerFailsClearlyWhenTheLibraryIsMissing) {
    // The threadsafe style re-runs the test binary for the child, so the child starts with no
    // library loaded yet and its setenv does not reach the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 3 only when create fails, and its stderr must match the full message. Dots
    // and parentheses are escaped because the text is matched as a regular expression.
    EXPECT_EXIT(
        {
            setenv("ZELVANE_TENSORFLOW_LIB", "/nonexistent/libtensorflow.so.2", 1);
            auto trigger = TensorflowTrigger::create(model("colour"), std::nullopt, nullptr);
            std::fprintf(stderr, "%s\n", trigger ? "built" : trigger.error().message().c_str());
            std::exit(trigger ? 0 : 3);
        },
        testing::ExitedWithCode(3),
        "TensorFlow C library not found: set ZELVANE_TENSORFLOW_LIB to libtensorflow\\.so\\.2 or install the "
        "tensorflow-cpu Python package \\(pip install tensorflow-cpu\\); tried /nonexistent/libtensorflow\\.so\\.2");
}
