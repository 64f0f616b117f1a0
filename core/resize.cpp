#include "core/resize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

namespace zelvane {

namespace {

uint32_t trunc_u32_f32(float v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

double lanczos3(double x) {
    x = std::fabs(x);
    if (x < 1e-12) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The source taps of every output position along one axis: output i reads
// weights[i * taps .. i * taps + count[i]) from source indices first[i] onward.
struct Taps {
    size_t taps = 0;
    std::vector<uint32_t> first;
    std::vector<uint32_t> count;
    std::vector<float> weights;
};

Taps make_taps(uint32_t src, uint32_t dst) {
    Taps t;
    const double ratio = static_cast<double>(src) / static_cast<double>(dst);
    // When shrinking, the kernel is stretched so every source pixel contributes.
    const double scale = std::max(ratio, 1.0);
    const double support = 3.0 * scale;
    t.taps = static_cast<size_t>(std::ceil(support)) * 2 + 1;
    t.first.resize(dst);
    t.count.resize(dst);
    t.weights.assign(t.taps * dst, 0.0f);

    std::vector<double> w(t.taps);
    for (uint32_t i = 0; i < dst; ++i) {
        const double center = (static_cast<double>(i) + 0.5) * ratio;
        const long lo = std::max(0L, static_cast<long>(std::floor(center - support)));
        const long hi = std::min(static_cast<long>(src), static_cast<long>(std::ceil(center + support)));
        double sum = 0;
        size_t n = 0;
        for (long k = lo; k < hi && n < t.taps; ++k, ++n) {
            w[n] = lanczos3((static_cast<double>(k) + 0.5 - center) / scale);
            sum += w[n];
        }
        t.first[i] = static_cast<uint32_t>(lo);
        t.count[i] = static_cast<uint32_t>(n);
        // Normalised so that a flat area stays exactly flat.
        for (size_t k = 0; k < n; ++k) t.weights[i * t.taps + k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
    }
    return t;
}

// Four channels of one pixel, weighted together.
typedef float F4 __attribute__((vector_size(16)));

uint8_t to_byte(float v) {
    // Ringing may overshoot either way: clamp before converting.
    v = std::clamp(v, 0.0f, 255.0f);
    return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

RgbaBuffer resize_lanczos3(const RgbaBuffer& image, uint32_t width, uint32_t height) {
    RgbaBuffer out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height * 4);
    // Nothing to sample from (or nothing to make): the result stays transparent black.
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
    if (width == image.width && height == image.height) {
        out.pixels = image.pixels;
        return out;
    }

    const Taps tx = make_taps(image.width, width);
    const Taps ty = make_taps(image.height, height);

    // Horizontal pass: every source row to the new width, kept in float. A pixel is one
    // 4-lane vector so the four channels are weighted in one operation.
    const size_t src_w = image.width;
    std::vector<F4> row_f(src_w);
    std::vector<F4> mid(static_cast<size_t>(width) * image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.pixels.data() + y * src_w * 4;
        for (size_t i = 0; i < src_w; ++i) {
            const uint8_t* p = row + i * 4;
            row_f[i] = F4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                          static_cast<float>(p[3])};
        }
        F4* dst = mid.data() + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            const float* w = tx.weights.data() + x * tx.taps;
            const F4* s = row_f.data() + tx.first[x];
            F4 acc{};
            for (uint32_t k = 0; k < tx.count[x]; ++k) acc += w[k] * s[k];
            dst[x] = acc;
        }
    }

    // Vertical pass: weighted sums of whole intermediate rows, which keeps memory access linear.
    std::vector<F4> acc(width);
    for (uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), F4{});
        const float* w = ty.weights.data() + y * ty.taps;
        for (uint32_t k = 0; k < ty.count[y]; ++k) {
            const F4* src = mid.data() + (static_cast<size_t>(ty.first[y]) + k) * width;
            const float wk = w[k];
            for (size_t i = 0; i < width; ++i) acc[i] += wk * src[i];
        }
        uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * width * 4;
        for (size_t i = 0; i < width; ++i)
            for (int c = 0; c < 4; ++c) dst[i * 4 + static_cast<size_t>(c)] = to_byte(acc[i][c]);
    }
    return out;
}

Result<RgbaBuffer> ensure_minimum_size(const RgbaBuffer& image, uint32_t minimum) {
    if (image.width == 0 || image.height == 0) {
        return fail(fmt::format("cannot enlarge an empty {}x{} image", image.width, image.height));
    }
    uint32_t w = image.width, h = image.height;
    // f32 throughout, truncating back to whole pixels.
    if (w < minimum) {
        const float s = static_cast<float>(minimum) / static_cast<float>(w);
        const uint32_t nw = trunc_u32_f32(s * static_cast<float>(w));
        const uint32_t nh = trunc_u32_f32(s * static_cast<float>(h));
        w = nw, h = nh;
    }
    if (h < minimum) {
        const float s = static_cast<float>(minimum) / static_cast<float>(h);
        const uint32_t nw = trunc_u32_f32(s * static_cast<float>(w));
        const uint32_t nh = trunc_u32_f32(s * static_cast<float>(h));
        w = nw, h = nh;
    }
    if (w == image.width && h == image.height) return image;
    return resize_lanczos3(image, w, h);
}

}  // namespace zelvane
