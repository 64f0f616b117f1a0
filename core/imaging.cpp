#include "core/imaging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "core/numfmt.hpp"
#include "core/threshold.hpp"

namespace zelvane {

uint32_t trunc_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

namespace {

uint32_t trunc_u32_f32(float v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

size_t byte_size(uint32_t width, uint32_t height) {
    return static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Byte layouts

std::vector<uint8_t> rgb24_to_rgba32(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    out.reserve(bytes.size() * 4 / 3);
    out.resize(bytes.size() / 3 * 4);
    uint8_t* dst = out.data();
    for (size_t i = 0; i + 3 <= bytes.size(); i += 3, dst += 4) {
        dst[0] = bytes[i];
        dst[1] = bytes[i + 1];
        dst[2] = bytes[i + 2];
        dst[3] = 255;
    }
    return out;
}

std::vector<uint8_t> rgba32_to_rgb24(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    out.reserve(bytes.size() * 3 / 4);
    out.resize(bytes.size() / 4 * 3);
    uint8_t* dst = out.data();
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4, dst += 3) {
        dst[0] = bytes[i];
        dst[1] = bytes[i + 1];
        dst[2] = bytes[i + 2];
    }
    return out;
}

RgbaBuffer rgb_to_rgba_image(const RgbImage& image) {
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    std::span<const uint8_t> bytes = image.bytes();
    // Bytes past the picture are not part of it.
    if (bytes.size() > pixels * 3) bytes = bytes.first(pixels * 3);

    RgbaBuffer out;
    out.width = image.width;
    out.height = image.height;
    out.pixels = rgb24_to_rgba32(bytes);
    // A short frame must still honour the buffer's size invariant: missing pixels are opaque black.
    for (size_t i = out.pixels.size() / 4; i < pixels; ++i) {
        out.pixels.insert(out.pixels.end(), {0, 0, 0, 255});
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Rectangles

RgbaBuffer crop_pixels(const RgbaBuffer& image, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
    // Out-of-range bounds are pulled into the image rather than read past its end.
    x2 = std::min(x2, image.width);
    y2 = std::min(y2, image.height);
    x1 = std::min(x1, x2);
    y1 = std::min(y1, y2);

    RgbaBuffer out;
    out.width = x2 - x1;
    out.height = y2 - y1;
    out.pixels.resize(byte_size(out.width, out.height));
    const size_t src_stride = static_cast<size_t>(image.width) * 4;
    const size_t row_bytes = static_cast<size_t>(out.width) * 4;
    if (row_bytes == 0) return out;
    for (uint32_t j = 0; j < out.height; ++j) {
        const uint8_t* src = image.pixels.data() + (static_cast<size_t>(y1) + j) * src_stride + static_cast<size_t>(x1) * 4;
        std::memcpy(out.pixels.data() + j * row_bytes, src, row_bytes);
    }
    return out;
}

Result<PixelRect> Crop::rect(uint32_t width, uint32_t height) const {
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);

    // Division first for the corner, multiplication first for the extent (plus the
    // already truncated corner).
    const uint32_t x0 = trunc_u32(left_percent / 100.0 * w);
    const uint32_t y0 = trunc_u32(top_percent / 100.0 * h);
    uint32_t x1 = trunc_u32(w * width_percent / 100.0 + static_cast<double>(x0));
    uint32_t y1 = trunc_u32(h * height_percent / 100.0 + static_cast<double>(y0));

    // The far edges stop one short of the last column and row. On an empty image there
    // is nothing to clamp to, so the extent becomes 0 and the rectangle is rejected below.
    x1 = width == 0 ? 0 : std::min(x1, width - 1);
    y1 = height == 0 ? 0 : std::min(y1, height - 1);

    if (x0 >= x1 || y0 >= y1) {
        return fail(fmt::format("{} selects no pixels of a {}x{} image (x {}..{}, y {}..{})", debug(), width, height,
                                x0, x1, y0, y1));
    }
    return PixelRect{x0, y0, x1, y1};
}

Result<RgbaBuffer> Crop::apply(const RgbaBuffer& image) const {
    auto r = rect(image.width, image.height);
    if (!r) return fail(r.error());
    return crop_pixels(image, r->x1, r->y1, r->x2, r->y2);
}

Result<RgbaBuffer> crop_rgb_to_rgba(const RgbImage& image, const Crop& crop) {
    auto r = crop.rect(image.width, image.height);
    if (!r) return fail(r.error());
    RgbaBuffer out;
    out.width = r->x2 - r->x1;
    out.height = r->y2 - r->y1;
    out.pixels.resize(byte_size(out.width, out.height));
    std::span<const uint8_t> src = image.bytes();
    const size_t stride = static_cast<size_t>(image.width) * 3;
    uint8_t* dst = out.pixels.data();
    for (uint32_t y = r->y1; y < r->y2; ++y) {
        const size_t row = y * stride + static_cast<size_t>(r->x1) * 3;
        for (uint32_t i = 0; i < out.width; ++i, dst += 4) {
            const size_t at = row + static_cast<size_t>(i) * 3;
            // Pixels a short frame lacks read as opaque black, as in rgb_to_rgba_image.
            if (at + 3 <= src.size()) {
                dst[0] = src[at];
                dst[1] = src[at + 1];
                dst[2] = src[at + 2];
            } else {
                dst[0] = dst[1] = dst[2] = 0;
            }
            dst[3] = 255;
        }
    }
    return out;
}

std::string Crop::debug() const {
    return "Crop { left_percent: " + format_number_debug(left_percent) +
           ", top_percent: " + format_number_debug(top_percent) +
           ", width_percent: " + format_number_debug(width_percent) +
           ", height_percent: " + format_number_debug(height_percent) + " }";
}

RgbaBuffer center_square_crop(const RgbaBuffer& image) {
    const uint32_t side = std::min(image.width, image.height);
    const uint32_t x0 = (image.width - side) / 2;
    const uint32_t y0 = (image.height - side) / 2;
    return crop_pixels(image, x0, y0, x0 + side, y0 + side);
}

RgbaBuffer pad_uniform(const RgbaBuffer& image, uint32_t border, const uint8_t (&rgba)[4]) {
    RgbaBuffer out;
    out.width = image.width + 2 * border;
    out.height = image.height + 2 * border;
    const size_t count = static_cast<size_t>(out.width) * out.height;
    out.pixels.resize(count * 4);
    for (size_t i = 0; i < count; ++i) std::memcpy(out.pixels.data() + i * 4, rgba, 4);

    const size_t row_bytes = static_cast<size_t>(image.width) * 4;
    const size_t dst_stride = static_cast<size_t>(out.width) * 4;
    if (row_bytes == 0) return out;
    for (uint32_t j = 0; j < image.height; ++j) {
        std::memcpy(out.pixels.data() + (static_cast<size_t>(j) + border) * dst_stride + static_cast<size_t>(border) * 4,
                    image.pixels.data() + j * row_bytes, row_bytes);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Colour filter

RgbaBuffer ThresholdFilter::apply(const RgbaBuffer& image) const {
    RgbaBuffer out;
    out.width = image.width;
    out.height = image.height;
    out.pixels = threshold_color_distance_rgba(image.pixels, Rgb{r, g, b}, static_cast<double>(threshold));
    return out;
}

std::string ThresholdFilter::debug() const {
    return fmt::format("ThresholdFilter {{ r: {}, g: {}, b: {}, threshold: {} }}", r, g, b, threshold);
}

// ---------------------------------------------------------------------------------------
// Lanczos-3 resampling

namespace {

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
    out.pixels.resize(byte_size(width, height));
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

// ---------------------------------------------------------------------------------------
// BMP output

namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

Result<void> write_bmp(const RgbaBuffer& image, const std::string& path) {
    constexpr uint32_t kFileHeader = 14, kInfoHeader = 108;  // BITMAPFILEHEADER + BITMAPV4HEADER
    const uint64_t data_size = static_cast<uint64_t>(image.width) * image.height * 4;
    if (image.width > 0x7fffffffu || image.height > 0x7fffffffu ||
        data_size + kFileHeader + kInfoHeader > 0xffffffffu) {
        return fail(fmt::format("a {}x{} image is too large for a BMP file", image.width, image.height));
    }
    if (image.pixels.size() != data_size) {
        return fail(fmt::format("a {}x{} image needs {} pixel bytes, not {}", image.width, image.height, data_size,
                                image.pixels.size()));
    }

    std::vector<uint8_t> file;
    file.reserve(kFileHeader + kInfoHeader + data_size);
    file.push_back('B');
    file.push_back('M');
    put32(file, static_cast<uint32_t>(kFileHeader + kInfoHeader + data_size));
    put32(file, 0);                          // reserved
    put32(file, kFileHeader + kInfoHeader);  // pixel data offset

    put32(file, kInfoHeader);
    put32(file, image.width);
    put32(file, image.height);  // positive: rows bottom-up, the form every reader knows
    put16(file, 1);             // planes
    put16(file, 32);            // bits per pixel
    put32(file, 3);             // BI_BITFIELDS
    put32(file, static_cast<uint32_t>(data_size));
    put32(file, 2835);  // 72 dpi
    put32(file, 2835);
    put32(file, 0);  // palette colours
    put32(file, 0);  // important colours
    put32(file, 0x00ff0000);  // red mask
    put32(file, 0x0000ff00);  // green mask
    put32(file, 0x000000ff);  // blue mask
    put32(file, 0xff000000);  // alpha mask
    put32(file, 0x73524742);  // colour space 'sRGB'
    for (int i = 0; i < 9 + 3; ++i) put32(file, 0);  // endpoints and gamma, unused for sRGB

    const size_t stride = static_cast<size_t>(image.width) * 4;
    for (uint32_t j = image.height; j-- > 0;) {
        const uint8_t* p = image.pixels.data() + j * stride;
        for (uint32_t i = 0; i < image.width; ++i, p += 4) {
            file.push_back(p[2]);
            file.push_back(p[1]);
            file.push_back(p[0]);
            file.push_back(p[3]);
        }
    }

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::from_errno(errno));
    size_t done = 0;
    while (done < file.size()) {
        const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(Error::from_errno(err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return fail(Error::from_errno(errno));
    return {};
}

}  // namespace zelvane
