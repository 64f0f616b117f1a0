// The debug images' file format. Any thread.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/imaging.hpp"

namespace zelvane {

// Writes a 32-bit BMP with alpha (BITMAPV4 header, rows bottom-up) that common viewers
// open, replacing any existing file. A failed write is an Error with the OS text.
Result<void> write_bmp(const RgbaBuffer& image, const std::string& path);

}  // namespace zelvane
