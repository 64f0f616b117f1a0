// The local server's on-the-fly HLS transcoder: a local file the page cannot play is
// offered as a video-on-demand HLS stream. The playlist divides the file into segments of
// `segment_duration` seconds; the segments are consecutive pieces of the MPEG-TS output of
// one running FFmpeg (H.264, x264 "ultrafast"). Playing straight through reuses the
// running FFmpeg; any other segment restarts it at that segment's time.
//
// Players: every playlist request gets a player of its own, with its own FFmpeg run, and
// its number goes into the playlist's segment URLs ("&client=<k>"). So two players of one
// file never take pieces of each other's stream, and one player's seek never restarts
// another's FFmpeg. At most `max_clients` players are kept; a new one replaces the one
// unused longest (never one that is serving a request), and a player unused for
// `idle_limit` is ended at the next request. A segment request for a player that was
// ended starts it again at that segment.
//
// Inputs: only an absolute path to an existing regular file is transcoded, and FFmpeg gets
// it as "file:<path>" with "file" as its only allowed protocol, so no name is read as a
// network address or another protocol (also not from inside a playlist or list file).
//
// Time limits: FFmpeg must report an input's metadata within `metadata_time_limit`, and
// while a segment is read it must report something at least every `stall_time_limit`;
// otherwise its run is killed and the request fails. A request whose client has closed
// its connection kills its run too (nobody waits for that work).
//
// Threads and locks: any number of request threads call handle_m3u8 and handle_segment
// at once. `clients_mutex_` guards the table of players and is held only to look up,
// add or remove one. Each player has a mutex of its own, held for the whole of one of its
// requests (including the wait for FFmpeg), so one player's requests are served one after
// another, while other players and other files are never held up. The two locks are
// never held together. A request's FFmpeg wait is watched by a short-lived thread that
// kills the run on a time limit or a vanished client. Destroying the transcoder kills
// every FFmpeg; no request may still be running then.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/server/http.hpp"
#include "core/error.hpp"

namespace zelvane::app {

// True when two paths name the same file text component by component (repeated
// separators and "." components do not matter; an absolute path never equals a relative one).
bool same_file_path(std::string_view a, std::string_view b);

// The transcoder's settings (see the top of this file).
struct TranscoderOptions {
    double segment_duration = 10;
    std::string ffmpeg_exe;  // the executable to run; get_ffmpeg_exe() when empty
    std::chrono::milliseconds metadata_time_limit{10'000};
    std::chrono::milliseconds stall_time_limit{10'000};
    size_t max_clients = 4;
    std::chrono::seconds idle_limit{300};
};

class Transcoder {
public:
    using Options = TranscoderOptions;

    // `port` and `access_token` are written into every segment URL.
    Transcoder(uint16_t port, std::string access_token, Options options = {});
    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    // The playlist of the file at `path` (GET /m3u8/<path>), for a new player.
    http::Response handle_m3u8(const http::Request& request, const std::string& path);

    // Segment "n" (a query parameter) of the file at `path` for the player "client"
    // (GET /transcode/<path>?n=...&access_token=...&client=...).
    http::Response handle_segment(const http::Request& request, const std::string& path);

    // The port written into segment URLs (the server sets it once its socket is bound).
    void set_port(uint16_t port);

    // The number of players kept (each with its FFmpeg run, running or finished).
    size_t client_count() const;

private:
    struct Run;
    struct Client;
    using Clock = std::chrono::steady_clock;

    // Starts FFmpeg reading `path` from `start` seconds (printing the start lines);
    // `previous`, the run it replaces, is killed first.
    Result<std::unique_ptr<Run>> start_ffmpeg(std::unique_ptr<Run> previous, const std::string& path, double start);

    // Makes room for one more player and adds `client` (busy); false when every kept
    // player is serving a request.
    bool admit(const std::shared_ptr<Client>& client);
    // The kept player `id`, made busy; a player that was ended is made anew. Empty for a
    // number never handed out or when no room can be made.
    std::shared_ptr<Client> acquire(uint64_t id);
    void release(const std::shared_ptr<Client>& client);
    void drop(const std::shared_ptr<Client>& client);

    std::string segment_url(const std::string& path, uint64_t index, uint64_t client) const;

    Options options_;
    std::string access_token_;

    mutable std::mutex clients_mutex_;
    // Guarded by clients_mutex_:
    uint16_t port_;
    uint64_t last_client_id_ = 0;
    std::map<uint64_t, std::shared_ptr<Client>> clients_;
};

}  // namespace zelvane::app
