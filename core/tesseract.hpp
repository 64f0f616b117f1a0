// Text recognition of one frame region with the Tesseract engine.
//
// One engine is made per job by `init_tesseract` and shared by every OCR trigger of the
// job through a `SharedTesseract` handle. Each `TesseractTrigger` cuts its region out of
// a frame, enlarges it when small, applies its colour filter, pads it with white and
// hands it to the engine; the recognized text goes to the trigger's callback together
// with the frame's number and timestamp. The engine's language data comes from a
// `LanguageDataProvider`; the core itself only reads files and fetches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/imaging.hpp"
#include "core/robust.hpp"
#include "core/threshold.hpp"
#include "core/trigger.hpp"

namespace zelvane {

// What one recognition produced, handed to the callback by value.
struct TesseractResult {
    double timestamp = 0;    // the frame's timestamp, unchanged
    uint64_t frame_num = 0;  // the frame's number, unchanged
    std::string text;        // as the engine returned it (line breaks kept, may be empty)
    // The text is a robust reading's (see RobustReading): the plain reading of the frame
    // did not match the trigger's pattern and an extra attempt's did.
    bool robust = false;
};

// Receives every recognition result, empty text included. Called on the thread that
// runs `on_frame`, never while the engine is locked; it must be safe to call from any
// thread and synchronize whatever shared state it touches. Empty means "drop results".
using TesseractCallback = std::function<void(TesseractResult)>;

namespace detail {
struct EngineSlot;
}
class LanguageDataProvider;

// Reference-counted handle to one Tesseract engine behind a mutex.
//
// The slot holds the engine between recognitions. A recognition takes the engine out
// for its own duration and puts it back only when it succeeded; after a failed image
// hand-over or text retrieval the engine is destroyed and the slot stays empty, so every
// later recognition through any copy of the handle fails with "called unwrap() on None".
// The engine is destroyed when the last copy goes and the slot still holds it.
// Copies may be used from any thread; recognitions run strictly one after another.
class SharedTesseract {
public:
    // Recognizes one RGBA image (4 bytes a pixel, width * 4 bytes a line) at 96 pixels
    // per inch. Blocks while another recognition on the same engine runs.
    Result<std::string> recognize(const RgbaBuffer& image) const;
    // The same for a grey image (1 byte a pixel, width bytes a line). An RGBA image whose
    // three colour channels are equal and whose alpha is 255 reads exactly like its grey
    // levels: the engine turns colour into grey levels itself, with weights summing to
    // one, so handing them over directly only saves that work.
    // With `reuse_recent`, an image of black and white pixels only that is bit for bit one
    // the engine read lately through any copy of the handle (with `reuse_recent` too) is
    // answered with that text again without a recognition: the engine's text depends on
    // the image alone. The engine keeps the last `kRecentTextsMaxEntries` such images (one
    // bit a pixel, at most `kRecentTextsMaxBytes` with their texts) under its mutex.
    Result<std::string> recognize(const GreyBuffer& image, bool reuse_recent = false) const;

    // The same with the engine's mean word confidence of the text (0..100; 0 for an
    // all-white image and for empty text), remembered with the text.
    struct Reading {
        std::string text;
        int confidence = 0;
    };
    Result<Reading> read(const GreyBuffer& image, bool reuse_recent = false) const;

    static constexpr size_t kRecentTextsMaxEntries = 256;
    static constexpr size_t kRecentTextsMaxBytes = size_t{4} << 20;

    // Success while the engine is in its slot; otherwise the error a recognition would
    // give now (a memoised answer is only reused while the engine could still answer).
    Result<void> available() const;

    // How many images the engine itself has read so far (all-white images, answered
    // without it, do not count). Any thread.
    uint64_t recognitions() const;

private:
    friend Result<SharedTesseract> init_tesseract(LanguageDataProvider& provider, const std::string& language);
    explicit SharedTesseract(std::shared_ptr<detail::EngineSlot> slot) : slot_(std::move(slot)) {}
    Result<Reading> recognize_pixels(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                     uint32_t bytes_per_pixel, bool reuse_recent = false) const;

    std::shared_ptr<detail::EngineSlot> slot_;
};

// Where the engine's language data comes from. The core only reads files; a provider may
// also fetch data that is missing or damaged (the application's downloads it). Called on
// the thread that sets a job up; blocking.
class LanguageDataProvider {
public:
    virtual ~LanguageDataProvider() = default;
    // The directory that holds, or is to hold, "<language>.traineddata".
    virtual std::filesystem::path datapath(const std::string& language) = 0;
    // Why `fetch` is asked for a file.
    enum class Need {
        Missing,   // nothing of that name is there
        Unusable,  // a file is there that the engine cannot load
    };
    // Puts a "<language>.traineddata" the engine loads into `datapath` (as datapath()
    // answered), printing its progress as "[tesseract] " lines; or fails saying why.
    virtual Result<void> fetch(const std::filesystem::path& datapath, const std::string& language, Need need) = 0;
};

// Makes the job's engine for `language` with the data in `provider`'s directory for it,
// asking the provider to fetch "<language>.traineddata" first when no file-system entry
// of that name exists there, or to fetch it again when the file there is one the engine
// cannot load (a page a captive portal answered with, a damaged copy); a folder of that
// name is left alone. Prints "[tesseract] using datapath <dir>", "[tesseract] using
// language <language>" and "[tesseract] found traineddata" or "[tesseract] could not
// find traineddata at <file>" on standard output. Blocking (a fetch may take a while);
// call it from the thread that sets the job up.
// A NUL character in the directory or `language` is refused up front with
// "Conversion to CString failed"; an engine that does not accept the data gives
// "TessBaseApi failed to initialize"; a failed fetch gives the provider's error.
Result<SharedTesseract> init_tesseract(LanguageDataProvider& provider, const std::string& language);

// The same with the data in `datapath` as it is: nothing is fetched, the engine decides.
Result<SharedTesseract> init_tesseract(const std::string& datapath, const std::string& language);

// Whether the engine loads `language` from `datapath` (made and destroyed on the spot):
// the check a fetched file passes before it is published. Any thread.
bool language_data_loads(const std::filesystem::path& datapath, const std::string& language);

// The opt-in robust reading of a filtering OCR trigger. The plain reading always runs
// first and is reported unchanged when `accepts` takes it. When it does not, and the
// region's filtered image (or the region filtered with the widest threshold, or with the
// narrowest when the filtered image is flooded) holds
// letter-like shapes, the trigger makes the extra attempts of `steps` (core/robust.hpp)
// one after another and reports the first text that `accepts` takes, read from an image
// that itself looks like text and whose black pixels have the filter's colour on the whole (their median distance from the target at
// most kRobustColourSlack times the threshold), marked `robust`; when none does, the plain
// text is reported as if the robust reading were off. Extra images go through the
// engine's recent texts like the plain ones, so an image it read lately costs nothing.
// A frame whose plain text has the letters and digits of the one of the last frame where
// the attempts found nothing is not tried again (the region still shows the same other words), nor is
// one whose plain text the engine read with a mean confidence of at least
// kRobustConfidentOther (clear words, just not the trigger's: another trigger's banner
// in a shared region).
struct RobustReading {
    // The trigger's pattern. Called on the trigger's thread; may be called from any.
    std::function<bool(const std::string&)> accepts;
    uint32_t steps = kRobustDefaultSteps;
};
inline constexpr double kRobustColourSlack = 1.1;
inline constexpr int kRobustConfidentOther = 80;
// A plain image with more than this share of black pixels is flooded (its background is
// close to the filter's colour): only then is the narrowest threshold a sign of text.
inline constexpr double kRobustFlood = 0.15;

// The trigger that reads text from a region of each frame.
//
// Its configuration is immutable after construction and it is safe to share between
// threads; the engine it holds serializes the recognitions itself.
//
// Memo: the engine gives the same text for the same image, so when the image a frame
// would hand to the engine (cut, enlarged, filtered and padded) is bit for bit the one
// this trigger recognized last, its text is reported again without a recognition; a
// filtering trigger's image that any trigger of the engine had read lately is answered
// from the engine's recent texts (see SharedTesseract::recognize). The
// trigger keeps that last image, its text and reusable buffers behind a mutex of its
// own (held while one frame is worked on, never while the callback runs).
class TesseractTrigger final : public Trigger {
public:
    // `crop`: region of the frame to read (whole frame when absent).
    // `threshold_filter`: colour filter applied after enlarging (none when absent).
    // `debug_breakpoints`: after every preprocessing step print a line, save the image
    // beside the executable and wait for Enter on standard input.
    // `memoize`: reuse the last text for a bit-identical engine image (see above).
    // `robust`: the robust reading (see RobustReading); only a filtering trigger without
    // breakpoints makes it.
    TesseractTrigger(TesseractCallback callback, SharedTesseract tesseract, std::optional<Crop> crop,
                     std::optional<ThresholdFilter> threshold_filter, bool debug_breakpoints = false,
                     bool memoize = true, std::optional<RobustReading> robust = std::nullopt);

    // Preprocesses and recognizes the frame, then calls the callback (if any) with the
    // text, also when it is empty. Errors of preprocessing or recognition are returned
    // and the callback is not called.
    Result<void> on_frame(const Frame& frame) const override;

    // Crop -> enlarge to at least 32 x 32 -> filter -> 32-pixel white border.
    // A crop that is empty or outside the image is the crop's Error.
    Result<RgbaBuffer> preprocess_image(RgbaBuffer image) const;

    // The steps after the crop: enlarge, filter, border.
    Result<RgbaBuffer> preprocess_region(RgbaBuffer image) const;

    // One recognition on the shared engine (see SharedTesseract).
    Result<std::string> ocr(const RgbaBuffer& image) const;

    // The image `on_frame` hands to the engine for `frame` (without breakpoints), as RGBA:
    // the same pixels as preprocess_image of the whole converted frame, built without
    // converting the whole frame and without intermediate images. A filtering trigger
    // builds it as grey levels (filtered straight from the frame's RGB24 bytes when the
    // region needs no enlarging) and hands those to the engine; here they are expanded.
    Result<RgbaBuffer> engine_image(const Frame& frame) const;

    const TesseractCallback& callback() const { return callback_; }
    const SharedTesseract& tesseract() const { return tesseract_; }
    const std::optional<Crop>& crop() const { return crop_; }
    const std::optional<ThresholdFilter>& threshold_filter() const { return threshold_filter_; }
    bool debug_breakpoints() const { return debug_breakpoints_; }
    bool memoize() const { return memoize_; }
    bool robust() const { return robust_.has_value(); }

private:
    // Per-trigger working state (see the class comment).
    struct Scratch {
        std::mutex mutex;  // guards everything below
        RgbaBuffer region;  // the cut region, reused from frame to frame
        // The engine image being built and the last one recognized successfully: grey
        // levels for a filtering trigger (black or white only), RGBA without a filter.
        RgbaBuffer next;
        RgbaBuffer last;
        GreyBuffer grey_next;
        GreyBuffer grey_last;
        std::string last_text;
        int last_confidence = 0;
        bool has_last = false;
        // Robust reading: the region at the plain scale, this sample's and the last one's.
        RgbaBuffer now;
        RgbaBuffer previous;
        bool has_previous = false;
        RgbaBuffer work;          // an enlarged or blended region
        GreyBuffer candidate;     // the image of one extra attempt
        std::vector<float> distances;
        std::string failed_text;  // the plain text of the last frame the attempts failed on
        bool has_failed = false;
    };

    // The engine image of `frame` into `scratch.next`, without breakpoints.
    Result<void> build_engine_image(const Frame& frame, Scratch& scratch) const;

    // The robust reading of `frame` after its plain reading gave `plain_text` with
    // `plain_confidence` from the engine image `plain` (see RobustReading): the accepted
    // text, or nothing.
    std::optional<std::string> read_robustly(const Frame& frame, Scratch& scratch, const GreyBuffer& plain,
                                             const std::string& plain_text, int plain_confidence) const;

    TesseractCallback callback_;
    SharedTesseract tesseract_;
    std::optional<Crop> crop_;
    std::optional<ThresholdFilter> threshold_filter_;
    bool debug_breakpoints_ = false;
    bool memoize_ = true;
    std::optional<RobustReading> robust_;  // only with a filter and without breakpoints
    std::shared_ptr<const ThresholdVerdicts> verdicts_;  // the filter's table, when filtering
    std::vector<std::shared_ptr<const ThresholdVerdicts>> widened_;   // robust: wider thresholds, widest last
    std::vector<std::shared_ptr<const ThresholdVerdicts>> narrowed_;  // robust: narrower thresholds, narrowest last
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace zelvane
