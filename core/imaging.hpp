// Pixel work of the recognizers: RGBA images, percent crops, the colour-distance
// filter, centred squares, padding. Lanczos-3 resizing is core/resize.hpp, the BMP
// writer core/bmp.hpp.
// All operations are pure: they take an image and return a new one, so any thread may
// call them; they keep no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/trigger.hpp"

namespace zelvane {

class ThresholdVerdicts;

// 4 bytes a pixel (R, G, B, A), rows top to bottom, no padding.
// Invariant: pixels.size() == width * height * 4.
struct RgbaBuffer {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// 1 byte a pixel (a grey level), rows top to bottom, no padding.
// Invariant: pixels.size() == width * height.
struct GreyBuffer {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A pixel rectangle [x1, x2) x [y1, y2).
struct PixelRect {
    uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// A rectangle in percent of the image size, anchored at the top-left corner.
struct Crop {
    double left_percent = 0;
    double top_percent = 0;
    double width_percent = 0;
    double height_percent = 0;

    // Cuts the rectangle out of `image` with the truncating arithmetic of the crop rule
    // (the right and bottom edges clamp to width - 1 and height - 1). A rectangle that is
    // empty or inverted after truncation and clamping is an Error, never a wrapped size.
    Result<RgbaBuffer> apply(const RgbaBuffer& image) const;

    // The pixel rectangle `apply` cuts from an image of this size, or its Error.
    Result<PixelRect> rect(uint32_t width, uint32_t height) const;

    // `Crop { left_percent: 46.0, top_percent: 16.0, width_percent: 8.0, height_percent: 8.0 }`
    std::string debug() const;
};

// Keeps the pixels close to a target colour as black, turns all others white.
struct ThresholdFilter {
    uint8_t r = 0, g = 0, b = 0;
    uint8_t threshold = 0;  // distance at and above which a pixel becomes white

    RgbaBuffer apply(const RgbaBuffer& image) const;

    // `ThresholdFilter { r: 255, g: 255, b: 255, threshold: 18 }`
    std::string debug() const;
};

// Truncating conversion to u32: toward zero, clamped to 0..4294967295, NaN -> 0.
uint32_t trunc_u32(double v);

// Keeps the frame's size; bytes past width * height * 3 are ignored and pixels missing
// from a short frame become opaque black, so the result always holds its invariant.
RgbaBuffer rgb_to_rgba_image(const RgbImage& image);
// The same as `crop.apply(rgb_to_rgba_image(image))`, converting only the cut region.
Result<RgbaBuffer> crop_rgb_to_rgba(const RgbImage& image, const Crop& crop);
// The same into `out`, whose room is reused (no allocation when the region's size is
// unchanged since the last call).
Result<void> crop_rgb_to_rgba_into(const RgbImage& image, const Crop& crop, RgbaBuffer& out);
std::vector<uint8_t> rgb24_to_rgba32(std::span<const uint8_t> bytes);
std::vector<uint8_t> rgba32_to_rgb24(std::span<const uint8_t> bytes);

// The largest centred square (offsets rounded down); no clamp.
RgbaBuffer center_square_crop(const RgbaBuffer& image);

// Pixel services.
// Crop to [x1, x2) x [y1, y2). Bounds outside the image are pulled in (x2 to width, x1
// to x2, likewise for y), so nothing past the image is ever read.
RgbaBuffer crop_pixels(const RgbaBuffer& image, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2);
// A border of `border` pixels of one RGBA colour on all four sides.
RgbaBuffer pad_uniform(const RgbaBuffer& image, uint32_t border, const uint8_t (&rgba)[4]);
// `pad_uniform(filter.apply(image), border, rgba)` in one pass into `out` (its room
// reused), with `verdicts` the filter's table; without a table the image is only padded.
void filter_and_pad_into(const RgbaBuffer& image, const ThresholdVerdicts* verdicts, uint32_t border,
                         const uint8_t (&rgba)[4], RgbaBuffer& out);

// The filtered, padded image as grey levels: pixel for pixel the first channel of
// `filter_and_pad_into(image, &verdicts, border, {255, 255, 255, 255}, ...)`, whose three
// colour channels are equal and whose alpha is 255. Into `out`, its room reused.
void filter_and_pad_grey_into(const RgbaBuffer& image, const ThresholdVerdicts& verdicts, uint32_t border,
                              GreyBuffer& out);
// The same for the region `rect` of an RGB24 frame read in place (no RGBA copy of the
// region). `rect` must lie inside the frame and the frame must hold all its bytes.
void filter_and_pad_grey_from_rgb_into(const RgbImage& frame, const PixelRect& rect, const ThresholdVerdicts& verdicts,
                                       uint32_t border, GreyBuffer& out);
// v -> (v, v, v, 255).
RgbaBuffer grey_to_rgba(const GreyBuffer& image);

}  // namespace zelvane
