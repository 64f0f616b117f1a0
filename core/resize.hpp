// Lanczos-3 resampling of RGBA images. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/imaging.hpp"

namespace zelvane {

// Resize to exactly width x height with a Lanczos filter of window 3 (aspect not kept);
// stretched over more source pixels when shrinking, results clamped and rounded. An
// empty source or target gives a transparent black image of the target size.
RgbaBuffer resize_lanczos3(const RgbaBuffer& image, uint32_t width, uint32_t height);

// Enlarges (Lanczos-3) so that both sides reach `minimum`, keeping the aspect ratio up
// to truncation; arithmetic in f32. Returns an identical copy when nothing changes.
// An empty image is an Error.
Result<RgbaBuffer> ensure_minimum_size(const RgbaBuffer& image, uint32_t minimum);

}  // namespace zelvane
