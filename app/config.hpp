// The job description the page sends with "start_job": six plain records and their
// strict JSON decoder.
//
// Decoding rules, the same at every level: keys that are not field names are skipped;
// every field must be present (no defaults); values must have the field's JSON type;
// integer fields take only JSON integers inside their range (a number written with a
// fraction or exponent, such as 1.0, is not an integer); floating-point fields take any
// JSON number. Each record may also be written as a JSON array of its field values in
// the declared order, with exactly as many elements as it has fields. Every "regex" must
// compile (PCRE2, UTF mode).
//
// The records are plain values: copy them freely between threads. The decoder keeps no
// state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/imaging.hpp"

namespace zelvane::app {

// A job's sampling rate when its description gives none, and the highest it may ask for.
inline constexpr double kDefaultSamplesPerSecond = 2;
inline constexpr double kMaxSamplesPerSecond = 1000;

// The value parser of a trigger. JSON: {"_type", "regex"}.
struct ParseFunction {
    std::string type;   // "_type": "regex", "stat-tracker" or "none" from the page
    std::string regex;  // "regex": a pattern known to compile; "" is valid
};

// The frame region, in percent of the frame. JSON: {"x", "y", "width", "height",
// "xPercent", "yPercent", "widthPercent", "heightPercent"}. The pixel fields are read
// and kept but carry no meaning (the page sends 0).
struct CropFunction {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    double x_percent = 0;
    double y_percent = 0;
    double width_percent = 0;
    double height_percent = 0;
};

// The colour filter of an OCR trigger. JSON: {"r", "g", "b", "threshold"}.
struct FilterFunction {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    double threshold = 0;  // any number; see threshold_to_u8
};

// A trigger linked to a parent; validated with it, otherwise unused natively.
// JSON: {"id", "title", "parser", "matchesRequired"}.
struct ChildTriggerConfig {
    std::string id;
    std::string title;
    ParseFunction parser;
    uint32_t matches_required = 0;
};

// One detector. JSON: {"id", "ai", "modelDir", "matchesRequired", "cropFunction",
// "filters", "parser", "children", "debug"}. "ai" is taken as any text here; job control
// decides which kinds it runs.
struct TriggerConfig {
    std::string id;
    std::string ai;
    std::string model_dir;
    uint32_t matches_required = 0;
    CropFunction crop_function;
    std::vector<FilterFunction> filters;
    ParseFunction parser;
    std::vector<ChildTriggerConfig> children;  // ignored by job control (see Config)
    bool debug = false;                        // ignored by job control
};

// The whole job. JSON: {"inputVideo", "outputFolder", "videoWidth", "videoHeight",
// "samplesPerSecond", "triggers", "saveScreenshots"}.
//
// Accepted and checked, but ignored by job control (the page and stored job files send
// them): "outputFolder", "videoWidth", "videoHeight" and "saveScreenshots" here, and each
// trigger's "children" and "debug" (children are judged by the page, which links them to
// their parent; a trigger's debug images are the editor's, not a job's).
// "samplesPerSecond" sets the pipeline's sampling rate; job control refuses a rate that
// is not above 0 and at most kMaxSamplesPerSecond.
struct Config {
    std::string input_video;
    std::string output_folder;  // ignored
    uint32_t video_width = 0;   // ignored
    uint32_t video_height = 0;  // ignored
    // Frames sampled per second of video; 2 when missing or null.
    double samples_per_second = kDefaultSamplesPerSecond;
    std::vector<TriggerConfig> triggers;  // kept in document order
    bool save_screenshots = false;  // ignored
    // "fastScan" (optional, false when absent): decode with the pipeline's fast scan.
    bool fast_scan = false;
    // "language" (optional, "eng" when absent or null): the text recognition language, a
    // language-data code such as "eng", "deu" or "chi_sim" (see is_language_code).
    std::string language = "eng";
    // "robust" (optional, false when absent or null): a text trigger whose plain reading
    // does not match its pattern tries more (see RobustReading in core/tesseract.hpp).
    bool robust = false;
};

// Whether `code` may name a text recognition language: 3 to 16 characters, lower-case
// ASCII letters and "_", starting with a letter. The code becomes a file name
// ("<code>.traineddata") and the last part of a download URL, so nothing that could
// leave a directory or change a URL ("/", ".", "%", "+", upper case, spaces) passes.
bool is_language_code(std::string_view code);

// Decodes an already parsed document. The error text names the field by its path and
// the problem, e.g. `missing field "children" in triggers[0]` or
// `invalid type: floating point 1.5, expected u32 at videoWidth`.
Result<Config> decode_config(const nlohmann::json& document);

// Parses JSON text first; malformed text is "invalid JSON: " and the parser's message, a
// number no double holds "invalid value: number 1e400 is too large at <path>".
Result<Config> decode_config(std::string_view text);

// The filter threshold as a colour distance byte: truncated toward zero and clamped to
// 0..255; NaN gives 0 (42.9 -> 42, 300 -> 255, -5 -> 0).
uint8_t threshold_to_u8(double threshold);

// The percent rectangle the recognizers cut, taken unchanged from the crop function.
Crop to_crop(const CropFunction& crop);

// The colour filter job control builds from a filter function.
ThresholdFilter to_threshold_filter(const FilterFunction& filter);

}  // namespace zelvane::app
