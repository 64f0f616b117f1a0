// Step-by-step inspection aid for tuning an OCR trigger: saves the image next to the
// executable as "debug-image.bmp" and waits for Enter on standard input.
#pragma once

#include "core/error.hpp"
#include "core/imaging.hpp"

namespace zelvane {

// Writes `image` to "debug-image.bmp" beside the running executable (replacing it),
// prints two "[debug] ..." lines on standard output, then blocks the calling thread until
// one line has been read from standard input (returns at once at end of input). Errors:
// the OS text when the executable's path cannot be found, the file cannot be written or
// standard input cannot be read. Any thread; concurrent callers share the one file.
Result<void> debug_image(const RgbaBuffer& image);

}  // namespace zelvane
