// The replay window of a screen capture: the short segments FFmpeg has finished, oldest
// first, on the capture clock (seconds since the capture's first frame). Pure bookkeeping:
// which segments to delete, which to join for a clip, the live playlist's text.
//
// Not thread-safe; ScreenCapture guards it with its own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::app::capture {

struct Segment {
    std::string name;  // the file's name inside the capture folder
    double start = 0;  // capture-clock seconds of its first frame (a key frame)
    double end = 0;    // capture-clock seconds where the next segment begins
};

// A run of consecutive segments chosen for a clip.
struct Selection {
    std::vector<Segment> segments;
    double start = 0;  // the first segment's start
    double end = 0;    // the last segment's end
    double duration() const { return end - start; }
};

class SegmentRing {
public:
    // Adds the newest finished segment; answers false (and keeps nothing) when its times
    // are not finite or it ends before it starts.
    bool push(Segment segment);

    // Drops the oldest segments while the window without them still covers `seconds`
    // (measured back from the newest segment's end) and answers the dropped names, for
    // the caller to delete. Segments held by `pinned_from` (a capture-clock time a
    // recording or a pending clip still needs) are kept.
    std::vector<std::string> trim(double seconds, std::optional<double> pinned_from = std::nullopt);

    // The newest segments that fit into the last `seconds`: every segment starts on a key
    // frame, so the clip lasts between `seconds` − one segment and `seconds`. With fewer
    // seconds captured, all of them. Empty when nothing was captured yet or `seconds` is
    // shorter than the newest segment.
    Selection last(double seconds) const;

    // The segments overlapping [from, to) on the capture clock (widened to whole
    // segments). Empty when nothing overlaps. A segment touching the range by less than a
    // microsecond (an edge that meets the range's, up to rounding) does not overlap it.
    Selection range(double from, double to) const;

    // The capture-clock time up to which footage is on disk (0 before the first segment).
    double captured_until() const { return segments_.empty() ? 0 : segments_.back().end; }
    double oldest_start() const { return segments_.empty() ? 0 : segments_.front().start; }
    size_t size() const { return segments_.size(); }
    const std::deque<Segment>& segments() const { return segments_; }
    // How many segments were ever added (the media sequence of the live playlist).
    uint64_t added() const { return added_; }

    // An HLS live playlist of the newest `count` segments, each entry `prefix` + name,
    // with the wall-clock time of each segment (`epoch_ms` is the capture clock's 0 in
    // milliseconds since 1970).
    std::string live_playlist(size_t count, int64_t epoch_ms) const;

private:
    std::deque<Segment> segments_;
    uint64_t added_ = 0;
};

// The segments that clips being joined still need: the capture-clock time each clip
// starts at, counted. A pin belongs to the capture it was taken on: after reset() (a
// stop or a restart) letting an earlier pin go changes nothing, so a clip that outlives
// its capture never holds (or frees) segments of the next one.
//
// Not thread-safe; ScreenCapture guards it with its own mutex.
class PinSet {
public:
    struct Pin {
        uint64_t generation = 0;
        double from = 0;
    };
    Pin pin(double from);
    void unpin(const Pin& pin);
    // A new capture: every pin taken so far lapses.
    void reset();
    // The earliest pinned time, for SegmentRing::trim.
    std::optional<double> oldest() const;
    // Whether `pin` was taken on the current capture.
    bool current(const Pin& pin) const { return pin.generation == generation_; }

private:
    std::map<double, int> counts_;
    uint64_t generation_ = 0;
};

// Parses one line of FFmpeg's segment list in CSV form: "name,start,end".
std::optional<Segment> parse_segment_line(const std::string& line);

}  // namespace zelvane::app::capture
