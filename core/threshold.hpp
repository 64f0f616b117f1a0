// Colour arithmetic: sRGB (D65) to CIELAB and the CIE94 colour difference.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zelvane {

struct Lab {
    double l = 0, a = 0, b = 0;
};

// The sRGB transfer curve of one 8-bit channel (0..1, linear light). Tabulated; every
// entry equals the formula's own result.
double srgb_to_linear(uint8_t byte);

// sRGB (D65) to CIELAB. Pure; any thread.
Lab rgb2lab(uint8_t r, uint8_t g, uint8_t b);

// CIE94 distance of pixel colour p from target t (kL = kC = kH = 1, K1 = 0.045,
// K2 = 0.015). The weights use the pixel's chroma, so it is not symmetric.
double cie94_distance(const Lab& p, const Lab& t);

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// For every RGBA pixel: v = 255 when distance >= threshold (NaN distance -> 0), else 0;
// output v, v, v, 255. Alpha is ignored; only whole 4-byte pixels are read. Pure; any
// thread.
std::vector<uint8_t> threshold_color_distance_rgba(std::span<const uint8_t> pixels, Rgb target, double threshold);

}  // namespace zelvane
