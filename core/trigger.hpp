// The contract between the pipeline and everything that looks at video frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace zelvane {

// Packed RGB24 picture: rows top to bottom, three bytes R, G, B per pixel, no padding.
// The pixel bytes are immutable once the image is built and held through a shared
// handle, so a frame can be handed on without copying its pixels.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::shared_ptr<const std::vector<uint8_t>> pixels;  // at least width * height * 3 bytes

    std::span<const uint8_t> bytes() const {
        return pixels ? std::span<const uint8_t>(*pixels) : std::span<const uint8_t>();
    }
};

// One sampled, decoded picture with its position in the input.
struct Frame {
    RgbImage image;
    uint64_t frame_num = 0;  // counted from 0 in sampling order
    double timestamp = 0;    // seconds: frame_num / sampling rate
};

// Anything that consumes frames. Implementations must be safe to call from a thread
// other than the one that built them and from several holders at once; `on_frame`
// takes the trigger read-only, so internal state is guarded by the implementation.
// The frame is lent for the duration of the call only.
class Trigger {
public:
    virtual ~Trigger() = default;
    virtual Result<void> on_frame(const Frame& frame) const = 0;
};

using TriggerHandle = std::shared_ptr<Trigger>;

}  // namespace zelvane
