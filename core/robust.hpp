// The pixel work of the robust reading: whether a filtered region plausibly holds
// letters, and the other images of a region that an OCR trigger may hand to the engine
// when its plain reading did not match (a wider colour threshold, a larger enlargement,
// the last two samples blended, a locally adaptive binarisation of the colour-distance
// map), plus the colour check every robust reading passes before it counts.
//
// All functions are pure (they fill caller-owned buffers and keep no state): any thread.
// The trigger that drives them is TesseractTrigger (core/tesseract.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/imaging.hpp"
#include "core/threshold.hpp"

namespace zelvane {

// Which extra attempts a robust reading makes, in this order, after the plain reading did
// not match. docs/performance.md says what each finds and costs.
enum RobustStep : uint32_t {
    kRobustWiden = 1u << 0,     // the colour threshold widened in steps
    kRobustScale = 1u << 1,     // the region enlarged twice more (Lanczos-3) before filtering
    kRobustPair = 1u << 2,      // the region blended with the previous sample's
    kRobustAdaptive = 1u << 3,  // adaptive binarisation of the colour-distance map
    kRobustNarrow = 1u << 4,    // the colour threshold narrowed in steps (a background close
                                // to the text's colour floods the plain image)
};
inline constexpr uint32_t kRobustAllSteps = kRobustWiden | kRobustScale | kRobustPair | kRobustAdaptive | kRobustNarrow;

// The steps a robust reading makes unless told otherwise (the ones measurement kept).
inline constexpr uint32_t kRobustDefaultSteps = kRobustNarrow | kRobustWiden | kRobustScale | kRobustAdaptive;

// "narrow,widen,scale,pair,adaptive" (any subset, any order; "all"; "none") -> steps, or an
// Error naming the unknown word.
Result<uint32_t> parse_robust_steps(const std::string& text);
std::string robust_steps_text(uint32_t steps);

// What the shape test measured on a black-on-white mask.
struct TextShape {
    double foreground = 0;    // share of black pixels (0..1)
    uint32_t letters = 0;     // components sized and shaped like letters
    uint32_t in_line = 0;     // the most letter-like components that share one text line
};

// Measures the mask's black pixels inside the `border` (which is skipped).
TextShape measure_text_shape(const GreyBuffer& mask, uint32_t border);

// Whether the shape plausibly holds letters: some foreground but not a flood, and at
// least two letter-sized components side by side on one line.
bool looks_like_text(const TextShape& shape);

// Widened thresholds tried by kRobustWiden for a filter threshold (nine and ten eighths,
// capped at 255, without repeats or the threshold itself): an accepted reading must have
// the filter's colour within 1.1 thresholds anyway, so wider ones only add wrong colours.
std::vector<uint8_t> widened_thresholds(uint8_t threshold);
// Narrowed thresholds tried by kRobustNarrow (seven and five tenths, at least 1, without
// repeats or the threshold itself).
std::vector<uint8_t> narrowed_thresholds(uint8_t threshold);

// The per-pixel mean of two RGBA images of the same size into `out`.
void blend_into(const RgbaBuffer& a, const RgbaBuffer& b, RgbaBuffer& out);

// The CIE94 distance of every pixel of `image` from `target` (the filter's distance, in
// the same order of arguments), as floats, into `out`.
void distance_map_into(const RgbaBuffer& image, Rgb target, std::vector<float>& out);

// Adaptive binarisation of a distance map of `width` x `height`: a pixel is black when its
// distance is below `cap` and clearly below the mean distance of the square window of
// side about `window` around it (by `margin`), so letters over a plate that lets a busy
// background through still stand out while the background's drift does not. White
// border of `border` pixels; into `out`.
void adaptive_binarise_into(const std::vector<float>& distances, uint32_t width, uint32_t height, float cap,
                            float margin, uint32_t window, uint32_t border, GreyBuffer& out);

// The median distance from `target` of the pixels of `image` that `mask` (same size plus
// a white border of `border`) makes black; a large number when none is.
double median_foreground_distance(const RgbaBuffer& image, const GreyBuffer& mask, uint32_t border, Rgb target);

}  // namespace zelvane
