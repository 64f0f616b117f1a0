/*
 * Converts between the 3-byte RGB and 4-byte RGBA layouts, and cuts, pads and threshold-filters
 * pixel rectangles. Crop::rect turns percentages into a pixel rectangle with an exclusive far
 * edge, which crop_pixels, crop_rgb_to_rgba_into and the grey padders then read. The `_into`
 * variants refill a caller's buffer, so that repeated frames reuse its storage. Outputs keep
 * width*height*4 bytes (one byte a pixel for grey), and the RGB-to-RGBA paths fill pixels a short
 * frame lacks with opaque black rather than reading past its end.
 */
#include "core/imaging.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/numfmt.hpp"
#include "core/threshold.hpp"

namespace zelvane {

// NaN and non-positive values give 0, values at or above 2^32-1 saturate, and the rest truncate
// toward zero: 12.9 gives 12.
uint32_t trunc_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

namespace {

// Multiplied in size_t so that large images do not wrap at 32 bits.
size_t byte_size(uint32_t width, uint32_t height) {
    return static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Byte layouts

std::vector<uint8_t> rgb24_to_rgba32(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    out.reserve(bytes.size() * 4 / 3);
    // Only whole pixels are kept: 7 input bytes give 2 pixels, so 8 output bytes, and a trailing
    // partial pixel is dropped.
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
    // Each whole pixel loses its alpha byte: 10 input bytes give 2 pixels, so 6 output bytes.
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
        // One opaque black pixel is appended per missing pixel, until the buffer reaches
        // width*height*4.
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
    // Clamping each near edge to its far edge keeps the unsigned differences below from
    // underflowing: x1=50, x2=30 yields a zero-width result.
    x1 = std::min(x1, x2);
    y1 = std::min(y1, y2);

    RgbaBuffer out;
    out.width = x2 - x1;
    out.height = y2 - y1;
    out.pixels.resize(byte_size(out.width, out.height));
    const size_t src_stride = static_cast<size_t>(image.width) * 4;
    const size_t row_bytes = static_cast<size_t>(out.width) * 4;
    // A zero-width crop has no rows to copy; its buffer is empty even when its height is not.
    if (row_bytes == 0) return out;
    for (uint32_t j = 0; j < out.height; ++j) {
        // Row j of the result starts at column x1 of source row y1+j.
        const uint8_t* src = image.pixels.data() + (static_cast<size_t>(y1) + j) * src_stride + static_cast<size_t>(x1) * 4;
        std::memcpy(out.pixels.data() + j * row_bytes, src, row_bytes);
    }
    return out;
}

// Worked example on a 200-pixel width with left 10% and width 50%: x0 = 20 and x1 = trunc(100 +
// 20) = 120, which is kept since it is below 199. With left 0% and width 100%, x1 = 200 is clamped
// to 199, so the last column is left out.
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

    // An empty or inverted extent is an error. For example, left 100% on a width of 200 gives x0 =
    // 200 against a clamped x1 of 199.
    if (x0 >= x1 || y0 >= y1) {
        return fail(fmt::format("{} selects no pixels of a {}x{} image (x {}..{}, y {}..{})", debug(), width, height,
                                x0, x1, y0, y1));
    }
    return PixelRect{x0, y0, x1, y1};
}

Result<RgbaBuffer> Crop::apply(const RgbaBuffer& image) const {
    auto r = rect(image.width, image.height);
    if (!r) return fail(r.error());
    // The rectangle's far edges are exclusive, as crop_pixels expects.
    return crop_pixels(image, r->x1, r->y1, r->x2, r->y2);
}

Result<void> crop_rgb_to_rgba_into(const RgbImage& image, const Crop& crop, RgbaBuffer& out) {
    auto r = crop.rect(image.width, image.height);
    if (!r) return fail(r.error());
    out.width = r->x2 - r->x1;
    out.height = r->y2 - r->y1;
    // Keeps the buffer's room when it is reused for a region of the same size.
    out.pixels.resize(byte_size(out.width, out.height));
    std::span<const uint8_t> src = image.bytes();
    // Three bytes a pixel, so a source row is width*3 bytes.
    const size_t stride = static_cast<size_t>(image.width) * 3;
    uint8_t* dst = out.pixels.data();
    for (uint32_t y = r->y1; y < r->y2; ++y) {
        // For a short frame this offset may lie beyond the end of the bytes; the next two lines
        // guard against that.
        const size_t row = y * stride + static_cast<size_t>(r->x1) * 3;
        uint32_t i = 0;
        // The part of the row the frame holds, then (for a short frame) opaque black, as in
        // rgb_to_rgba_image.
        const size_t whole = row >= src.size() ? 0 : std::min<size_t>(out.width, (src.size() - row) / 3);
        // The pointer is clamped to the end of the bytes, so it is never formed past it; `whole`
        // is 0 in that case.
        const uint8_t* s = src.data() + std::min(row, src.size());
        for (; i < whole; ++i, dst += 4, s += 3) {
            dst[0] = s[0];
            dst[1] = s[1];
            dst[2] = s[2];
            dst[3] = 255;
        }
        for (; i < out.width; ++i, dst += 4) {
            dst[0] = dst[1] = dst[2] = 0;
            dst[3] = 255;
        }
    }
    return {};
}

Result<RgbaBuffer> crop_rgb_to_rgba(const RgbImage& image, const Crop& crop) {
    RgbaBuffer out;
    if (auto r = crop_rgb_to_rgba_into(image, crop, out); !r) return fail(r.error());
    return out;
}

std::string Crop::debug() const {
    return "Crop { left_percent: " + format_number_debug(left_percent) +
           ", top_percent: " + format_number_debug(top_percent) +
           ", width_percent: " + format_number_debug(width_percent) +
           ", height_percent: " + format_number_debug(height_percent) + " }";
}

// The largest centred square: 1920x1080 gives side 1080, x0 = 420 and y0 = 0, and an odd remainder
// leaves the extra column or row on the right or bottom.
RgbaBuffer center_square_crop(const RgbaBuffer& image) {
    const uint32_t side = std::min(image.width, image.height);
    const uint32_t x0 = (image.width - side) / 2;
    const uint32_t y0 = (image.height - side) / 2;
    return crop_pixels(image, x0, y0, x0 + side, y0 + side);
}

// The output is the image grown by `border` on every side and filled with `rgba`. Without verdicts
// the rows are copied unchanged; with them, each row is written through `verdicts->apply`.
void filter_and_pad_into(const RgbaBuffer& image, const ThresholdVerdicts* verdicts, uint32_t border,
                         const uint8_t (&rgba)[4], RgbaBuffer& out) {
    out.width = image.width + 2 * border;
    out.height = image.height + 2 * border;
    const size_t dst_stride = static_cast<size_t>(out.width) * 4;
    out.pixels.resize(dst_stride * out.height);
    uint8_t* base = out.pixels.data();
    const auto fill = [&](uint8_t* p, size_t count) {
        for (size_t i = 0; i < count; ++i, p += 4) std::memcpy(p, rgba, 4);
    };
    // Top and bottom borders, then each row: left border, the (filtered) row, right border.
    fill(base, static_cast<size_t>(border) * out.width);
    fill(base + (static_cast<size_t>(border) + image.height) * dst_stride, static_cast<size_t>(border) * out.width);
    const size_t row_bytes = static_cast<size_t>(image.width) * 4;
    for (uint32_t j = 0; j < image.height; ++j) {
        uint8_t* row = base + (static_cast<size_t>(j) + border) * dst_stride;
        // The left border comes first; the image row starts `border` pixels in.
        fill(row, border);
        const uint8_t* src = image.pixels.data() + j * row_bytes;
        if (verdicts) {
            verdicts->apply(src, row + static_cast<size_t>(border) * 4, image.width);
        } else if (row_bytes) {
            std::memcpy(row + static_cast<size_t>(border) * 4, src, row_bytes);
        }
        fill(row + static_cast<size_t>(border + image.width) * 4, border);
    }
}

namespace {

// White borders around rows that `fill_row(j, dst)` writes, one byte a pixel.
template <typename FillRow>
void pad_grey_rows(uint32_t width, uint32_t height, uint32_t border, GreyBuffer& out, FillRow fill_row) {
    // Grey output is one byte a pixel, so the stride equals the padded width.
    out.width = width + 2 * border;
    out.height = height + 2 * border;
    const size_t stride = out.width;
    out.pixels.resize(stride * out.height);
    uint8_t* base = out.pixels.data();
    // Top border rows are set to white, 255; the next line does the bottom rows, which start after
    // `border + height` rows.
    std::memset(base, 255, static_cast<size_t>(border) * stride);
    std::memset(base + (static_cast<size_t>(border) + height) * stride, 255, static_cast<size_t>(border) * stride);
    for (uint32_t j = 0; j < height; ++j) {
        uint8_t* row = base + (static_cast<size_t>(j) + border) * stride;
        // The left border is white, then fill_row writes `width` bytes, then the right border is
        // white.
        std::memset(row, 255, border);
        fill_row(j, row + border);
        std::memset(row + border + width, 255, border);
    }
}

}  // namespace

void filter_and_pad_grey_into(const RgbaBuffer& image, const ThresholdVerdicts& verdicts, uint32_t border,
                              GreyBuffer& out) {
    const size_t row_bytes = static_cast<size_t>(image.width) * 4;
    pad_grey_rows(image.width, image.height, border, out, [&](uint32_t j, uint8_t* dst) {
        // The step of 4 tells apply_grey to read RGBA pixels.
        verdicts.apply_grey(image.pixels.data() + j * row_bytes, 4, dst, image.width);
    });
}

void filter_and_pad_grey_from_rgb_into(const RgbImage& frame, const PixelRect& rect, const ThresholdVerdicts& verdicts,
                                       uint32_t border, GreyBuffer& out) {
    const size_t stride = static_cast<size_t>(frame.width) * 3;
    // Reads straight from the RGB frame with a step of 3 and no length checks, so `rect` must lie
    // inside the frame's width, height and bytes.
    const uint8_t* src = frame.bytes().data() + static_cast<size_t>(rect.y1) * stride + static_cast<size_t>(rect.x1) * 3;
    const uint32_t width = rect.x2 - rect.x1;
    pad_grey_rows(width, rect.y2 - rect.y1, border, out,
                  [&](uint32_t j, uint8_t* dst) { verdicts.apply_grey(src + j * stride, 3, dst, width); });
}

// Each grey value is copied into R, G and B, with alpha fully opaque.
RgbaBuffer grey_to_rgba(const GreyBuffer& image) {
    RgbaBuffer out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(image.pixels.size() * 4);
    uint8_t* dst = out.pixels.data();
    for (uint8_t v : image.pixels) {
        dst[0] = dst[1] = dst[2] = v;
        dst[3] = 255;
        dst += 4;
    }
    return out;
}

// The whole padded canvas is filled with `rgba` first, and the image rows are then copied into its
// middle: 10x5 with border 2 gives 14x9.
RgbaBuffer pad_uniform(const RgbaBuffer& image, uint32_t border, const uint8_t (&rgba)[4]) {
    RgbaBuffer out;
    out.width = image.width + 2 * border;
    out.height = image.height + 2 * border;
    const size_t count = static_cast<size_t>(out.width) * out.height;
    out.pixels.resize(count * 4);
    for (size_t i = 0; i < count; ++i) std::memcpy(out.pixels.data() + i * 4, rgba, 4);

    const size_t row_bytes = static_cast<size_t>(image.width) * 4;
    const size_t dst_stride = static_cast<size_t>(out.width) * 4;
    // A zero-width image leaves only the border colour.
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
    // The output has the image's size; the pixel bytes come from the distance filter against this
    // filter's colour and threshold.
    out.pixels = threshold_color_distance_rgba(image.pixels, Rgb{r, g, b}, static_cast<double>(threshold));
    return out;
}

std::string ThresholdFilter::debug() const {
    // The doubled braces are fmt's escape for literal braces in the output.
    return fmt::format("ThresholdFilter {{ r: {}, g: {}, b: {}, threshold: {} }}", r, g, b, threshold);
}

}  // namespace zelvane
