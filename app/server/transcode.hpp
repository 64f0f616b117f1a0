// The local server's on-the-fly HLS transcoder: a local file the page cannot play is
// offered as a video-on-demand HLS stream. The playlist divides the file into segments of
// `segment_duration` seconds; each segment is made by an FFmpeg run of its own that reads
// exactly that span of the input ("-ss" start, "-t" length, timestamps kept as in the
// input) and re-encodes it to H.264 (x264 "ultrafast") in MPEG-TS. So a segment holds its
// time span and nothing else, however fast or slow the encoding, and segments fetched in
// any order fit together. The playlist's own FFmpeg run (which reports the input's
// metadata) is kept for segment 0.
//
// Memory: a segment is sent while FFmpeg writes it (a chunked answer), with no more than
// the FFmpeg runner's bounded queue between FFmpeg and the client; the playlist is written
// while it is sent. Its length follows the input's duration, and a duration that the
// file's size makes implausible (fewer than `kMinBytesPerSecond` bytes per claimed
// second) is replaced by the time of the file's last packet, which FFmpeg reads without
// decoding (within `measure_time_limit`; past it, by the larger of the time
// read so far and the largest plausible duration).
//
// Answers: a segment is 200 only once FFmpeg has written its first bytes. A segment past
// the input's end (FFmpeg writes nothing) is 404; FFmpeg that fails before writing is an
// error page (500); FFmpeg that fails or stalls after the answer began cuts the answer
// (the chunked body has no last chunk), so no client takes a short segment for a whole one.
//
// Players: every playlist request gets a player of its own, and its number goes into the
// playlist's segment URLs ("&client=<k>"). A player makes at most two segments at a time:
// a new segment request of the player ends the ones it is still sending (a seek), except
// the segment just before the requested one (a player reading ahead, as FFmpeg's HLS
// reader does, asks for the next segment while it still reads the current one). At most
// `max_clients` players are kept; a new one replaces the one unused longest (never one
// that is serving a request), and a player unused for `idle_limit` is ended at the next
// request. A segment request for a player that was ended makes it anew.
//
// Inputs: a path goes to FFmpeg by the application's one rule (ffmpeg_input in
// app/ffmpeg.hpp, local files only): an absolute path that is no directory, device, socket
// or FIFO, read as "file:<path>" with "file" as FFmpeg's only allowed protocol, so no name
// is read as a network address or another protocol (also not from inside a playlist or
// list file). A refused path is answered 500 with the reason; a missing file is reported
// by FFmpeg (500 with its error text).
//
// URLs: a playlist is "/m3u8/<path>"; its segment URLs are "/transcode/<path>.ts" with
// the query "n=<i>&access_token=<token>&client=<k>" (players built on FFmpeg take a
// segment only when its URL ends in an extension that fits MPEG-TS). A segment request
// without a client id, or with one that is not a number, is answered 400 with the reason.
//
// Time limits: FFmpeg must report an input's metadata within `metadata_time_limit`, and
// while a segment is made it must report something at least every `stall_time_limit`;
// otherwise its run is killed and the request fails. A request whose client has closed
// its connection kills its run too (nobody waits for that work).
//
// Threads and locks: any number of request threads call handle_m3u8 and handle_segment
// at once; a segment's body is read from FFmpeg on its connection's thread after the
// handler has returned. `clients_mutex_` guards the table of players and is held only to
// look up, add or remove one. Each player has a mutex of its own, held only to hand over
// its runs; no lock is held while FFmpeg is waited for. The two locks are never held
// together. The metadata wait is watched by a short-lived thread that kills the run on a
// time limit or a vanished client. Destroying the transcoder kills every FFmpeg; no
// request (nor an answer being sent) may still be running then.
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/server/http.hpp"
#include "core/error.hpp"

namespace zelvane::app {

struct FfmpegInput;

// True when two paths name the same file text component by component (repeated
// separators and "." components do not matter; an absolute path never equals a relative one).
bool same_file_path(std::string_view a, std::string_view b);

// The transcoder's settings (see the top of this file).
struct TranscoderOptions {
    double segment_duration = 10;
    std::string ffmpeg_exe;  // the executable to run; get_ffmpeg_exe() when empty
    std::chrono::milliseconds metadata_time_limit{10'000};
    std::chrono::milliseconds stall_time_limit{10'000};
    // How long reading an input's packets (to check an implausible duration) may take.
    std::chrono::milliseconds measure_time_limit{30'000};
    size_t max_clients = 4;
    std::chrono::seconds idle_limit{300};
};

class Transcoder {
public:
    using Options = TranscoderOptions;

    // A duration claiming fewer bytes of file per second than this is checked against the
    // file's packets: no real video is that small.
    static constexpr double kMinBytesPerSecond = 1000;

    // `port` and `access_token` are written into every segment URL.
    Transcoder(uint16_t port, std::string access_token, Options options = {});
    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    // The playlist of the file at `path` (GET /m3u8/<path>), for a new player.
    http::Response handle_m3u8(const http::Request& request, const std::string& path);

    // Segment "n" (a query parameter) of a file for the player "client"
    // (GET /transcode/<path>.ts?n=...&access_token=...&client=...). `segment_path` is the
    // route's path: the file's path and ".ts" (404 without that ending).
    http::Response handle_segment(const http::Request& request, const std::string& segment_path);

    // The port written into segment URLs (the server sets it once its socket is bound).
    void set_port(uint16_t port);

    // The number of players kept (each with its FFmpeg run, running or finished).
    size_t client_count() const;

private:
    struct Run;
    struct Client;
    struct Segment;
    using Clock = std::chrono::steady_clock;

    // Starts FFmpeg making segment `index` of `path`, read as `input` (printing the start lines).
    Result<std::unique_ptr<Run>> start_ffmpeg(const std::string& path, const FfmpegInput& input, uint64_t index);

    // The time of the last packet of `input`'s video and audio, read without decoding;
    // a text when FFmpeg fails or takes longer than `measure_time_limit`. `reached` is
    // the latest packet time read in either case (0 when none).
    std::expected<double, std::string> last_packet_time(const http::Request& request, const FfmpegInput& input,
                                                        double& reached);

    // Makes room for one more player and adds `client` (busy); false when every kept
    // player is serving a request.
    bool admit(const std::shared_ptr<Client>& client);
    // The kept player `id`, made busy; a player that was ended is made anew. Empty for a
    // number never handed out or when no room can be made.
    std::shared_ptr<Client> acquire(uint64_t id);
    void release(const std::shared_ptr<Client>& client);
    void drop(const std::shared_ptr<Client>& client);

    // A segment URL is the first text, the segment's index, then the second text.
    std::pair<std::string, std::string> segment_url_parts(const std::string& path, uint64_t client) const;

    Options options_;
    std::string access_token_;

    mutable std::mutex clients_mutex_;
    // Guarded by clients_mutex_:
    uint16_t port_;
    uint64_t last_client_id_ = 0;
    std::map<uint64_t, std::shared_ptr<Client>> clients_;
};

}  // namespace zelvane::app
