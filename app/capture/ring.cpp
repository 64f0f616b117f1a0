/*
 * Bookkeeping for a deque of finished segments, oldest first. Push appends checked segments and
 * counts them, trim drops from the front, and last and range pick runs for clips. The live
 * playlist is built from the newest entries. PinSet counts pinned start times per generation, so
 * trim can stop at the oldest one, and reset lapses stale pins. FFmpeg's CSV lines become Segments
 * through parse_segment_line.
 */
#include "app/capture/ring.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace zelvane::app::capture {

bool SegmentRing::push(Segment segment) {
    // NaN fails isfinite; a zero-length segment is accepted.
    if (!std::isfinite(segment.start) || !std::isfinite(segment.end) || segment.end < segment.start) return false;
    segments_.push_back(std::move(segment));
    ++added_;
    return true;
}

std::vector<std::string> SegmentRing::trim(double seconds, std::optional<double> pinned_from) {
    std::vector<std::string> dropped;
    const double newest_end = captured_until();
    // The oldest segment can go when the next one still starts at or before the window's
    // beginning, so the window never gets shorter than asked.
    while (segments_.size() > 1 && segments_[1].start <= newest_end - seconds) {
        // With a pin at 3, [2,4) is kept because it ends at 4, and nothing after it is dropped
        // either.
        if (pinned_from && segments_.front().end > *pinned_from) break;
        dropped.push_back(segments_.front().name);
        segments_.pop_front();
    }
    return dropped;
}

Selection SegmentRing::last(double seconds) const {
    Selection out;
    if (segments_.empty()) return out;
    const double end = segments_.back().end;
    size_t first = segments_.size();
    while (first > 0 && segments_[first - 1].start >= end - seconds - 1e-6) --first;
    if (first == segments_.size()) return out;
    out.segments.assign(segments_.begin() + static_cast<std::ptrdiff_t>(first), segments_.end());
    out.start = out.segments.front().start;
    out.end = end;
    return out;
}

Selection SegmentRing::range(double from, double to) const {
    // FFmpeg writes times with six decimals; a range computed from them on the page can
    // miss a segment's edge by a rounding error, which must not add a whole segment.
    constexpr double kEdge = 1e-6;
    Selection out;
    for (const auto& s : segments_)
        if (s.end > from + kEdge && s.start < to - kEdge) out.segments.push_back(s);
    if (out.segments.empty()) return out;
    out.start = out.segments.front().start;
    out.end = out.segments.back().end;
    return out;
}

PinSet::Pin PinSet::pin(double from) {
    ++counts_[from];
    return {generation_, from};
}

void PinSet::unpin(const Pin& pin) {
    // A pin from an earlier generation is ignored, so it cannot lower a count of the same time in
    // the new capture.
    if (!current(pin)) return;
    auto it = counts_.find(pin.from);
    // A time is erased at zero, so oldest sees only held pins.
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
}

void PinSet::reset() {
    counts_.clear();
    ++generation_;
}

std::optional<double> PinSet::oldest() const {
    if (counts_.empty()) return std::nullopt;
    // The map is ordered by time, so its first key is the earliest.
    return counts_.begin()->first;
}

namespace {
std::string iso_time(int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}
}  // namespace

std::string SegmentRing::live_playlist(size_t count, int64_t epoch_ms) const {
    const size_t n = std::min(count, segments_.size());
    const size_t first = segments_.size() - n;
    // Starting at 1 keeps the target at least 1; ceil turns a 2.1 s segment into 3.
    double longest = 1;
    for (size_t i = first; i < segments_.size(); ++i)
        longest = std::max(longest, segments_[i].end - segments_[i].start);
    std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n";
    out += fmt::format("#EXT-X-TARGETDURATION:{}\n", static_cast<int>(std::ceil(longest)));
    // With 10 segments added and 3 listed, the sequence is 7.
    out += fmt::format("#EXT-X-MEDIA-SEQUENCE:{}\n", added_ - n);
    for (size_t i = first; i < segments_.size(); ++i) {
        const auto& s = segments_[i];
        out += "#EXT-X-PROGRAM-DATE-TIME:" + iso_time(epoch_ms + static_cast<int64_t>(std::llround(s.start * 1000))) + "\n";
        out += fmt::format("#EXTINF:{:.3f},\n{}\n", s.end - s.start, s.name);
    }
    return out;
}

std::optional<Segment> parse_segment_line(const std::string& line) {
    // Splits at the last two commas, so "a,b.ts,1.5,3" gives the name "a,b.ts"; a comma at
    // position 0 means an empty name.
    auto c2 = line.rfind(',');
    if (c2 == std::string::npos || c2 == 0) return std::nullopt;
    auto c1 = line.rfind(',', c2 - 1);
    if (c1 == std::string::npos || c1 == 0) return std::nullopt;
    Segment s;
    s.name = line.substr(0, c1);
    try {
        size_t used = 0;
        std::string a = line.substr(c1 + 1, c2 - c1 - 1), b = line.substr(c2 + 1);
        while (!b.empty() && (b.back() == '\r' || b.back() == ' ')) b.pop_back();
        s.start = std::stod(a, &used);
        // stod stops at trailing junk, so "1.5x" is rejected here; empty or out-of-range text
        // throws and is caught below.
        if (used != a.size()) return std::nullopt;
        s.end = std::stod(b, &used);
        if (used != b.size()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A name with a slash is rejected, so it stays a file name inside the capture folder.
    if (s.name.find('/') != std::string::npos) return std::nullopt;
    return s;
}

}  // namespace zelvane::app::capture
