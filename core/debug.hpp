// Step-by-step inspection aid for tuning an OCR trigger: saves the image next to the
// executable as "debug-image.bmp" and waits for Enter on standard input.
#pragma once

#include "core/error.hpp"
#include "core/imaging.hpp"

namespace zelvane {

Result<void> debug_image(const RgbaBuffer& image);

}  // namespace zelvane
