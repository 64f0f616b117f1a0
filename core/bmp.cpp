/*
 * Builds a whole 32-bit BMP in memory and then writes it to `path` in one pass. The size checks
 * come first, so that every header field fits its 32-bit slot. The 14-byte file header and the
 * 108-byte V4 info header are followed by the pixel rows, written bottom-up with each pixel
 * reordered from RGBA to BGRA. The file is opened only after the image is fully built, so a
 * rejected image never truncates an existing file.
 */
#include "core/bmp.hpp"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.hpp"

namespace zelvane {

namespace {

// Little-endian, low byte first, as every BMP header field is stored.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Emits the four bytes from least to most significant: 0x00ff0000 becomes 00 00 ff 00.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

Result<void> write_bmp(const RgbaBuffer& image, const std::string& path) {
    constexpr uint32_t kFileHeader = 14, kInfoHeader = 108;  // BITMAPFILEHEADER + BITMAPV4HEADER
    // Computed in 64 bits so that width*height*4 cannot wrap: 1920x1080 gives 8294400 bytes.
    const uint64_t data_size = static_cast<uint64_t>(image.width) * image.height * 4;
    // Width and height must fit a signed 32-bit field, and the whole file must fit the header's
    // 32-bit size field.
    if (image.width > 0x7fffffffu || image.height > 0x7fffffffu ||
        data_size + kFileHeader + kInfoHeader > 0xffffffffu) {
        return fail(fmt::format("a {}x{} image is too large for a BMP file", image.width, image.height));
    }
    // The buffer must hold exactly width*height*4 bytes; any other length is refused before
    // anything is written.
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
    // Twelve zero dwords pad the info header to 108 bytes (40 basic bytes, 16 of masks, 4 of
    // colour space, then these 48).
    for (int i = 0; i < 9 + 3; ++i) put32(file, 0);  // endpoints and gamma, unused for sRGB

    const size_t stride = static_cast<size_t>(image.width) * 4;
    // Counts down from height-1 to 0; testing `j-- > 0` avoids unsigned wraparound, and a height
    // of 0 writes no rows.
    for (uint32_t j = image.height; j-- > 0;) {
        const uint8_t* p = image.pixels.data() + j * stride;
        for (uint32_t i = 0; i < image.width; ++i, p += 4) {
            // Source bytes are R,G,B,A; the file wants B,G,R,A to match the masks above.
            file.push_back(p[2]);
            file.push_back(p[1]);
            file.push_back(p[0]);
            file.push_back(p[3]);
        }
    }

    // O_TRUNC replaces an existing file; a failed open reports the errno text.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail(Error::from_errno(errno));
    if (auto written = platform::write_all(fd.get(), {reinterpret_cast<const char*>(file.data()), file.size()}); !written)
        return fail(Error::from_error_code(written.error()));
    // Closing explicitly lets a failure reported at close reach the caller instead of being lost
    // in the destructor.
    if (auto closed = fd.close(); !closed) return fail(Error::from_error_code(closed.error()));
    return {};
}

}  // namespace zelvane
