// Native screen capture: FFmpeg reads a frame source (the X11 screen, or a desktop portal's
// PipeWire stream: see frame_source.hpp), encodes it in real time (H.264,
// a key frame every second) and cuts it into one-second MPEG-TS segments in a private
// temporary folder. The newest segments form the replay window (older ones are deleted),
// the live playlist the player shows, the source of replay clips (joined by stream copy)
// and, while a recording runs, are appended to the recording file (MPEG-TS survives a cut:
// a recording is playable up to wherever it stopped).
//
// The same FFmpeg also hands the live detection its frames: its picture is split after
// the crop, one branch encoded, the other sampled (fps filter, `sample_fps` a second),
// turned into RGB24 and written raw into a FIFO in the private folder. The capture always
// reads that FIFO to the end of every frame, whether a consumer is attached or not, so a
// slow detection never holds up the encoding: the consumer takes a frame or drops it.
//
// Threads: the caller's thread starts and stops; a reader thread follows FFmpeg's segment
// list (standard output), another keeps FFmpeg's last error lines and reads the frame
// branch's size from its report (standard error), a third reads the frames. One
// mutex guards the ring, the pins, the recording and the status; it is held only to read
// or change them, never while a file is opened, read, written or deleted, while waiting
// for FFmpeg or while joining clips, so status() and the recording calls never wait for
// the disk. Starting and stopping are serialised by a second one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/capture/frame_source.hpp"
#include "app/capture/ring.hpp"
#include "core/error.hpp"
#include "platform/fd.hpp"
#include "platform/process/child.hpp"

namespace zelvane::app::capture {

struct CaptureOptions {
    int fps = 30;
    double sample_fps = 2;           // frames a second for the live detection; 0: no frame branch
    double window_seconds = 15;      // the replay window (grown by Autoclip's longest pre-roll)
    std::string display;             // X11 display name; empty: $DISPLAY (without a source of the caller's)
    std::string ffmpeg_exe = "ffmpeg";
    std::filesystem::path temp_root;  // empty: the system's temporary folder
};

struct CaptureStatus {
    bool running = false;
    std::string dir;            // the private folder (segments, live playlist)
    std::string playlist;       // the live playlist's path
    int64_t epoch_ms = 0;       // wall-clock milliseconds of capture time 0
    double captured_until = 0;  // capture-clock seconds on disk
    double buffered = 0;        // seconds in the replay window
    size_t segments = 0;
    double window_seconds = 0;
    bool recording = false;
    std::string recording_path;
    int64_t frames = 0;         // frames encoded (FFmpeg's progress)
    int64_t dropped = 0;        // frames FFmpeg dropped
    double fps = 0;
    double sample_fps = 0;
    int64_t sampled = 0;        // frames the frame branch delivered
    int64_t sample_dropped = 0; // of those, frames the live detection was too busy to take
    bool detecting = false;     // a live detection is attached
    pid_t pid = 0;
    std::string source;         // where the frames come from ("X11 display :0", ...)
    std::string error;          // why the capture ended, when it did by itself
};
void to_json(nlohmann::json& j, const CaptureStatus& s);

// A replay clip joined from the window: an MP4 file in the capture's folder that the
// caller takes over (reads, then deletes). Never a file the user keeps: one written from
// its bytes later goes through the export's publishing step, not through this class.
struct ClipFile {
    std::string path;
    double start = 0;  // capture clock
    double end = 0;
    double duration = 0;  // seconds, from the joined segments
};

// A sampled frame of the capture: RGB24, rows top to bottom, no padding.
struct LiveFrame {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint32_t index = 0;  // 0, 1, 2 … in the frame branch
    double time = 0;     // capture clock: index / sample_fps
};

// Takes the capture's sampled frames (the live detection). Both calls come from the
// capture's threads and must not block.
class FrameConsumer {
public:
    virtual ~FrameConsumer() = default;
    // A new frame; false when it was dropped (the consumer is busy).
    virtual bool offer(LiveFrame&& frame) = 0;
    // No frame follows: the capture stopped (`stopped`) or ended by itself (`message`).
    virtual void source_ended(bool stopped, const std::string& message) = 0;
};

class ScreenCapture {
public:
    // `notify` receives "capture-ended" ({message}) when FFmpeg stops by itself and
    // "capture-recording-failed" ({message, path}) when the recording cannot be written.
    // It is called from the reader thread, without the lock.
    using Notify = std::function<void(const std::string& event, const nlohmann::json& payload)>;
    explicit ScreenCapture(Notify notify = {});
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Opens `source` (none: the X11 display of the options, or $DISPLAY), starts FFmpeg on
    // it and waits until the first segment is on disk (or FFmpeg failed). Fails with a
    // message the user can act on: no display, the source refused (a portal's dialog
    // cancelled), FFmpeg missing or failing. Starting while running answers the running
    // status (and leaves `source` unopened). The capture owns the source until it stops.
    Result<CaptureStatus> start(const CaptureOptions& options, std::unique_ptr<FrameSource> source = nullptr);

    // Ends FFmpeg (quit command, then a kill after two seconds), the frame source, a
    // running recording and the reader threads, and deletes the folder. Safe when not
    // running.
    void stop();

    // The replay window's length; older segments are deleted at the next segment.
    void set_window(double seconds);

    CaptureStatus status();

    // Hands the sampled frames to `consumer` from the next frame on (nothing: to nobody),
    // and answers the one it replaces, which gets no `source_ended`. Fails with "The
    // screen capture is not running" (the consumer is then not kept) or, for a capture
    // without a frame branch, "The screen capture samples no frames".
    Result<std::shared_ptr<FrameConsumer>> attach(std::shared_ptr<FrameConsumer> consumer);

    // The last `seconds` of the window as a clip (n − 1 … n seconds, starting on a key
    // frame). Fails with "no replay buffer" when not capturing, "nothing captured yet".
    Result<ClipFile> clip_last(double seconds);

    // [from, to) on the capture clock, widened to whole segments; waits up to `wait`
    // seconds for `to` to be captured. Fails when none of it is in the window any more.
    Result<ClipFile> clip_range(double from, double to, double wait);

    // Deletes a clip file this capture made (and nothing else): the page has read it.
    Result<void> release_clip(const std::string& path);

    // Appends every segment from the next one on to `path` (created or truncated; the
    // user picked it in the save dialog). Written in place, not staged and published at
    // the end, so that it stays playable up to a crash or a full disk. A
    // segment that cannot be read or written stops the recording with
    // "capture-recording-failed"; what was appended before stays.
    Result<void> start_recording(const std::string& path);
    // Answers the recording's path; fails with "not recording". Does not wait for a
    // segment being appended: that write finishes (and the file is closed) on the reader
    // thread.
    Result<std::string> stop_recording();

private:
    // The file a recording appends to; shared with the reader thread while it writes.
    struct Recording {
        platform::UniqueFd fd;
        std::string path;
    };
    // What a clip needs, taken under the lock in one go.
    struct ClipJob {
        Selection selection;
        std::filesystem::path dir, out;
        std::string ffmpeg_exe;
        PinSet::Pin pin;
    };

    void stop_locked();  // stop() with `lifecycle_` held
    void read_segments(int fd, std::shared_ptr<platform::process::ChildProcess> child,
                       std::shared_ptr<FrameSource> source, std::filesystem::path dir);
    void read_errors(int fd);
    void read_frames(int fd, int wake_fd);
    std::shared_ptr<FrameConsumer> take_consumer_locked();
    void on_segment(const std::filesystem::path& dir, Segment segment);
    ClipJob clip_job_locked(Selection selection);
    Result<ClipFile> finish_clip(const ClipJob& job);

    Notify notify_;
    // Held for the whole of start() and stop(), so two starts (a double click) or a start
    // and a stop never interleave. Taken before `m_`, never by the reader threads.
    std::mutex lifecycle_;
    std::mutex m_;
    std::condition_variable cv_;  // a new segment, or the capture ended
    bool running_ = false;
    bool stopping_ = false;
    CaptureOptions options_;
    std::filesystem::path dir_;
    std::shared_ptr<platform::process::ChildProcess> child_;
    std::shared_ptr<FrameSource> source_;  // the reader thread asks it why the frames stopped
    platform::UniqueFd stdin_;
    std::thread out_thread_, err_thread_, frame_thread_;
    platform::UniqueFd frames_wake_;  // written to end the frame reader
    platform::UniqueFd frames_wake_read_;  // its other end, polled by the frame reader; closed after it ended
    uint32_t frame_width_ = 0, frame_height_ = 0;  // the frame branch's, from FFmpeg's report
    int64_t sampled_ = 0, sample_dropped_ = 0;
    std::shared_ptr<FrameConsumer> consumer_;
    SegmentRing ring_;
    uint64_t playlists_ = 0;  // live playlists written for this capture (start() waits for one)
    PinSet pins_;             // segments clips being joined still need; reset by each start and stop
    int64_t epoch_ms_ = 0;
    int64_t frames_ = 0, dropped_ = 0;
    std::deque<std::string> last_errors_;
    std::string error_;
    std::shared_ptr<Recording> recording_;
    uint64_t clip_counter_ = 0;
};

}  // namespace zelvane::app::capture
