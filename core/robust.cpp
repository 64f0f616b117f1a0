/*
 * Parses and prints step sets from one name table, tests whether a black-on-white mask holds
 * letter-shaped components on a shared line, derives nearby colour thresholds, blends two samples,
 * builds a CIE94 distance map and binarises it against local means, and takes the median distance
 * of a mask's foreground. The functions share nothing but the constant name table. The `_into`
 * functions size their caller-owned output themselves, so a buffer can be reused across calls.
 * Masks use 0 for black and treat every other value as white.
 */
#include "core/robust.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>

namespace zelvane {

namespace {

struct StepName {
    const char* name;
    RobustStep step;
};
// Both parse_robust_steps and robust_steps_text read this table, so its order is the order names
// are printed in. For example, kRobustWiden|kRobustNarrow prints as "narrow,widen".
constexpr StepName kStepNames[] = {
    {"narrow", kRobustNarrow}, {"widen", kRobustWiden},       {"scale", kRobustScale},
    {"pair", kRobustPair},     {"adaptive", kRobustAdaptive}};

}  // namespace

Result<uint32_t> parse_robust_steps(const std::string& text) {
    // "all" and "none" are only recognised as the whole text, so "narrow,all" is an Error.
    if (text == "all") return kRobustAllSteps;
    if (text == "none" || text.empty()) return uint32_t{0};
    uint32_t steps = 0;
    std::stringstream in(text);
    std::string word;
    // Words are not trimmed, so "narrow, widen" fails on " widen". A trailing comma ends the loop
    // without an extra word, but a leading comma yields an empty, unknown word. Repeated words OR
    // in the same bit.
    while (std::getline(in, word, ',')) {
        bool known = false;
        for (const auto& s : kStepNames)
            if (word == s.name) {
                steps |= s.step;
                known = true;
            }
        if (!known)
            return fail("unknown robust reading step \"" + word + "\" (narrow, widen, scale, pair, adaptive)");
    }
    return steps;
}

// Bits without a table entry are dropped, and 0 prints "none", which parse_robust_steps maps back
// to 0.
std::string robust_steps_text(uint32_t steps) {
    std::string out;
    for (const auto& s : kStepNames)
        if (steps & s.step) out += (out.empty() ? "" : ",") + std::string(s.name);
    return out.empty() ? "none" : out;
}

TextShape measure_text_shape(const GreyBuffer& mask, uint32_t border) {
    TextShape shape;
    // A mask no larger than its two borders returns the all-zero shape, which looks_like_text
    // rejects.
    if (mask.width <= 2 * border || mask.height <= 2 * border) return shape;
    const uint32_t w = mask.width - 2 * border, h = mask.height - 2 * border;
    const auto black = [&](uint32_t x, uint32_t y) {
        return mask.pixels[static_cast<size_t>(y + border) * mask.width + x + border] == 0;
    };
    size_t count = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) count += black(x, y);
    // The share is taken over the interior only. For example, a 100 x 40 mask with border 4
    // divides by 92 x 32.
    shape.foreground = static_cast<double>(count) / (static_cast<double>(w) * h);
    if (count == 0) return shape;

    // Components (8-connected) by a flood fill with an explicit stack.
    struct Box {
        uint32_t x1, y1, x2, y2;
        size_t area;
    };
    // `seen` and `stack` use interior coordinates packed as y * w + x, held in uint32_t.
    std::vector<uint8_t> seen(static_cast<size_t>(w) * h, 0);
    std::vector<uint32_t> stack;
    std::vector<Box> letters;
    // Components must reach a twelfth of the interior height, and at least 5 pixels. For example,
    // h = 120 gives 10 and h = 40 gives 5.
    const uint32_t min_height = std::max<uint32_t>(5, h / 12);
    for (uint32_t y0 = 0; y0 < h; ++y0) {
        for (uint32_t x0 = 0; x0 < w; ++x0) {
            const size_t i0 = static_cast<size_t>(y0) * w + x0;
            if (seen[i0] || !black(x0, y0)) continue;
            Box box{x0, y0, x0, y0, 0};
            // Pixels are marked when pushed rather than when popped, so each is pushed once and
            // `area` counts it once.
            seen[i0] = 1;
            stack.assign(1, static_cast<uint32_t>(i0));
            while (!stack.empty()) {
                const uint32_t i = stack.back();
                stack.pop_back();
                const uint32_t x = i % w, y = i / w;
                ++box.area;
                box.x1 = std::min(box.x1, x);
                box.x2 = std::max(box.x2, x);
                box.y1 = std::min(box.y1, y);
                box.y2 = std::max(box.y2, y);
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int64_t nx = int64_t{x} + dx, ny = int64_t{y} + dy;
                        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                        const size_t n = static_cast<size_t>(ny) * w + static_cast<size_t>(nx);
                        if (seen[n] || !black(static_cast<uint32_t>(nx), static_cast<uint32_t>(ny))) continue;
                        seen[n] = 1;
                        stack.push_back(static_cast<uint32_t>(n));
                    }
            }
            // The test `bh * 20 <= h * 19` keeps heights up to 95% of h. For example, h = 32
            // allows bh up to 30.
            const uint32_t bw = box.x2 - box.x1 + 1, bh = box.y2 - box.y1 + 1;
            const double fill = static_cast<double>(box.area) / (static_cast<double>(bw) * bh);
            // Letter-sized: tall enough to read, not the whole height (a plate's edge or a
            // flood), not a long bar, and neither a solid block nor a thin outline only.
            if (bh >= min_height && bh * 20 <= h * 19 && bw <= 8 * bh && box.area >= 10 && fill >= 0.08 &&
                fill <= 0.92)
                letters.push_back(box);
        }
    }
    shape.letters = static_cast<uint32_t>(letters.size());
    // A word whose letters the compression ran together is one wide component: it
    // counts as two letters side by side.
    for (size_t i = 0; i < letters.size(); ++i) {
        const auto& a = letters[i];
        // A component at least twice as wide as tall starts its count at 2. Every other component
        // then adds one when its vertical centre lies within half the taller height of this one's
        // and the heights differ by at most 2.5 times. For example, heights 20 and 12 with centres
        // 30 and 36 qualify. Membership is measured against `a` only, not chained.
        const double ah = a.y2 - a.y1 + 1, acy = (a.y1 + a.y2) / 2.0;
        uint32_t line = (a.x2 - a.x1 + 1) >= 2 * ah ? 2 : 1;
        for (size_t j = 0; j < letters.size(); ++j) {
            if (j == i) continue;
            const auto& b = letters[j];
            const double bh = b.y2 - b.y1 + 1, bcy = (b.y1 + b.y2) / 2.0;
            if (std::abs(acy - bcy) <= 0.5 * std::max(ah, bh) && std::max(ah, bh) <= 2.5 * std::min(ah, bh)) ++line;
        }
        shape.in_line = std::max(shape.in_line, line);
    }
    return shape;
}

bool looks_like_text(const TextShape& shape) {
    // Only foreground and in_line decide; `letters` is not consulted.
    return shape.foreground >= 0.002 && shape.foreground <= 0.55 && shape.in_line >= 2;
}

std::vector<uint8_t> widened_thresholds(uint8_t threshold) {
    std::vector<uint8_t> out;
    for (int eighths : {9, 10}) {
        // The `+ 4` rounds to nearest. For example, threshold 40 gives {45, 50}, 4 gives only {5},
        // 240 gives only {255} after the cap, and 0 or 255 give nothing.
        const int wide = std::min(255, (static_cast<int>(threshold) * eighths + 4) / 8);
        if (wide > threshold && (out.empty() || out.back() != wide)) out.push_back(static_cast<uint8_t>(wide));
    }
    return out;
}

std::vector<uint8_t> narrowed_thresholds(uint8_t threshold) {
    std::vector<uint8_t> out;
    for (int tenths : {7, 5}) {
        // The `+ 5` rounds to nearest and the output is descending. For example, threshold 40
        // gives {28, 20}, 2 gives only {1}, and 1 gives nothing.
        const int narrow = std::max(1, (static_cast<int>(threshold) * tenths + 5) / 10);
        if (narrow < threshold && (out.empty() || out.back() != narrow)) out.push_back(static_cast<uint8_t>(narrow));
    }
    return out;
}

void blend_into(const RgbaBuffer& a, const RgbaBuffer& b, RgbaBuffer& out) {
    // The output takes a's size. Only indices both inputs have are averaged, rounding halves up,
    // so 3 and 4 give 4.
    out.width = a.width;
    out.height = a.height;
    out.pixels.resize(a.pixels.size());
    const size_t n = std::min(a.pixels.size(), b.pixels.size());
    for (size_t i = 0; i < n; ++i)
        out.pixels[i] = static_cast<uint8_t>((static_cast<unsigned>(a.pixels[i]) + b.pixels[i] + 1) / 2);
}

void distance_map_into(const RgbaBuffer& image, Rgb target, std::vector<float>& out) {
    const Lab t = rgb2lab(target.r, target.g, target.b);
    const size_t count = static_cast<size_t>(image.width) * image.height;
    out.resize(count);
    // Regions hold few distinct colours next to their pixel count only after filtering;
    // here every pixel is worked out, the cost of one rgb2lab a pixel.
    for (size_t i = 0; i < count; ++i) {
        // Pixels are 4 bytes and alpha is ignored.
        const uint8_t* p = image.pixels.data() + i * 4;
        const double d = cie94_distance(rgb2lab(p[0], p[1], p[2]), t);
        // A NaN distance is stored as 0, the same value as an exact match with the target.
        out[i] = std::isnan(d) ? 0.0f : static_cast<float>(d);
    }
}

void adaptive_binarise_into(const std::vector<float>& distances, uint32_t width, uint32_t height, float cap,
                            float margin, uint32_t window, uint32_t border, GreyBuffer& out) {
    // Summed-area table of the distances, one row and column of zeros in front.
    const size_t sw = static_cast<size_t>(width) + 1;
    std::vector<double> sum(sw * (static_cast<size_t>(height) + 1), 0.0);
    for (uint32_t y = 0; y < height; ++y) {
        double row = 0;
        for (uint32_t x = 0; x < width; ++x) {
            row += distances[static_cast<size_t>(y) * width + x];
            // Cell (y+1, x+1) is the cell above plus this row's running sum, so a rectangle's
            // total later costs four lookups.
            sum[(y + 1) * sw + x + 1] = sum[y * sw + x + 1] + row;
        }
    }
    // Windows below 3 become 3, and the side is 2 * half + 1, so window 8 gives a 9 x 9 square.
    const int64_t half = std::max<uint32_t>(window, 3) / 2;
    out.width = width + 2 * border;
    out.height = height + 2 * border;
    // Everything starts white, so the border and any pixel that fails a test stay 255.
    out.pixels.assign(static_cast<size_t>(out.width) * out.height, 255);
    for (uint32_t y = 0; y < height; ++y) {
        // Windows are clipped at the image edges, and the mean divides by the clipped cell count.
        const int64_t y1 = std::max<int64_t>(0, y - half), y2 = std::min<int64_t>(height, y + half + 1);
        for (uint32_t x = 0; x < width; ++x) {
            const float d = distances[static_cast<size_t>(y) * width + x];
            // Written as `!(d < cap)` so that a NaN distance is skipped too.
            if (!(d < cap)) continue;
            const int64_t x1 = std::max<int64_t>(0, x - half), x2 = std::min<int64_t>(width, x + half + 1);
            const double total = sum[y2 * sw + x2] - sum[y1 * sw + x2] - sum[y2 * sw + x1] + sum[y1 * sw + x1];
            const double mean = total / static_cast<double>((x2 - x1) * (y2 - y1));
            // For example, with a mean of 30 and a margin of 5, distance 20 turns black but 27
            // does not.
            if (d < mean - margin)
                out.pixels[static_cast<size_t>(y + border) * out.width + x + border] = 0;
        }
    }
}

double median_foreground_distance(const RgbaBuffer& image, const GreyBuffer& mask, uint32_t border, Rgb target) {
    const Lab t = rgb2lab(target.r, target.g, target.b);
    std::vector<double> found;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            // The mask is indexed with the border offset, so it must be the image size plus 2 *
            // border on each axis.
            if (mask.pixels[static_cast<size_t>(y + border) * mask.width + x + border] != 0) continue;
            const uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * image.width + x) * 4;
            found.push_back(cie94_distance(rgb2lab(p[0], p[1], p[2]), t));
        }
    // 1e9 stands for "no foreground" and exceeds any real CIE94 distance.
    if (found.empty()) return 1e9;
    // Index size / 2 picks the upper median of an even count. nth_element only partly orders
    // `found`, in linear time.
    auto mid = found.begin() + static_cast<std::ptrdiff_t>(found.size() / 2);
    std::nth_element(found.begin(), mid, found.end());
    return *mid;
}

}  // namespace zelvane
