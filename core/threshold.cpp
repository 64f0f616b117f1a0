#include "core/threshold.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

namespace zelvane {

namespace {

// The sRGB transfer curve for one 8-bit channel, exactly as the formula states it.
double srgb_channel_to_linear(uint8_t byte) {
    double v = static_cast<double>(byte) / 255.0;
    return v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
}

// Only 256 inputs exist, so the curve is tabulated once; each entry is the formula's own
// result, so the table changes nothing but the speed.
const std::array<double, 256>& linear_table() {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = srgb_channel_to_linear(static_cast<uint8_t>(i));
        return t;
    }();
    return table;
}

double lab_f(double t) {
    return t > 0.008856 ? std::pow(t, 0.3333333333333333) : 7.787 * t + 0.13793103448275862;
}

}  // namespace

double srgb_to_linear(uint8_t byte) { return linear_table()[byte]; }

Lab rgb2lab(uint8_t r8, uint8_t g8, uint8_t b8) {
    const auto& lin = linear_table();
    const double r = lin[r8], g = lin[g8], b = lin[b8];

    // The products of each sum are added left to right; the D65 white point divides X and Z.
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;

    const double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    return Lab{116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

namespace {

// The distance with the target's chroma already known (it is the same for every pixel).
double cie94_with_target_chroma(const Lab& p, const Lab& t, double c2) {
    const double c1 = std::sqrt(p.a * p.a + p.b * p.b);
    const double dc = c1 - c2;
    const double dl = p.l - t.l;
    const double da = p.a - t.a;
    const double db = p.b - t.b;
    const double dh2 = db * db + da * da - dc * dc;
    const double dh = dh2 < 0 ? 0.0 : std::sqrt(dh2);
    // Both weights use the pixel's chroma.
    const double sc = 1.0 + 0.045 * c1;
    const double sh = 1.0 + 0.015 * c1;
    const double tc = dc / sc;
    const double th = dh / sh;
    return std::sqrt(dl * dl + tc * tc + th * th);
}

}  // namespace

double cie94_distance(const Lab& p, const Lab& t) {
    return cie94_with_target_chroma(p, t, std::sqrt(t.a * t.a + t.b * t.b));
}

std::vector<uint8_t> threshold_color_distance_rgba(std::span<const uint8_t> pixels, Rgb target, double threshold) {
    const Lab t = rgb2lab(target.r, target.g, target.b);
    const double c2 = std::sqrt(t.a * t.a + t.b * t.b);

    std::vector<uint8_t> out;
    out.reserve(pixels.size() / 4 * 4);

    // Screen text regions are mostly runs of one colour: remember the last pixel's answer.
    bool have_last = false;
    uint8_t last_r = 0, last_g = 0, last_b = 0, last_v = 0;

    // Only whole pixels are read; a trailing partial pixel would lie outside the image.
    for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
        const uint8_t r = pixels[i], g = pixels[i + 1], b = pixels[i + 2];
        if (!have_last || r != last_r || g != last_g || b != last_b) {
            const double d = cie94_with_target_chroma(rgb2lab(r, g, b), t, c2);
            // A NaN distance compares false and so gives 0.
            last_v = d >= threshold ? 255 : 0;
            last_r = r, last_g = g, last_b = b;
            have_last = true;
        }
        out.push_back(last_v);
        out.push_back(last_v);
        out.push_back(last_v);
        out.push_back(255);
    }
    return out;
}

namespace {
constexpr std::size_t kColours = std::size_t{1} << 24;
}  // namespace

ThresholdVerdicts::ThresholdVerdicts(Rgb target, double threshold)
    : target_(target), threshold_(threshold), table_(static_cast<uint8_t*>(std::calloc(kColours / 4, 1))) {
    if (!table_) throw std::bad_alloc();
}

ThresholdVerdicts::~ThresholdVerdicts() { std::free(table_); }

uint8_t ThresholdVerdicts::verdict(uint8_t r, uint8_t g, uint8_t b) const {
    const uint32_t colour = (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
    std::atomic_ref<uint8_t> cell(table_[colour >> 2]);
    const unsigned shift = (colour & 3) * 2;
    unsigned code = (cell.load(std::memory_order_relaxed) >> shift) & 3;
    if (code == 0) {
        const Lab t = rgb2lab(target_.r, target_.g, target_.b);
        const double d = cie94_distance(rgb2lab(r, g, b), t);
        // A NaN distance compares false and so gives 0.
        code = d >= threshold_ ? 2 : 1;
        cell.fetch_or(static_cast<uint8_t>(code << shift), std::memory_order_relaxed);
    }
    return code == 2 ? 255 : 0;
}

void ThresholdVerdicts::apply(const uint8_t* src, uint8_t* dst, std::size_t count) const {
    // Screen text regions are mostly runs of one colour: the last pixel's answer first.
    bool have_last = false;
    uint8_t last_r = 0, last_g = 0, last_b = 0, last_v = 0;
    for (std::size_t i = 0; i < count; ++i, src += 4, dst += 4) {
        const uint8_t r = src[0], g = src[1], b = src[2];
        if (!have_last || r != last_r || g != last_g || b != last_b) {
            last_v = verdict(r, g, b);
            last_r = r, last_g = g, last_b = b;
            have_last = true;
        }
        dst[0] = dst[1] = dst[2] = last_v;
        dst[3] = 255;
    }
}

void ThresholdVerdicts::apply_grey(const uint8_t* src, std::size_t step, uint8_t* dst, std::size_t count) const {
    bool have_last = false;
    uint8_t last_r = 0, last_g = 0, last_b = 0, last_v = 0;
    for (std::size_t i = 0; i < count; ++i, src += step) {
        const uint8_t r = src[0], g = src[1], b = src[2];
        if (!have_last || r != last_r || g != last_g || b != last_b) {
            last_v = verdict(r, g, b);
            last_r = r, last_g = g, last_b = b;
            have_last = true;
        }
        dst[i] = last_v;
    }
}

std::shared_ptr<const ThresholdVerdicts> shared_threshold_verdicts(Rgb target, uint8_t threshold) {
    static std::mutex mutex;  // guards tables
    static std::map<uint32_t, std::weak_ptr<const ThresholdVerdicts>> tables;
    const uint32_t key = (uint32_t{target.r} << 24) | (uint32_t{target.g} << 16) | (uint32_t{target.b} << 8) | threshold;
    std::lock_guard lock(mutex);
    // Forget tables nobody holds any more.
    std::erase_if(tables, [](const auto& entry) { return entry.second.expired(); });
    if (auto held = tables[key].lock()) return held;
    auto made = std::make_shared<const ThresholdVerdicts>(target, static_cast<double>(threshold));
    tables[key] = made;
    return made;
}

}  // namespace zelvane
