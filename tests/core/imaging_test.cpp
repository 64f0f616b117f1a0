/*
 * Tests the imaging steps: percentage crops of RGBA images and of RGB frames, RGB/RGBA byte
 * conversion, enlargement to a minimum size, centre-square cropping, uniform padding, Lanczos-3
 * resizing, BMP writing, and the colour-distance threshold filter. Most inputs come from
 * make_image, which builds an image from a function of (x, y). coordinate_image makes each pixel
 * encode its own position, so origin_of can trace any output pixel back to where it was taken
 * from. BMP output is checked byte by byte and also by decoding it with FFmpeg. The threshold
 * filter is checked against a JSON table kept in the source tree.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/bmp.hpp"
#include "core/imaging.hpp"
#include "core/resize.hpp"
#include "core/threshold.hpp"
#include "tests/support/fixtures.hpp"

using namespace zelvane;

namespace {

using Px = std::array<uint8_t, 4>;

// Builds a row-major RGBA image, calling fn once per pixel, row by row. The size is widened to
// size_t before multiplying, so w * h * 4 cannot overflow 32 bits.
RgbaBuffer make_image(uint32_t w, uint32_t h, const std::function<Px(uint32_t, uint32_t)>& fn) {
    RgbaBuffer img;
    img.width = w;
    img.height = h;
    img.pixels.reserve(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            Px p = fn(x, y);
            img.pixels.insert(img.pixels.end(), p.begin(), p.end());
        }
    return img;
}

// Every pixel names its own coordinates, so a crop shows where it came from.
RgbaBuffer coordinate_image(uint32_t w, uint32_t h) {
    return make_image(w, h, [](uint32_t x, uint32_t y) {
        // Low and high bytes of x go into R and G, those of y into B and A, so coordinates up to
        // 65535 survive. For example, (300, 2) becomes {44, 1, 2, 0}.
        return Px{uint8_t(x & 255), uint8_t(x >> 8), uint8_t(y & 255), uint8_t(y >> 8)};
    });
}

// Undoes coordinate_image's encoding for output pixel (i, j), found at byte (j * width + i) * 4.
std::pair<uint32_t, uint32_t> origin_of(const RgbaBuffer& img, uint32_t i, uint32_t j) {
    const uint8_t* p = img.pixels.data() + (static_cast<size_t>(j) * img.width + i) * 4;
    return {p[0] | (p[1] << 8), p[2] | (p[3] << 8)};
}

// Returns the four bytes of pixel (x, y) in the same row-major layout.
Px pixel(const RgbaBuffer& img, uint32_t x, uint32_t y) {
    const uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(CropTest, TruncatingArithmeticAndClamp) {
    struct Case {
        uint32_t w, h;
        Crop crop;
        uint32_t x0, y0, cw, ch;
    };
    // Fields are left, top, width and height in percent of the image, truncated to whole pixels.
    // On 1920x1080, 46 % gives 883.2 → 883, 16 % gives 172.8 → 172, and 8 % gives 153.6 → 153 and
    // 86.4 → 86. The right and bottom edges are clamped to width-1 and height-1, so on 10x10 a
    // crop from 5 % wide 5 % stops at column 9 and is 4 wide.
    const Case cases[] = {
        {1920, 1080, {46, 16, 8, 8}, 883, 172, 153, 86},
        {1920, 1080, {0, 0, 100, 100}, 0, 0, 1919, 1079},  // stops one short of both edges
        // 29 / 100 * 100 is 28.999999999999996: the corner divides first.
        {100, 100, {29, 29, 10, 10}, 28, 28, 10, 10},
        // 100 * 29 / 100 is exactly 29: the extent multiplies first.
        {100, 100, {0, 0, 29, 29}, 0, 0, 29, 29},
        {10, 10, {50, 50, 50, 50}, 5, 5, 4, 4},
        {2, 2, {0, 0, 100, 100}, 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crop.debug() + " on " + std::to_string(c.w) + "x" + std::to_string(c.h));
        auto out = c.crop.apply(coordinate_image(c.w, c.h));
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->width, c.cw);
        ASSERT_EQ(out->height, c.ch);
        ASSERT_EQ(out->pixels.size(), size_t(c.cw) * c.ch * 4);
        // The first and last pixels of the crop must come from the two expected corners, proving
        // the whole rectangle is copied in place.
        EXPECT_EQ(origin_of(*out, 0, 0), std::make_pair(c.x0, c.y0));
        EXPECT_EQ(origin_of(*out, c.cw - 1, c.ch - 1), std::make_pair(c.x0 + c.cw - 1, c.y0 + c.ch - 1));
    }
}

TEST(CropTest, EmptyOrInvertedRectangleIsAnError) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        uint32_t w, h;
        Crop crop;
    };
    // Each case leaves no pixels after truncation and clamping, or has a NaN field. For example, a
    // 1-pixel-wide image clamps its right edge to column 0, leaving width 0.
    const Case cases[] = {
        {1920, 1080, {100, 0, 10, 10}},  // left edge at 100 %
        {1920, 1080, {50, 50, 0, 10}},   // zero width
        {1920, 1080, {50, 50, 10, -20}}, // negative height
        {1920, 1080, {0, 0, nan, 10}},
        {1920, 1080, {nan, nan, nan, nan}},
        {1920, 1080, {150, 150, 10, 10}},
        {1, 1080, {0, 0, 100, 100}},     // one pixel wide: the clamp leaves nothing
        {1920, 1, {0, 0, 100, 100}},
        {0, 0, {0, 0, 100, 100}},
    };
    for (const auto& c : cases) {
        auto out = c.crop.apply(coordinate_image(c.w, c.h));
        ASSERT_FALSE(out) << c.crop.debug();
        const std::string& msg = out.error().message();
        // The error text must name both the crop, in its debug form, and the image size as WxH.
        EXPECT_NE(msg.find(c.crop.debug()), std::string::npos) << msg;
        EXPECT_NE(msg.find(std::to_string(c.w) + "x" + std::to_string(c.h)), std::string::npos) << msg;
    }
}

TEST(CropTest, CuttingTheRgbFrameEqualsCuttingItsRgbaImage) {
    // An odd-sized frame with distinct pixels, one row short of bytes at the end.
    const uint32_t w = 37, h = 23;
    // Totals (h - 1) rows of w * 3 bytes plus 5, so the last row holds one full pixel and two
    // bytes of the next.
    std::vector<uint8_t> bytes(size_t{w} * h * 3 - w * 3 + 5);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 3);
    RgbImage frame{w, h, std::make_shared<const std::vector<uint8_t>>(bytes)};
    // The last crop starts at 100 % and must fail, so the error path is compared as well.
    const Crop crops[] = {{0, 0, 100, 100}, {10, 20, 30, 40}, {46, 16, 8, 8}, {90, 90, 10, 10}, {99, 0, 1, 50},
                          {100, 0, 10, 10}};
    for (const auto& crop : crops) {
        auto whole = crop.apply(rgb_to_rgba_image(frame));
        auto region = crop_rgb_to_rgba(frame, crop);
        // Cropping the RGB frame directly must match converting the whole frame and then cropping,
        // in size, pixels and error message, even where the frame's bytes run out.
        ASSERT_EQ(whole.has_value(), region.has_value()) << crop.debug();
        if (!whole) {
            EXPECT_EQ(whole.error().message(), region.error().message());
            continue;
        }
        EXPECT_EQ(region->width, whole->width) << crop.debug();
        EXPECT_EQ(region->height, whole->height) << crop.debug();
        EXPECT_EQ(region->pixels, whole->pixels) << crop.debug();
    }
}

TEST(CropTest, DebugForm) {
    EXPECT_EQ((Crop{46, 16, 8, 8}.debug()),
              "Crop { left_percent: 46.0, top_percent: 16.0, width_percent: 8.0, height_percent: 8.0 }");
    EXPECT_EQ((Crop{14.000000000000002, 0.5, 100, 0.001}.debug()),
              "Crop { left_percent: 14.000000000000002, top_percent: 0.5, width_percent: 100.0, height_percent: 0.001 }");
}

// Conversion adds alpha 255; the reverse drops alpha whatever its value, as the third check uses
// alpha 0.
TEST(ByteLayout, RgbAndRgbaConversions) {
    const std::vector<uint8_t> rgb{1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> rgba{1, 2, 3, 255, 4, 5, 6, 255};
    EXPECT_EQ(rgb24_to_rgba32(rgb), rgba);
    EXPECT_EQ(rgba32_to_rgb24(rgba), rgb);
    EXPECT_EQ(rgba32_to_rgb24(std::vector<uint8_t>{9, 8, 7, 0}), (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_TRUE(rgb24_to_rgba32({}).empty());

    // A frame keeps its size; bytes past the picture are left out, missing ones are black.
    RgbImage frame{2, 1, std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9})};
    RgbaBuffer img = rgb_to_rgba_image(frame);
    EXPECT_EQ(img.width, 2u);
    EXPECT_EQ(img.height, 1u);
    EXPECT_EQ(img.pixels, rgba);
    RgbImage short_frame{2, 1, std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3})};
    EXPECT_EQ(rgb_to_rgba_image(short_frame).pixels, (std::vector<uint8_t>{1, 2, 3, 255, 0, 0, 0, 255}));
}

TEST(EnsureMinimumSize, EnlargesInF32UntilBothSidesReachTheMinimum) {
    struct Case {
        uint32_t w, h, ew, eh;
    };
    // Width is enlarged to the minimum first and height follows with truncation, then height is
    // enlarged if still short. For 7x3 this gives 32x13 (factor 4.571), then 13 to 32 (factor
    // 2.4615) makes the width 78.
    const Case cases[] = {
        {10, 4, 85, 32},  // 32 x 12 first, then 85 x 32
        {7, 3, 78, 32},
        {20, 30, 32, 48},
        {153, 86, 153, 86},
        {32, 32, 32, 32},
        {1, 1, 32, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        RgbaBuffer img = coordinate_image(c.w, c.h);
        auto out = ensure_minimum_size(img, 32);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width, c.ew);
        EXPECT_EQ(out->height, c.eh);
        ASSERT_EQ(out->pixels.size(), size_t(c.ew) * c.eh * 4);
        // Unchanged sizes mean an identical copy, not a resample.
        if (c.ew == c.w && c.eh == c.h) {
            EXPECT_EQ(out->pixels, img.pixels);
        }
    }
    // An empty image cannot be scaled up, and the error names its 0x0 size.
    auto empty = ensure_minimum_size(RgbaBuffer{}, 32);
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message().find("0x0"), std::string::npos);
}

TEST(CenterSquareCrop, LargestCentredSquareRoundedDown) {
    struct Case {
        uint32_t w, h, x0, y0, side;
    };
    // The side is the shorter edge and each offset is half the spare length, rounded down.
    // 1920x1080 gives (1920 - 1080) / 2 = 420; 1x7 gives 6 / 2 = 3.
    const Case cases[] = {
        {1920, 1080, 420, 0, 1080},
        {101, 100, 0, 0, 100},  // half of 1 rounds down
        {100, 103, 0, 1, 100},
        {50, 50, 0, 0, 50},
        {1, 7, 0, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        RgbaBuffer out = center_square_crop(coordinate_image(c.w, c.h));
        ASSERT_EQ(out.width, c.side);
        ASSERT_EQ(out.height, c.side);
        EXPECT_EQ(origin_of(out, 0, 0), std::make_pair(c.x0, c.y0));
        // No clamp: the last row and column of the square are there.
        EXPECT_EQ(origin_of(out, c.side - 1, c.side - 1), std::make_pair(c.x0 + c.side - 1, c.y0 + c.side - 1));
    }
}

TEST(PadUniform, BorderOfOneColourAroundTheImage) {
    RgbaBuffer img = make_image(2, 1, [](uint32_t x, uint32_t) { return Px{uint8_t(x + 1), 0, 0, 255}; });
    const uint8_t white[4] = {255, 255, 255, 255};
    // Padding by 2 adds 2 pixels on every side, so 2x1 becomes 6x5 with the original at columns
    // 2–3 of row 2.
    RgbaBuffer out = pad_uniform(img, 2, white);
    ASSERT_EQ(out.width, 6u);
    ASSERT_EQ(out.height, 5u);
    ASSERT_EQ(out.pixels.size(), 6u * 5 * 4);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 6; ++x) {
            // The source pixel at x holds x + 1, and it lands at output column x + 2, so its red
            // is the output column minus 1.
            Px want = (y == 2 && (x == 2 || x == 3)) ? Px{uint8_t(x - 1), 0, 0, 255} : Px{255, 255, 255, 255};
            EXPECT_EQ(pixel(out, x, y), want) << x << "," << y;
        }
}

TEST(ResizeLanczos3, FlatAreasStayFlat) {
    struct Case {
        uint32_t w, h, nw, nh;
    };
    // Covers enlarging, shrinking, mixed ratios and a 1x1 source; any ratio must reproduce a flat
    // colour exactly, byte for byte.
    const Case cases[] = {{7, 5, 30, 23}, {40, 30, 9, 7}, {13, 13, 100, 4}, {1, 1, 5, 3}, {300, 2, 1, 1}};
    const Px colour{37, 200, 121, 255};
    for (const auto& c : cases) {
        RgbaBuffer out = resize_lanczos3(make_image(c.w, c.h, [&](uint32_t, uint32_t) { return colour; }), c.nw, c.nh);
        ASSERT_EQ(out.width, c.nw);
        ASSERT_EQ(out.height, c.nh);
        ASSERT_EQ(out.pixels.size(), size_t(c.nw) * c.nh * 4);
        for (uint32_t y = 0; y < c.nh; ++y)
            for (uint32_t x = 0; x < c.nw; ++x) ASSERT_EQ(pixel(out, x, y), colour) << c.w << "x" << c.h << " -> " << x << "," << y;
    }
}

TEST(ResizeLanczos3, GradientStaysMonotonic) {
    struct Case {
        uint32_t w, nw;
    };
    const Case cases[] = {{10, 85}, {200, 37}, {64, 64 * 3}};
    for (const auto& c : cases) {
        RgbaBuffer img = make_image(c.w, 3, [&](uint32_t x, uint32_t) {
            // Integer division makes the ends exactly 0 and 255, with red rising and green falling
            // across the row.
            return Px{uint8_t(x * 255 / (c.w - 1)), uint8_t(255 - x * 255 / (c.w - 1)), 90, 255};
        });
        RgbaBuffer out = resize_lanczos3(img, c.nw, 5);
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 1; x < c.nw; ++x) {
                EXPECT_LE(pixel(out, x - 1, y)[0], pixel(out, x, y)[0]) << c.w << " -> " << c.nw << " at " << x;
                EXPECT_GE(pixel(out, x - 1, y)[1], pixel(out, x, y)[1]) << c.w << " -> " << c.nw << " at " << x;
                EXPECT_EQ(pixel(out, x, y)[2], 90);
            }
        // The ends keep the gradient's span.
        EXPECT_LT(pixel(out, 0, 0)[0], 40);
        // Loose bounds at the two ends: the resampled ends need only stay near black and near
        // white.
        EXPECT_GT(pixel(out, c.nw - 1, 0)[0], 215);
    }
}

TEST(ResizeLanczos3, RingingIsClampedAndShrinkingAverages) {
    // A hard black-to-white edge rings below 0 and above 255 when enlarged; the result must
    // saturate, not wrap around.
    RgbaBuffer edge = make_image(8, 1, [](uint32_t x, uint32_t) {
        uint8_t v = x < 4 ? 0 : 255;
        return Px{v, v, v, 255};
    });
    RgbaBuffer big = resize_lanczos3(edge, 64, 1);
    // The edge sits at source column 4, which is output column 32 after scaling by 8. Only columns
    // 28–35 near it are left unchecked, and the rest must stay within 16 of black or white.
    for (uint32_t x = 0; x < 28; ++x) EXPECT_LT(pixel(big, x, 0)[0], 16) << x;
    for (uint32_t x = 36; x < 64; ++x) EXPECT_GT(pixel(big, x, 0)[0], 239) << x;

    // Shrinking a one-pixel checkerboard by 3 must average it: every output centre sits on
    // a source pixel, so a kernel that is not stretched would pick that pixel alone.
    RgbaBuffer checker = make_image(66, 66, [](uint32_t x, uint32_t y) {
        uint8_t v = (x + y) % 2 ? 255 : 0;
        return Px{v, v, v, 255};
    });
    // 66 to 22 is a factor of 3.
    RgbaBuffer small = resize_lanczos3(checker, 22, 22);
    for (uint32_t y = 2; y < 20; ++y)
        for (uint32_t x = 2; x < 20; ++x) EXPECT_NEAR(pixel(small, x, y)[0], 128, 16) << x << "," << y;

    // Same size: the kernel sits on the samples, the image comes back unchanged.
    RgbaBuffer coords = coordinate_image(9, 4);
    // At equal size the image must come back byte for byte.
    EXPECT_EQ(resize_lanczos3(coords, 9, 4).pixels, coords.pixels);
}

TEST(WriteBmp, HeaderAndPixelsReadBack) {
    RgbaBuffer img = make_image(3, 2, [](uint32_t x, uint32_t y) {
        // Every channel depends on x or y differently, so swapped channels or rows would show.
        return Px{uint8_t(10 + x), uint8_t(20 + y), uint8_t(30 + x + y), uint8_t(100 + 50 * x + y)};
    });
    auto path = zelvane::testing::fixture_dir() / "imaging-test.bmp";
    ASSERT_TRUE(write_bmp(img, path.string()));

    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Little-endian readers for 16- and 32-bit header fields.
    auto u16 = [&](size_t o) { return uint32_t(f[o] | (f[o + 1] << 8)); };
    auto u32 = [&](size_t o) { return uint32_t(f[o] | (f[o + 1] << 8) | (f[o + 2] << 16) | (uint32_t(f[o + 3]) << 24)); };
    // 14-byte file header, 108-byte V4 info header, then 4 bytes per pixel; 32-bit rows need no
    // padding.
    ASSERT_EQ(f.size(), 14u + 108 + 3 * 2 * 4);
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(u32(2), f.size());
    EXPECT_EQ(u32(10), 122u);  // pixel data offset
    EXPECT_EQ(u32(14), 108u);  // BITMAPV4HEADER
    EXPECT_EQ(u32(18), 3u);
    EXPECT_EQ(u32(22), 2u);    // positive: bottom-up
    EXPECT_EQ(u16(28), 32u);
    EXPECT_EQ(u32(30), 3u);    // bit fields
    // Channel masks for red, green, blue and alpha in that order.
    EXPECT_EQ(u32(54), 0x00ff0000u);
    EXPECT_EQ(u32(58), 0x0000ff00u);
    EXPECT_EQ(u32(62), 0x000000ffu);
    EXPECT_EQ(u32(66), 0xff000000u);
    // First stored row is the bottom one, each pixel B, G, R, A.
    auto stored = [&](uint32_t x, uint32_t row) {
        // Row r of the stored data starts at byte 122 + r * 3 * 4; the stored B, G, R, A bytes are
        // reordered to R, G, B, A for comparison.
        size_t o = 122 + (size_t(row) * 3 + x) * 4;
        return Px{f[o + 2], f[o + 1], f[o], f[o + 3]};
    };
    // Stored row 0 must be image row 1, the bottom one.
    EXPECT_EQ(stored(0, 0), pixel(img, 0, 1));
    EXPECT_EQ(stored(2, 0), pixel(img, 2, 1));
    EXPECT_EQ(stored(1, 1), pixel(img, 1, 0));

    // An independent reader (FFmpeg's BMP decoder) gets the same RGBA pixels back.
    auto raw = zelvane::testing::fixture_dir() / "imaging-test.rgba";
    // Removing the old output first means a stale file from an earlier run cannot satisfy the
    // comparison.
    std::filesystem::remove(raw);
    ASSERT_EQ(zelvane::testing::run_process({zelvane::testing::ffmpeg_exe(), "-hide_banner", "-loglevel", "error", "-y",
                                             "-i", path.string(), "-f", "rawvideo", "-pix_fmt", "rgba", raw.string()}),
              0);
    std::ifstream rin(raw, std::ios::binary);
    std::vector<uint8_t> decoded((std::istreambuf_iterator<char>(rin)), std::istreambuf_iterator<char>());
    EXPECT_EQ(decoded, img.pixels);
}

TEST(WriteBmp, FailedWriteCarriesTheOsText) {
    auto r = write_bmp(make_image(1, 1, [](uint32_t, uint32_t) { return Px{1, 2, 3, 4}; }),
                       "/nonexistent-dir-for-zelvane/x.bmp");
    ASSERT_FALSE(r);
    // The message is the operating system's text alone, as from_errno produces, with a source
    // attached.
    EXPECT_EQ(r.error().message(), "No such file or directory");
    ASSERT_TRUE(r.error().source());
}

// The page's filter (web/src/trigger/filter.ts) reads the same table in its own tests, so
// both filters are held to the same numbers.
TEST(SharedFilterTable, NativeFilterGivesTheTablesDistancesAndPixels) {
    // ZELVANE_SOURCE_DIR points the test at the table in the source tree, not a copy in the build
    // directory.
    std::ifstream in(std::filesystem::path(ZELVANE_SOURCE_DIR) / "tests/core/fixtures/filter_table.json");
    ASSERT_TRUE(in) << "missing tests/core/fixtures/filter_table.json";
    auto table = nlohmann::json::parse(in);
    auto rgb = [](const nlohmann::json& v) {
        return Rgb{v[0].get<uint8_t>(), v[1].get<uint8_t>(), v[2].get<uint8_t>()};
    };
    ASSERT_FALSE(table["cases"].empty());
    // Each case gives a pixel, a target, the expected CIE94 distance between their Lab values
    // (within 1e-9), and pairs of [threshold, expected output byte].
    for (const auto& c : table["cases"]) {
        Rgb p = rgb(c["pixel"]), t = rgb(c["target"]);
        double d = cie94_distance(rgb2lab(p.r, p.g, p.b), rgb2lab(t.r, t.g, t.b));
        EXPECT_NEAR(d, c["distance"].get<double>(), 1e-9) << c.dump();
        for (const auto& th : c["thresholds"]) {
            std::vector<uint8_t> px{p.r, p.g, p.b, 255};
            // Only the first output byte of the single filtered pixel is compared with the table.
            EXPECT_EQ(threshold_color_distance_rgba(px, t, th[0].get<double>())[0], th[1].get<int>()) << c.dump()
                                                                                                    << " at " << th[0];
        }
    }
    const auto& image = table["image"];
    // Fields are given in the order pixels, width, height.
    RgbaBuffer in_image{image["pixels"].get<std::vector<uint8_t>>(), image["width"].get<uint32_t>(),
                        image["height"].get<uint32_t>()};
    Rgb t = rgb(image["target"]);
    // Target red, green and blue come first, then the threshold; the whole filtered pixel array
    // must equal the table's output.
    ThresholdFilter filter{t.r, t.g, t.b, image["threshold"].get<uint8_t>()};
    EXPECT_EQ(filter.apply(in_image).pixels, image["output"].get<std::vector<uint8_t>>());
}
