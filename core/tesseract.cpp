#include "core/tesseract.hpp"

#include "core/console.hpp"
#include "core/resize.hpp"

#include <tesseract/capi.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/debug.hpp"
#include "platform/text.hpp"

namespace zelvane {

namespace {

struct EngineDeleter {
    void operator()(TessBaseAPI* api) const { TessBaseAPIDelete(api); }
};
using Engine = std::unique_ptr<TessBaseAPI, EngineDeleter>;

}  // namespace

namespace detail {
// Texts of the black-and-white images the engine read lately, each image kept as one bit
// a pixel; the most recently used last.
struct RecentTexts {
    struct Entry {
        uint32_t width = 0;
        uint32_t height = 0;
        uint64_t hash = 0;
        std::vector<uint8_t> bits;
        std::string text;
        int confidence = 0;
    };
    std::deque<Entry> entries;
    size_t bytes = 0;  // bits and texts of all entries
};

struct EngineSlot {
    std::mutex mutex;
    Engine engine;          // guarded by mutex; empty after a failed recognition
    bool poisoned = false;  // guarded by mutex; set when a recognition unwound with the lock held
    RecentTexts recent;     // guarded by mutex
    std::atomic<uint64_t> recognitions{0};
};
}  // namespace detail

namespace {

// Marks the slot poisoned when an exception leaves the locked region, so later
// recognitions report the broken state instead of using a half-updated engine.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(detail::EngineSlot& slot) : slot_(slot), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions_) slot_.poisoned = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

private:
    detail::EngineSlot& slot_;
    int exceptions_;
};

Error tesseract_error(std::string kind, std::string text) { return Error::from_std(std::move(kind), std::move(text)); }

// The engine reads `height` lines of `bytes_per_line` bytes through int-sized sizes, so
// the buffer and the stated sizes have to agree before it sees them.
Result<void> check_image(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, uint64_t bytes_per_line,
                         uint64_t buffer_size) {
    if (bytes_per_line < width * bytes_per_pixel)
        return fail(tesseract_error("SetImageSafetyError", "Image width exceeds bytes per line"));
    const uint64_t needed = height * bytes_per_line;
    if (buffer_size < needed)
        return fail(tesseract_error("SetImageSafetyError", "Image dimensions exceed image size"));
    if (needed > uint64_t{INT32_MAX} || bytes_per_line > uint64_t{INT32_MAX})
        return fail(tesseract_error("SetImageSafetyError", "Image dimensions exceed computer memory"));
    return {};
}

}  // namespace

Result<std::string> SharedTesseract::recognize(const RgbaBuffer& image) const {
    auto reading = recognize_pixels(image.pixels, image.width, image.height, 4);
    if (!reading) return fail(reading.error());
    return std::move(reading->text);
}

Result<std::string> SharedTesseract::recognize(const GreyBuffer& image, bool reuse_recent) const {
    auto reading = recognize_pixels(image.pixels, image.width, image.height, 1, reuse_recent);
    if (!reading) return fail(reading.error());
    return std::move(reading->text);
}

Result<SharedTesseract::Reading> SharedTesseract::read(const GreyBuffer& image, bool reuse_recent) const {
    return recognize_pixels(image.pixels, image.width, image.height, 1, reuse_recent);
}

namespace {

// One bit a pixel (set for black) and a hash of the bits, or nothing when a pixel is
// neither black nor white.
bool pack_black_and_white(const std::vector<uint8_t>& pixels, std::vector<uint8_t>& bits, uint64_t& hash) {
    bits.assign((pixels.size() + 7) / 8, 0);
    hash = 1469598103934665603ull;
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t v = pixels[i];
        if (v != 0 && v != 255) return false;
        if (v == 0) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    for (uint8_t b : bits) hash = (hash ^ b) * 1099511628211ull;
    return true;
}

}  // namespace

Result<SharedTesseract::Reading> SharedTesseract::recognize_pixels(const std::vector<uint8_t>& pixels,
                                                                  uint32_t width, uint32_t height,
                                                                  uint32_t bytes_per_pixel, bool reuse_recent) const {
    std::lock_guard lock(slot_->mutex);
    if (slot_->poisoned) return fail(Error::poisoned_lock());
    PoisonOnUnwind poison(*slot_);

    // The engine leaves the slot for the whole recognition and returns only on success.
    Engine engine = std::move(slot_->engine);
    if (!engine) return fail(Error::from_none());

    const uint64_t bytes_per_line = uint64_t{width} * bytes_per_pixel;
    if (auto checked = check_image(width, height, bytes_per_pixel, bytes_per_line, pixels.size()); !checked)
        return fail(checked.error());
    // A region that is all white (the usual case: no banner on screen) reads as empty
    // text; the engine says so too, after a costly page analysis.
    if (!pixels.empty() && std::all_of(pixels.begin(), pixels.end(), [](uint8_t b) { return b == 255; })) {
        slot_->engine = std::move(engine);
        return Reading{};
    }
    // The engine's answer depends on the image alone: an image it read lately (through any
    // trigger) is answered again without reading it.
    detail::RecentTexts::Entry packed;
    const bool keep = reuse_recent && bytes_per_pixel == 1 && pack_black_and_white(pixels, packed.bits, packed.hash);
    if (keep) {
        auto& entries = slot_->recent.entries;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->hash == packed.hash && it->width == width && it->height == height && it->bits == packed.bits) {
                Reading reading{it->text, it->confidence};
                if (std::next(it) != entries.end()) {
                    detail::RecentTexts::Entry used = std::move(*it);
                    entries.erase(it);
                    entries.push_back(std::move(used));
                }
                slot_->engine = std::move(engine);
                return reading;
            }
        }
    }
    TessBaseAPISetImage(engine.get(), pixels.data(), static_cast<int>(width), static_cast<int>(height),
                        static_cast<int>(bytes_per_pixel), static_cast<int>(bytes_per_line));
    TessBaseAPISetSourceResolution(engine.get(), 96);
    slot_->recognitions.fetch_add(1, std::memory_order_relaxed);
    char* raw = TessBaseAPIGetUTF8Text(engine.get());
    if (raw == nullptr) return fail(tesseract_error("TessBaseApiError", "TessBaseApi get_utf8_text returned null"));
    std::string text = platform::text::utf8_lossy(raw);
    TessDeleteText(raw);
    // The words' confidences are there once the text is; an empty page has none.
    const int confidence = text.empty() ? 0 : std::max(0, TessBaseAPIMeanTextConf(engine.get()));

    if (keep) {
        auto& recent = slot_->recent;
        packed.width = width;
        packed.height = height;
        packed.text = text;
        packed.confidence = confidence;
        recent.bytes += packed.bits.size() + packed.text.size();
        recent.entries.push_back(std::move(packed));
        while (recent.entries.size() > kRecentTextsMaxEntries || recent.bytes > kRecentTextsMaxBytes) {
            recent.bytes -= recent.entries.front().bits.size() + recent.entries.front().text.size();
            recent.entries.pop_front();
        }
    }
    slot_->engine = std::move(engine);
    return Reading{std::move(text), confidence};
}

Result<void> SharedTesseract::available() const {
    std::lock_guard lock(slot_->mutex);
    if (slot_->poisoned) return fail(Error::poisoned_lock());
    if (!slot_->engine) return fail(Error::from_none());
    return {};
}

uint64_t SharedTesseract::recognitions() const { return slot_->recognitions.load(std::memory_order_relaxed); }

namespace {

// The directory the caller named, as it is.
class GivenDirectory final : public LanguageDataProvider {
public:
    explicit GivenDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path datapath(const std::string&) override { return dir_; }
    Result<void> fetch(const std::filesystem::path&, const std::string&, Need) override { return {}; }

private:
    std::filesystem::path dir_;
};

}  // namespace

bool language_data_loads(const std::filesystem::path& datapath, const std::string& language) {
    Engine engine(TessBaseAPICreate());
    return engine && TessBaseAPIInit3(engine.get(), datapath.c_str(), language.c_str()) == 0;
}

Result<SharedTesseract> init_tesseract(const std::string& datapath, const std::string& language) {
    GivenDirectory given(datapath);
    return init_tesseract(given, language);
}

Result<SharedTesseract> init_tesseract(LanguageDataProvider& provider, const std::string& language) {
    // Such a name can never reach the engine, and the file system would see a truncated
    // path; refuse it before looking for or fetching anything.
    if (language.find('\0') != std::string::npos)
        return fail(tesseract_error("NulError", "Conversion to CString failed"));
    const std::filesystem::path dir = provider.datapath(language);
    const std::string datapath = dir.string();
    print_line("[tesseract] using datapath " + datapath);
    print_line("[tesseract] using language " + language);
    if (datapath.find('\0') != std::string::npos)
        return fail(tesseract_error("NulError", "Conversion to CString failed"));

    const std::filesystem::path path = dir / (language + ".traineddata");
    const auto make_engine = [&] {
        Engine engine(TessBaseAPICreate());
        if (engine && TessBaseAPIInit3(engine.get(), datapath.c_str(), language.c_str()) != 0) engine.reset();
        return engine;
    };
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    Engine engine;
    if (ec) {
        print_line("[tesseract] could not find traineddata at " + path.string());
        if (auto fetched = provider.fetch(dir, language, LanguageDataProvider::Need::Missing); !fetched)
            return fail(fetched.error());
        engine = make_engine();
    } else {
        print_line("[tesseract] found traineddata");
        engine = make_engine();
        // A file the engine cannot load (an error page stored by an older download, a
        // damaged copy) is fetched again; a folder of that name is the user's and stays.
        if (!engine && !std::filesystem::is_directory(status)) {
            if (auto fetched = provider.fetch(dir, language, LanguageDataProvider::Need::Unusable); !fetched)
                return fail(fetched.error());
            engine = make_engine();
        }
    }
    if (!engine) return fail(tesseract_error("InitializeError", "TessBaseApi failed to initialize"));

    auto slot = std::make_shared<detail::EngineSlot>();
    slot->engine = std::move(engine);
    return SharedTesseract(std::move(slot));
}

TesseractTrigger::TesseractTrigger(TesseractCallback callback, SharedTesseract tesseract, std::optional<Crop> crop,
                                   std::optional<ThresholdFilter> threshold_filter, bool debug_breakpoints,
                                   bool memoize, std::optional<RobustReading> robust)
    : callback_(std::move(callback)),
      tesseract_(std::move(tesseract)),
      crop_(std::move(crop)),
      threshold_filter_(std::move(threshold_filter)),
      debug_breakpoints_(debug_breakpoints),
      memoize_(memoize),
      scratch_(std::make_unique<Scratch>()) {
    if (threshold_filter_) {
        const Rgb target{threshold_filter_->r, threshold_filter_->g, threshold_filter_->b};
        verdicts_ = shared_threshold_verdicts(target, threshold_filter_->threshold);
        if (robust && robust->accepts && !debug_breakpoints_) {
            robust_ = std::move(robust);
            for (uint8_t wide : widened_thresholds(threshold_filter_->threshold))
                widened_.push_back(shared_threshold_verdicts(target, wide));
            for (uint8_t narrow : narrowed_thresholds(threshold_filter_->threshold))
                narrowed_.push_back(shared_threshold_verdicts(target, narrow));
        }
    }
}

Result<void> TesseractTrigger::build_engine_image(const Frame& frame, Scratch& scratch) const {
    if (verdicts_) {
        // Filtered: every pixel ends up black or white with equal channels, so the engine
        // gets one grey byte a pixel; it reads such an image exactly as the RGBA one.
        if (crop_) {
            auto rect = crop_->rect(frame.image.width, frame.image.height);
            if (!rect) return fail(rect.error());
            const size_t frame_bytes = size_t{frame.image.width} * frame.image.height * 3;
            if (rect->x2 - rect->x1 >= 32 && rect->y2 - rect->y1 >= 32 && frame.image.bytes().size() >= frame_bytes) {
                // Large enough and fully there: filtered straight from the frame's bytes.
                filter_and_pad_grey_from_rgb_into(frame.image, *rect, *verdicts_, 32, scratch.grey_next);
                return {};
            }
        }
    }
    // Only the cut region is converted; the whole frame is never turned into RGBA.
    if (crop_) {
        if (auto cut = crop_rgb_to_rgba_into(frame.image, *crop_, scratch.region); !cut) return fail(cut.error());
    } else {
        scratch.region = rgb_to_rgba_image(frame.image);
    }
    const RgbaBuffer* region = &scratch.region;
    std::optional<RgbaBuffer> enlarged;
    if (region->width < 32 || region->height < 32) {
        auto resized = ensure_minimum_size(*region, 32);
        if (!resized) return fail(resized.error());
        enlarged = std::move(*resized);
        region = &*enlarged;
    }
    if (verdicts_) {
        filter_and_pad_grey_into(*region, *verdicts_, 32, scratch.grey_next);
        return {};
    }
    static constexpr uint8_t kWhite[4] = {255, 255, 255, 255};
    filter_and_pad_into(*region, nullptr, 32, kWhite, scratch.next);
    return {};
}

Result<RgbaBuffer> TesseractTrigger::engine_image(const Frame& frame) const {
    Scratch& scratch = *scratch_;
    std::lock_guard lock(scratch.mutex);
    if (auto built = build_engine_image(frame, scratch); !built) return fail(built.error());
    if (verdicts_) return grey_to_rgba(scratch.grey_next);
    return scratch.next;
}

namespace {

template <typename Buffer>
bool same_image(const Buffer& a, const Buffer& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

}  // namespace

Result<void> TesseractTrigger::on_frame(const Frame& frame) const {
    std::string text;
    int confidence = 0;
    bool robust = false;
    if (debug_breakpoints_) {
        // Every step is shown and saved: the plain, step-by-step path.
        auto image = preprocess_image(rgb_to_rgba_image(frame.image));
        if (!image) return fail(image.error());
        auto recognized = ocr(*image);
        if (!recognized) return fail(recognized.error());
        text = std::move(*recognized);
    } else {
        Scratch& scratch = *scratch_;
        std::lock_guard lock(scratch.mutex);
        if (auto built = build_engine_image(frame, scratch); !built) return fail(built.error());
        const bool grey = verdicts_ != nullptr;
        if (memoize_ && scratch.has_last &&
            (grey ? same_image(scratch.grey_next, scratch.grey_last) : same_image(scratch.next, scratch.last))) {
            // A broken engine fails every frame, remembered or not.
            if (auto ok = tesseract_.available(); !ok) return fail(ok.error());
            text = scratch.last_text;
            confidence = scratch.last_confidence;
        } else {
            if (grey) {
                auto reading = tesseract_.read(scratch.grey_next, memoize_);
                if (!reading) return fail(reading.error());
                text = std::move(reading->text);
                confidence = reading->confidence;
            } else {
                auto recognized = ocr(scratch.next);
                if (!recognized) return fail(recognized.error());
                text = std::move(*recognized);
            }
            if (memoize_) {
                std::swap(scratch.last, scratch.next);
                std::swap(scratch.grey_last, scratch.grey_next);
                scratch.last_text = text;
                scratch.last_confidence = confidence;
                scratch.has_last = true;
            }
        }
        if (robust_) {
            // The engine image just read: in the memo's place when memoizing (a remembered
            // image is bit for bit the one there).
            const GreyBuffer& plain = memoize_ ? scratch.grey_last : scratch.grey_next;
            if (auto found = read_robustly(frame, scratch, plain, text, confidence)) {
                text = std::move(*found);
                robust = true;
            }
        }
    }
    // The engine is unlocked again here, so a slow callback holds up no other trigger.
    if (callback_) callback_(TesseractResult{frame.timestamp, frame.frame_num, std::move(text), robust});
    return {};
}

namespace {

// The letters and digits of a reading, upper case: readings of the same words that differ
// only in the specks around them compare equal.
std::string letters_of(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        if (std::isalnum(c)) out.push_back(static_cast<char>(std::toupper(c)));
    return out;
}

}  // namespace

std::optional<std::string> TesseractTrigger::read_robustly(const Frame& frame, Scratch& scratch,
                                                           const GreyBuffer& plain, const std::string& plain_text,
                                                           int plain_confidence) const {
    const RobustReading& robust = *robust_;
    const bool pair = (robust.steps & kRobustPair) != 0;
    // The last sample's region is kept whatever this one gives, for the blend of the next.
    struct KeepPrevious {
        Scratch& s;
        bool active = false;
        ~KeepPrevious() {
            if (!active) return;
            std::swap(s.previous, s.now);
            s.has_previous = true;
        }
    } keep{scratch};
    const auto cut = [&]() -> bool {
        if (crop_) {
            if (!crop_rgb_to_rgba_into(frame.image, *crop_, scratch.region)) return false;
        } else {
            scratch.region = rgb_to_rgba_image(frame.image);
        }
        if (scratch.region.width < 32 || scratch.region.height < 32) {
            auto resized = ensure_minimum_size(scratch.region, 32);
            if (!resized) return false;
            scratch.now = std::move(*resized);
        } else {
            std::swap(scratch.now, scratch.region);
        }
        keep.active = pair;
        return true;
    };

    if (robust.accepts(plain_text)) {
        if (pair) cut();
        return std::nullopt;
    }
    if (!plain_text.empty() && plain_confidence >= kRobustConfidentOther) {
        if (pair) cut();
        return std::nullopt;
    }
    if (!cut()) return std::nullopt;

    // Worth trying only when the region plausibly holds letters, at the filter's own
    // threshold, at the widest one (a banner whose colour drifted off the filter's) or at
    // the narrowest (a background close to the text's colour floods the plain image).
    const TextShape plain_shape = measure_text_shape(plain, 32);
    bool textual = looks_like_text(plain_shape);
    const Rgb target{threshold_filter_->r, threshold_filter_->g, threshold_filter_->b};
    const double threshold = threshold_filter_->threshold;
    if (!textual && !widened_.empty()) {
        // Shapes that only the widest threshold keeps count when they are of the filter's
        // colour on the whole, as an accepted reading must be (not a background's).
        filter_and_pad_grey_into(scratch.now, *widened_.back(), 32, scratch.candidate);
        textual = looks_like_text(measure_text_shape(scratch.candidate, 32)) &&
                  median_foreground_distance(scratch.now, scratch.candidate, 32, target) <= threshold * kRobustColourSlack;
    }
    if (!textual && !narrowed_.empty() && plain_shape.foreground > kRobustFlood) {
        filter_and_pad_grey_into(scratch.now, *narrowed_.back(), 32, scratch.candidate);
        textual = looks_like_text(measure_text_shape(scratch.candidate, 32));
    }
    if (!textual) return std::nullopt;
    const std::string letters = letters_of(plain_text);
    if (!letters.empty() && scratch.has_failed && letters == scratch.failed_text) return std::nullopt;

    // One extra attempt: the engine's text for `scratch.candidate`, taken when the pattern
    // accepts it and its black pixels of `source` are of the filter's colour.
    const auto attempt = [&](const RgbaBuffer& source) -> std::optional<std::string> {
        // Its black pixels must themselves be letters: dark letters left as holes in a
        // flood of a light background would read as well (the engine reads inverted text).
        if (!looks_like_text(measure_text_shape(scratch.candidate, 32))) return std::nullopt;
        auto text = tesseract_.recognize(scratch.candidate, memoize_);
        if (!text || !robust.accepts(*text)) return std::nullopt;
        if (median_foreground_distance(source, scratch.candidate, 32, target) > threshold * kRobustColourSlack)
            return std::nullopt;
        return std::move(*text);
    };

    // Adaptive binarisation of `source`'s distance map into the candidate.
    const float cap = static_cast<float>(widened_.empty() ? threshold : widened_.back()->threshold());
    const auto adaptive = [&](const RgbaBuffer& source) {
        distance_map_into(source, target, scratch.distances);
        const uint32_t window = std::max<uint32_t>(15, source.height / 2) | 1u;
        adaptive_binarise_into(scratch.distances, source.width, source.height, cap,
                               static_cast<float>(threshold * 0.15), window, 32, scratch.candidate);
    };

    std::optional<std::string> found;
    if (robust.steps & kRobustNarrow) {
        for (const auto& narrow : narrowed_) {
            filter_and_pad_grey_into(scratch.now, *narrow, 32, scratch.candidate);
            if ((found = attempt(scratch.now))) return found;
        }
    }
    if (robust.steps & kRobustWiden) {
        for (const auto& wide : widened_) {
            filter_and_pad_grey_into(scratch.now, *wide, 32, scratch.candidate);
            if ((found = attempt(scratch.now))) return found;
        }
    }
    if (robust.steps & kRobustScale) {
        scratch.work = resize_lanczos3(scratch.now, scratch.now.width * 2, scratch.now.height * 2);
        filter_and_pad_grey_into(scratch.work, *verdicts_, 32, scratch.candidate);
        if ((found = attempt(scratch.work))) return found;
        if (robust.steps & kRobustAdaptive) {
            adaptive(scratch.work);
            if ((found = attempt(scratch.work))) return found;
        }
    }
    if (pair && scratch.has_previous && scratch.previous.width == scratch.now.width &&
        scratch.previous.height == scratch.now.height) {
        blend_into(scratch.now, scratch.previous, scratch.work);
        filter_and_pad_grey_into(scratch.work, *verdicts_, 32, scratch.candidate);
        if ((found = attempt(scratch.work))) return found;
    }
    if (robust.steps & kRobustAdaptive) {
        adaptive(scratch.now);
        if ((found = attempt(scratch.now))) return found;
    }
    scratch.failed_text = letters;
    scratch.has_failed = true;
    return std::nullopt;
}

Result<RgbaBuffer> TesseractTrigger::preprocess_image(RgbaBuffer image) const {
    const auto step = [&](std::string_view line, const RgbaBuffer& current) -> Result<void> {
        if (!debug_breakpoints_) return {};
        print_line(line);
        return debug_image(current);
    };

    if (auto r = step("[tesseract] received frame", image); !r) return fail(r.error());
    if (crop_) {
        auto cropped = crop_->apply(image);
        if (!cropped) return fail(cropped.error());
        image = std::move(*cropped);
        if (auto r = step("[tesseract] crop: Some(" + crop_->debug() + ")", image); !r) return fail(r.error());
    }
    return preprocess_region(std::move(image));
}

Result<RgbaBuffer> TesseractTrigger::preprocess_region(RgbaBuffer image) const {
    const auto step = [&](std::string_view line, const RgbaBuffer& current) -> Result<void> {
        if (!debug_breakpoints_) return {};
        print_line(line);
        return debug_image(current);
    };

    auto resized = ensure_minimum_size(image, 32);
    if (!resized) return fail(resized.error());
    image = std::move(*resized);
    if (auto r = step("[tesseract] resized", image); !r) return fail(r.error());
    if (threshold_filter_) {
        image = threshold_filter_->apply(image);
        if (auto r = step("[tesseract] filter: " + threshold_filter_->debug(), image); !r) return fail(r.error());
    }
    static constexpr uint8_t kWhite[4] = {255, 255, 255, 255};
    image = pad_uniform(image, 32, kWhite);
    if (auto r = step("[tesseract] padded (done)", image); !r) return fail(r.error());
    return image;
}

Result<std::string> TesseractTrigger::ocr(const RgbaBuffer& image) const { return tesseract_.recognize(image); }

}  // namespace zelvane
