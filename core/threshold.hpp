// Colour arithmetic: sRGB (D65) to CIELAB and the CIE94 colour difference.
#pragma once

#include <cstdint>
#include <memory>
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

// The filter's answer for every 24-bit colour, worked out the first time the colour is
// met and remembered (2 bits a colour, 4 MiB of address space, pages touched only as
// colours are met). Each answer is exactly what `threshold_color_distance_rgba` gives
// for that colour, so the table changes only the speed. Any thread may use a table at
// once: entries are written with atomic operations, and two threads working out the same
// colour write the same answer.
class ThresholdVerdicts {
public:
    ThresholdVerdicts(Rgb target, double threshold);
    ~ThresholdVerdicts();
    ThresholdVerdicts(const ThresholdVerdicts&) = delete;
    ThresholdVerdicts& operator=(const ThresholdVerdicts&) = delete;

    // 255 (far from the target) or 0 (close to it).
    uint8_t verdict(uint8_t r, uint8_t g, uint8_t b) const;

    // Filters `count` RGBA pixels from `src` into `dst` (v, v, v, 255 each); the two may
    // not overlap.
    void apply(const uint8_t* src, uint8_t* dst, std::size_t count) const;

    // Filters `count` pixels whose R, G, B bytes start every `step` bytes from `src` (3 for
    // RGB24, 4 for RGBA) into `count` grey levels at `dst` (v each); they may not overlap.
    void apply_grey(const uint8_t* src, std::size_t step, uint8_t* dst, std::size_t count) const;

    Rgb target() const { return target_; }
    double threshold() const { return threshold_; }

private:
    Rgb target_;
    double threshold_;
    uint8_t* table_;  // calloc'd, 2 bits a colour: 0 unknown, 1 black, 2 white
};

// The table of one filter, shared by everyone who asks for the same target and threshold
// while any holder keeps it. Any thread.
std::shared_ptr<const ThresholdVerdicts> shared_threshold_verdicts(Rgb target, uint8_t threshold);

}  // namespace zelvane
