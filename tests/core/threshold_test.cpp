/*
 * Tests the colour-distance threshold code. The tabulated sRGB curve and the Lab conversion are
 * compared bit for bit with the formulas written out below, and CIE94 distances are checked
 * against worked values. The per-pixel rule is pinned down: a distance at or above the threshold
 * gives white, one below gives black, and alpha always comes out 255. Whole-image filtering, the
 * shared verdict table and the fused filter-and-pad pass are each compared with the one-pixel
 * helper or with the stepwise route, so every path reaches the same decision for each colour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/imaging.hpp"
#include "core/threshold.hpp"

using namespace zelvane;

namespace {

// The colour formulas written out directly, without the channel table, to show the
// table changes no bit of any result.
double direct_linear(uint8_t byte) {
    volatile double v = static_cast<double>(byte) / 255.0;  // keep the compiler from folding it
    // Bytes 0 to 10 (v at most 0.0392) take the linear branch; 11 (0.0431) and above take the
    // power curve.
    return v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
}

Lab direct_lab(uint8_t r8, uint8_t g8, uint8_t b8) {
    // 0.13793103448275862 is 16/116, so both branches of f meet near t = 0.008856; the cube root
    // is written as a power.
    auto f = [](double t) { return t > 0.008856 ? std::pow(t, 0.3333333333333333) : 7.787 * t + 0.13793103448275862; };
    double r = direct_linear(r8), g = direct_linear(g8), b = direct_linear(b8);
    // X and Z are divided by the rounded white point, so for white (r = g = b = 1) x is 0.9505 /
    // 0.95047 and z is 1.089 / 1.08883, both slightly off 1, while y sums to 1.
    double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// The pixel goes first and the target second; swapping them changes the result.
double distance(Rgb p, Rgb t) { return cie94_distance(rgb2lab(p.r, p.g, p.b), rgb2lab(t.r, t.g, t.b)); }

// A one-pixel opaque buffer goes through the RGBA filter, and only its red byte is returned, which
// the image test expects to equal green and blue.
uint8_t filtered(Rgb p, Rgb t, double threshold) {
    std::vector<uint8_t> px{p.r, p.g, p.b, 255};
    return threshold_color_distance_rgba(px, t, threshold)[0];
}

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kRed{255, 0, 0};

}  // namespace

TEST(Lab, TabulatedCurveIsBitIdenticalToTheFormula) {
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(srgb_to_linear(static_cast<uint8_t>(i)), direct_linear(static_cast<uint8_t>(i))) << i;
    }
    // A step of 15 gives 18 values per channel, 0 through 255 inclusive, so 5832 colours including
    // every corner of the cube.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) {
                Lab got = rgb2lab(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b));
                Lab want = direct_lab(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b));
                ASSERT_EQ(got.l, want.l) << r << "," << g << "," << b;
                ASSERT_EQ(got.a, want.a) << r << "," << g << "," << b;
                ASSERT_EQ(got.b, want.b) << r << "," << g << "," << b;
            }
}

TEST(Lab, WhiteKeepsTheListedConstantsResidue) {
    Lab w = rgb2lab(255, 255, 255);
    EXPECT_EQ(w.l, 100.0);
    // Not 0: the white point and matrix constants are the rounded ones.
    EXPECT_NEAR(w.a, 0.00526049995830391, 1e-15);
    EXPECT_NEAR(w.b, -0.010408184525267927, 1e-15);
    Lab k = rgb2lab(0, 0, 0);
    EXPECT_NEAR(k.l, 0.0, 1e-12);
}

TEST(Cie94, WorkedDistances) {
    struct Case {
        Rgb pixel, target;
        double expected;
    };
    const Case cases[] = {
        {{0, 0, 0}, kWhite, 100.00000068001583},
        {{200, 200, 200}, kWhite, 19.39591723955087},
        {kRed, kWhite, 50.23389287414409},
        // Not symmetric: the weights use the pixel's chroma.
        {kWhite, kRed, 114.50891336230447},
        {{0, 0, 255}, {255, 255, 0}, 98.64386311029396},
        {{10, 200, 30}, {12, 198, 35}, 0.7668549109446731},
        {{17, 99, 230}, {17, 99, 230}, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(distance(c.pixel, c.target), c.expected, 1e-9)
            << int(c.pixel.r) << "," << int(c.pixel.g) << "," << int(c.pixel.b);
    }
}

TEST(ThresholdFilterTest, DistanceAtOrAboveThresholdIsWhite) {
    struct Case {
        Rgb pixel, target;
        double threshold;
        uint8_t expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{0, 0, 0}, kWhite, 100.0, 255},           // 100.00000068 >= 100
        {{0, 0, 0}, kWhite, 100.000001, 0},        // ... < 100.000001
        {{200, 200, 200}, kWhite, 19.0, 255},
        {{200, 200, 200}, kWhite, 20.0, 0},
        {kRed, kWhite, 50.0, 255},
        {kRed, kWhite, 51.0, 0},
        {{7, 8, 9}, {7, 8, 9}, 0.0, 255},          // threshold 0: everything is white
        {{7, 8, 9}, {7, 8, 9}, 1.0, 0},            // equal to the target: black
        {{7, 8, 9}, {7, 8, 9}, 255.0, 0},
        {{0, 0, 0}, kWhite, nan, 0},               // nothing compares >= NaN
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filtered(c.pixel, c.target, c.threshold), c.expected)
            << int(c.pixel.r) << "," << int(c.pixel.g) << "," << int(c.pixel.b) << " threshold " << c.threshold;
    }
}

TEST(ThresholdFilterTest, WholeImageMatchesPerPixelDecisionsAndIgnoresAlpha) {
    // Runs of equal colours and changes between them (also in one channel only), with
    // varying alpha.
    const Rgb colours[] = {kWhite, kWhite, {250, 250, 250}, kWhite, {255, 255, 0},
                           {0, 0, 0}, {0, 0, 0}, kRed, kWhite, {240, 240, 240}};
    RgbaBuffer img;
    img.width = 5;
    img.height = 2;
    uint8_t alpha = 0;
    for (const auto& c : colours) {
        img.pixels.insert(img.pixels.end(), {c.r, c.g, c.b, alpha});
        // Alpha wraps modulo 256, so after 250 comes 44; the values only need to differ between
        // pixels.
        alpha = static_cast<uint8_t>(alpha + 50);
    }
    // Threshold 10 against white: only near-white pixels fall below it and turn black.
    ThresholdFilter filter{255, 255, 255, 10};
    RgbaBuffer out = filter.apply(img);
    ASSERT_EQ(out.width, 5u);
    ASSERT_EQ(out.height, 2u);
    ASSERT_EQ(out.pixels.size(), img.pixels.size());
    for (size_t i = 0; i < std::size(colours); ++i) {
        uint8_t v = filtered(colours[i], kWhite, 10.0);
        EXPECT_EQ(out.pixels[i * 4], v) << i;
        EXPECT_EQ(out.pixels[i * 4 + 1], v) << i;
        EXPECT_EQ(out.pixels[i * 4 + 2], v) << i;
        EXPECT_EQ(out.pixels[i * 4 + 3], 255) << i;
    }
    // Text close to white becomes black, the rest white.
    EXPECT_EQ(out.pixels[0], 0);
    // Pixel 4 is yellow and pixel 5 black; both are far from white, so both come out white.
    EXPECT_EQ(out.pixels[4 * 4], 255);
    EXPECT_EQ(out.pixels[5 * 4], 255);

    // A trailing partial pixel is not read.
    std::vector<uint8_t> ragged{255, 255, 255, 255, 0, 0};
    // Six bytes hold one whole pixel and two spare ones; only four bytes come back, and the white
    // pixel, at distance 0, turns black.
    EXPECT_EQ(threshold_color_distance_rgba(ragged, kWhite, 10.0), (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST(ThresholdFilterTest, DebugForm) {
    EXPECT_EQ((ThresholdFilter{255, 255, 255, 18}.debug()), "ThresholdFilter { r: 255, g: 255, b: 255, threshold: 18 }");
    EXPECT_EQ((ThresholdFilter{0, 7, 128, 0}.debug()), "ThresholdFilter { r: 0, g: 7, b: 128, threshold: 0 }");
}

// The remembered answers are the filter's own, for every colour of a dense grid (edges
// of each channel included) and for targets where the distance is not symmetric; the one
// pass that filters and pads equals filtering and then padding.
TEST(ThresholdVerdictsTest, AnswersAreTheFiltersOwn) {
    struct Case {
        Rgb target;
        uint8_t threshold;
    };
    // Red and yellow targets show the asymmetric weights; black with threshold 0 must turn
    // everything white, and threshold 255 nearly everything black.
    const Case cases[] = {{kWhite, 18}, {kRed, 40}, {{255, 255, 0}, 30}, {{0, 0, 0}, 0}, {{30, 200, 90}, 255}};
    std::vector<uint8_t> grid;
    // The grid is 16 red values (step 17), 18 green values (step 15) and 52 blue values (step 5),
    // which is 14976 pixels, each with alpha 9.
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 5) grid.insert(grid.end(), {uint8_t(r), uint8_t(g), uint8_t(b), 9});
    for (const Case& c : cases) {
        auto table = shared_threshold_verdicts(c.target, c.threshold);
        EXPECT_EQ(shared_threshold_verdicts(c.target, c.threshold), table) << "one table per filter while held";
        std::vector<uint8_t> expected = threshold_color_distance_rgba(grid, c.target, c.threshold);
        std::vector<uint8_t> got(grid.size());
        // Twice: once working the answers out, once reading them back.
        for (int pass = 0; pass < 2; ++pass) {
            table->apply(grid.data(), got.data(), grid.size() / 4);
            ASSERT_EQ(got, expected) << int(c.target.r) << "," << int(c.target.g) << "," << int(c.target.b) << " / "
                                     << int(c.threshold) << " pass " << pass;
        }

        // The width of 936 is one green-by-blue block, so the height comes out 16, one row per red
        // value.
        RgbaBuffer img{.pixels = grid, .width = 18 * 52, .height = static_cast<uint32_t>(grid.size() / 4 / (18 * 52))};
        ASSERT_EQ(img.pixels.size(), size_t{img.width} * img.height * 4);
        static constexpr uint8_t kBorder[4] = {255, 255, 255, 255};
        RgbaBuffer fused;
        // Seven stray bytes that do not match the new size; the comparison below shows that none
        // of them survive.
        fused.pixels.assign(7, 1);  // leftovers of an earlier image are overwritten
        // The fused pass filters with the table and adds a 32-pixel opaque white border; the
        // stepwise result filters the whole image and then pads it.
        filter_and_pad_into(img, table.get(), 32, kBorder, fused);
        RgbaBuffer stepwise = pad_uniform(ThresholdFilter{c.target.r, c.target.g, c.target.b, c.threshold}.apply(img), 32,
                                          kBorder);
        EXPECT_EQ(fused.width, stepwise.width);
        EXPECT_EQ(fused.height, stepwise.height);
        EXPECT_TRUE(fused.pixels == stepwise.pixels);
        // With no table the pixels pass through unfiltered, and only the 3-pixel border is added.
        filter_and_pad_into(img, nullptr, 3, kBorder, fused);
        EXPECT_TRUE(fused.pixels == pad_uniform(img, 3, kBorder).pixels) << "without a table only padded";
    }
}
