#include "app/server/transcode.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/ffmpeg.hpp"
#include "app/server/media_url.hpp"
#include "core/numfmt.hpp"
#include "platform/ffmpeg/runner.hpp"

namespace zelvane::app {

namespace {

using Clock = std::chrono::steady_clock;

// A path's components without empty ones (repeated or trailing separators) and without
// "." after the first; whether it is absolute counts as its first component.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) out.emplace_back("/");
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// An unsigned 64-bit integer in decimal; empty for anything else.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// A segment index: an unsigned 64-bit integer; anything else counts as 0.
uint64_t parse_index(std::string_view text) { return parse_unsigned(text).value_or(0); }

// The ending of every segment URL's path. FFmpeg-based players take a segment only when
// its URL's extension fits the content they find in it (MPEG-TS here).
constexpr std::string_view kSegmentSuffix = ".ts";

http::Response media(std::string type, std::string body) {
    http::Response r;
    r.status = 200;
    r.headers = {{"Content-Type", std::move(type)}, {"Access-Control-Allow-Origin", "*"}};
    r.body = std::move(body);
    return r;
}

http::Response plain(int status, std::string text) {
    http::Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = std::move(text);
    return r;
}

std::string seconds_text(std::chrono::milliseconds d) { return format_number(static_cast<double>(d.count()) / 1000); }

// How FFmpeg reads `path`: the application's one rule for inputs, with local regular
// files only. A refused path is answered 500 with the reason and never reaches FFmpeg.
std::expected<FfmpegInput, http::Response> transcoder_input(const std::string& path) {
    auto input = ffmpeg_input(path, InputKinds{});
    if (input) return std::move(*input);
    http::print_line("[transcode] refused input " + quote_debug(path) + ": " + input.error().message());
    return std::unexpected(plain(500, input.error().message()));
}

// Watches one wait for FFmpeg from a thread of its own and kills the FFmpeg when nobody
// waits for it any more (the client has closed its connection) or when FFmpeg has
// taken longer than `quiet` since the watch began.
class Watch {
public:
    enum class Verdict { Served, ClientGone, Silent };

    Watch(ffmpeg::Child& child, const http::Request& request, std::chrono::milliseconds quiet)
        : child_(child), client_gone_(request.client_gone), quiet_(quiet), started_(now_ticks()) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "transcode-watch");
            watch();
        });
    }
    ~Watch() { finish(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Ends the watch; says whether (and why) it killed the FFmpeg.
    Verdict finish() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return verdict_;
    }

private:
    static int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

    void watch() {
        std::unique_lock lock(m_);
        while (!done_) {
            cv_.wait_for(lock, std::chrono::milliseconds(50));
            if (done_) break;
            Verdict v = Verdict::Served;
            if (client_gone_ && client_gone_()) {
                v = Verdict::ClientGone;
            } else if (Clock::now() - Clock::time_point(Clock::duration(started_.load())) > quiet_) {
                v = Verdict::Silent;
            }
            if (v != Verdict::Served) {
                verdict_ = v;
                (void)child_.kill();
                break;
            }
        }
    }

    ffmpeg::Child& child_;
    std::function<bool()> client_gone_;
    const std::chrono::milliseconds quiet_;
    std::atomic<int64_t> started_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;                  // guarded by m_
    Verdict verdict_ = Verdict::Served;  // written by the watch thread, read after join
    std::thread thread_;
};

}  // namespace

bool same_file_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

// One FFmpeg run: the input it reads, the segment it makes, the child (killed from other
// threads) and its event stream (read by one thread at a time).
struct Transcoder::Run {
    std::string input;
    uint64_t index = 0;
    ffmpeg::Child child;
    ffmpeg::EventStream events;
};

// One player: the run started ahead for one of its segments, the duration its playlist
// gave, and the segment it is sending.
struct Transcoder::Client {
    explicit Client(uint64_t k) : id(k) {}
    const uint64_t id;
    std::mutex m;                    // guards the four fields below
    std::unique_ptr<Run> pending;    // the playlist's run, kept for segment 0
    std::optional<double> duration;  // seconds; empty for a player made anew
    std::weak_ptr<Segment> active;   // the segment asked for last
    std::weak_ptr<Segment> before;   // the one before it, while a reading-ahead player still reads it
    int busy = 0;                 // requests (and answers being sent) of this player; guarded by clients_mutex_
    Clock::time_point last_used;  // guarded by clients_mutex_
};

// One segment on its way from its FFmpeg run to the client. Made by the request's handler
// and then owned by its answer, which reads it on the connection's thread; `replace` may
// come from another request thread. Its end releases the player (and kills FFmpeg if it
// still runs).
struct Transcoder::Segment {
    Segment(Transcoder& t, std::shared_ptr<Client> c, uint64_t index, std::function<bool()> gone)
        : owner(t), client(std::move(c)), n(index), client_gone(std::move(gone)) {}
    ~Segment() {
        run.reset();
        owner.release(client);
    }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // Ends the run for a later request of the same player.
    void replace() {
        replaced = true;
        std::lock_guard lock(run_mutex);
        if (run) (void)run->child.kill();
    }

    // Reads FFmpeg's events up to its next piece of output, appended to `out`, or to the
    // end of a run that succeeded (`out` unchanged). A failure says why; FFmpeg is then
    // stopped.
    std::expected<void, std::string> pull(std::string& out, std::chrono::milliseconds stall_limit) {
        auto heard = Clock::now();
        for (;;) {
            bool timed_out = false;
            auto event = run->events.next(std::chrono::milliseconds(100), timed_out);
            if (timed_out) {
                if (client_gone && client_gone()) return stop("the client has gone; FFmpeg stopped");
                if (Clock::now() - heard > stall_limit)
                    return stop("FFmpeg reported nothing for " + seconds_text(stall_limit) + " s; stopped");
                continue;
            }
            if (!event) {
                if (replaced) return std::unexpected("a later request of its player came");
                const auto status = run->events.exit_status();
                if (status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
                    return std::unexpected(WIFSIGNALED(*status)
                                               ? "FFmpeg was ended by signal " + std::to_string(WTERMSIG(*status))
                                               : "FFmpeg ended with status " + std::to_string(WEXITSTATUS(*status)));
                return {};
            }
            heard = Clock::now();
            bool got = false, unreadable_time = false;
            std::visit(
                [&]<class E>(E& e) {
                    if constexpr (std::is_same_v<E, ffmpeg::LogLine>) {
                        if (e.level == ffmpeg::LogLevel::Error || e.level == ffmpeg::LogLevel::Fatal)
                            http::print_error_line("[ffmpeg] " + quote_debug(e.text));
                        else
                            http::print_line(ffmpeg::debug_string(*event));
                    } else if constexpr (std::is_same_v<E, ffmpeg::ErrorEvent>) {
                        http::print_error_line("[ffmpeg] " + quote_debug(e.text));
                    } else if constexpr (std::is_same_v<E, ffmpeg::Progress>) {
                        unreadable_time = std::isnan(e.time);
                        http::print_line("[ffmpeg] " + e.raw);
                    } else if constexpr (std::is_same_v<E, ffmpeg::OutputChunk>) {
                        out.append(reinterpret_cast<const char*>(e.data.data()), e.data.size());
                        got = !e.data.empty();
                    } else if constexpr (!std::is_same_v<E, ffmpeg::Done>) {
                        http::print_line(ffmpeg::debug_string(*event));
                    }
                },
                *event);
            if (unreadable_time) return stop("a progress time that cannot be read");
            if (got) return {};
        }
    }

    std::unexpected<std::string> stop(std::string why) {
        (void)run->child.kill();
        return std::unexpected(std::move(why));
    }

    Transcoder& owner;
    const std::shared_ptr<Client> client;
    const uint64_t n;
    const std::function<bool()> client_gone;
    std::mutex run_mutex;      // guards setting `run` against replace()
    std::unique_ptr<Run> run;  // set once by the handler, then read by one thread at a time
    std::atomic<bool> replaced{false};
    uint64_t sent = 0;  // bytes handed to the connection
};

Transcoder::Transcoder(uint16_t port, std::string access_token, Options options)
    : options_(std::move(options)), access_token_(std::move(access_token)), port_(port) {}

Transcoder::~Transcoder() = default;

void Transcoder::set_port(uint16_t port) {
    std::lock_guard lock(clients_mutex_);
    port_ = port;
}

size_t Transcoder::client_count() const {
    std::lock_guard lock(clients_mutex_);
    return clients_.size();
}

Result<std::unique_ptr<Transcoder::Run>> Transcoder::start_ffmpeg(const std::string& path, const FfmpegInput& input,
                                                                   uint64_t index) {
    http::print_line("[ffmpeg] starting...");
    const double start = static_cast<double>(index) * options_.segment_duration;
    ffmpeg::Command command(options_.ffmpeg_exe.empty() ? get_ffmpeg_exe() : options_.ffmpeg_exe);
    // "-ss" before the input and "-t" limit the input read to the segment's span (decoded
    // from the key frame before it, kept from its start exactly); "-copyts" keeps the
    // input's timestamps, so the segments of one input fit together whichever run made them.
    // Each segment is a transport stream of its own: its first packets say so, so that a
    // player joining segments does not take the restarted packet counters for a loss.
    command.hide_banner().args(
        {"-copyts", "-ss", format_number(start), "-t", format_number(options_.segment_duration)});
    for (const auto& option : input.options) command.arg(option);
    command.args({"-i", input.argument, "-c:v", "libx264", "-preset", "ultrafast", "-mpegts_flags",
                  "+initial_discontinuity", "-f", "mpegts", "-"});
    std::string line = "Command: " + command.exe();
    for (const auto& a : command.arguments()) line += " " + a;
    http::print_line(line);

    auto child = command.spawn();
    if (!child) return fail(Error::from_error_code(child.error()));
    auto events = child->events();
    if (!events) return fail(std::move(events.error()));
    auto run = std::unique_ptr<Run>(new Run{path, index, std::move(*child), std::move(*events)});
    http::print_line("[ffmpeg] started.");
    return run;
}

std::expected<double, std::string> Transcoder::last_packet_time(const http::Request& request,
                                                                const FfmpegInput& input, double& reached) {
    ffmpeg::Command command(options_.ffmpeg_exe.empty() ? get_ffmpeg_exe() : options_.ffmpeg_exe);
    command.hide_banner();
    for (const auto& option : input.options) command.arg(option);
    command.args({"-i", input.argument, "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f", "null", "-"});
    auto child = command.spawn();
    if (!child) return std::unexpected(child.error().message());
    auto events = child->events();
    if (!events) return std::unexpected(events.error());
    double last = -1;
    Watch::Verdict verdict;
    {
        Watch watch(*child, request, options_.measure_time_limit);
        while (auto event = events->next())
            if (auto* p = std::get_if<ffmpeg::Progress>(&*event); p && std::isfinite(p->time)) last = std::max(last, p->time);
        verdict = watch.finish();
    }
    reached = std::max(0.0, last);
    if (verdict == Watch::Verdict::Silent)
        return std::unexpected("not done within " + seconds_text(options_.measure_time_limit) + " s");
    if (verdict == Watch::Verdict::ClientGone) return std::unexpected("the client has gone");
    const auto status = events->exit_status();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::unexpected("FFmpeg failed");
    if (last < 0) return std::unexpected("no packet time reported");
    return last;
}

bool Transcoder::admit(const std::shared_ptr<Client>& client) {
    std::vector<std::shared_ptr<Client>> ended;  // their FFmpeg is killed after the lock
    {
        std::lock_guard lock(clients_mutex_);
        const auto now = Clock::now();
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->second->busy == 0 && now - it->second->last_used > options_.idle_limit) {
                ended.push_back(std::move(it->second));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
        while (clients_.size() >= std::max<size_t>(options_.max_clients, 1)) {
            auto oldest = clients_.end();
            for (auto it = clients_.begin(); it != clients_.end(); ++it)
                if (it->second->busy == 0 && (oldest == clients_.end() || it->second->last_used < oldest->second->last_used))
                    oldest = it;
            if (oldest == clients_.end()) return false;
            ended.push_back(std::move(oldest->second));
            clients_.erase(oldest);
        }
        client->busy = 1;
        client->last_used = now;
        clients_[client->id] = client;
    }
    for (auto& c : ended) http::print_line("[transcode] ending player " + std::to_string(c->id));
    return true;
}

std::shared_ptr<Transcoder::Client> Transcoder::acquire(uint64_t id) {
    {
        std::lock_guard lock(clients_mutex_);
        if (id == 0 || id > last_client_id_) return nullptr;
        if (auto it = clients_.find(id); it != clients_.end()) {
            ++it->second->busy;
            it->second->last_used = Clock::now();
            return it->second;
        }
    }
    // A player that was ended comes back with a new run.
    auto client = std::make_shared<Client>(id);
    if (!admit(client)) return nullptr;
    return client;
}

void Transcoder::release(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(clients_mutex_);
    --client->busy;
    client->last_used = Clock::now();
}

void Transcoder::drop(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(clients_mutex_);
    if (auto it = clients_.find(client->id); it != clients_.end() && it->second == client) clients_.erase(it);
}

std::pair<std::string, std::string> Transcoder::segment_url_parts(const std::string& path, uint64_t client) const {
    uint16_t port;
    {
        std::lock_guard lock(clients_mutex_);
        port = port_;
    }
    return {media_url(port, "transcode", path) + std::string(kSegmentSuffix) + "?n=",
            "&access_token=" + access_token_ + "&client=" + std::to_string(client) + "\n"};
}

namespace {

size_t decimal_digits(uint64_t v) {
    size_t d = 1;
    for (; v >= 10; v /= 10) ++d;
    return d;
}

// A playlist of `count` whole segments and perhaps a shorter last one, written piece by
// piece while it is sent; its length is known beforehand.
struct PlaylistWriter {
    std::string head;   // up to the first segment
    std::string entry;  // "#EXTINF:<whole>," and a line break, then the URL up to the index
    std::string last;   // the same for the shorter last segment; empty when there is none
    std::string url_end;
    uint64_t count = 0;
    static constexpr std::string_view kTail = "#EXT-X-ENDLIST\n";

    uint64_t length() const {
        uint64_t total = head.size() + kTail.size() + count * (entry.size() + url_end.size());
        // The digits of the indexes 0 ... count - 1.
        for (uint64_t low = 0, high = 10, d = 1; low < count; low = high, high *= 10, ++d)
            total += d * (std::min(high, count) - low);
        if (!last.empty()) total += last.size() + decimal_digits(count) + url_end.size();
        return total;
    }

    // Appends the next piece of about 64 KiB; an empty piece at the end.
    void next(std::string& out) {
        constexpr size_t kPiece = size_t{64} << 10;
        if (stage == 0) {
            out += head;
            stage = 1;
        }
        for (; stage == 1 && out.size() < kPiece; ++i) {
            if (i == count) {
                stage = 2;
                break;
            }
            out += entry;
            out += std::to_string(i);
            out += url_end;
        }
        if (stage == 2 && out.size() < kPiece) {
            if (!last.empty()) out += last + std::to_string(count) + url_end;
            out += kTail;
            stage = 3;
        }
    }

    int stage = 0;  // 0 head, 1 whole segments, 2 the last one and the end, 3 done
    uint64_t i = 0;
};

}  // namespace

http::Response Transcoder::handle_m3u8(const http::Request& request, const std::string& path) {
    http::print_line("[transcode] m3u8 request, " + quote_debug(path));
    auto input = transcoder_input(path);
    if (!input) return std::move(input.error());

    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(clients_mutex_);
        client = std::make_shared<Client>(++last_client_id_);
    }
    if (!admit(client)) {
        http::print_line("[transcode] no room for another player");
        return plain(503, "Too many players");
    }
    // Until the playlist is answered this player is unknown to anyone else; a failed one
    // is not kept.
    struct Done {
        Transcoder& t;
        const std::shared_ptr<Client>& c;
        bool keep = false;
        ~Done() {
            if (!keep) t.drop(c);
            t.release(c);
        }
    } done{*this, client};

    // The run that reports the metadata goes on to make segment 0.
    auto started = start_ffmpeg(path, *input, 0);
    if (!started) {
        http::print_line("[ffmpeg] could not start: " + started.error().message());
        return http::error_page();
    }
    std::unique_ptr<Run> run = std::move(*started);

    std::expected<ffmpeg::Metadata, std::string> metadata;
    Watch::Verdict verdict;
    {
        Watch watch(run->child, request, options_.metadata_time_limit);
        metadata = run->events.collect_metadata();
        verdict = watch.finish();
    }
    if (verdict == Watch::Verdict::Silent)
        metadata = std::unexpected("FFmpeg reported no metadata within " + seconds_text(options_.metadata_time_limit) +
                                   " s");
    else if (verdict == Watch::Verdict::ClientGone)
        metadata = std::unexpected(std::string("The client has gone"));
    if (!metadata) {
        http::print_line("[ffmpeg] error collecting metadata: " + metadata.error());
        return plain(500, metadata.error());
    }
    // A live input has no duration, and without one there is no playlist to write.
    if (metadata->input_durations.empty() || !metadata->input_durations.front()) return http::error_page();
    double duration = *metadata->input_durations.front();
    if (!std::isfinite(duration) || duration < 0) return http::error_page();

    // The playlist's length follows the duration, so a duration the file's size cannot
    // hold is checked against the file's packets.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && duration * kMinBytesPerSecond > static_cast<double>(st.st_size)) {
        const double plausible = static_cast<double>(st.st_size) / kMinBytesPerSecond;
        http::print_line("[transcode] " + std::to_string(st.st_size) + " bytes cannot hold the claimed " +
                         format_number(duration) + " s; reading the packets");
        double reached = 0;
        auto last = last_packet_time(request, *input, reached);
        if (last) {
            duration = std::min(duration, *last);
        } else {
            // The input holds at least what was read, and the size makes more implausible.
            duration = std::min(duration, std::max(plausible, reached));
            http::print_line("[transcode] reading the packets failed (" + last.error() + "); taking " +
                             format_number(duration) + " s");
        }
        http::print_line("[transcode] duration " + format_number(duration) + " s");
    }

    const double segment = options_.segment_duration;
    const double whole = std::floor(duration / segment);
    const auto count = static_cast<uint32_t>(std::clamp(whole, 0.0, double{std::numeric_limits<uint32_t>::max()}));
    const double rest = std::fmod(duration, segment);

    auto writer = std::make_shared<PlaylistWriter>();
    auto [url_start, url_end] = segment_url_parts(path, client->id);
    const std::string seg = format_number(segment);
    writer->head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:" + seg + "\n";
    writer->entry = "#EXTINF:" + seg + ",\n" + url_start;
    if (rest > 0) writer->last = "#EXTINF:" + format_number(rest) + ",\n" + url_start;
    writer->url_end = std::move(url_end);
    writer->count = count;
    {
        std::lock_guard lock(client->m);
        client->pending = std::move(run);
        client->duration = duration;
    }
    done.keep = true;

    http::Response r = media("application/vnd.apple.mpegurl", {});
    r.body_length = writer->length();
    r.body_source = [writer](std::string& piece) {
        writer->next(piece);
        return true;
    };
    return r;
}

http::Response Transcoder::handle_segment(const http::Request& request, const std::string& segment_path) {
    if (!segment_path.ends_with(kSegmentSuffix)) {
        http::print_line("[transcode] not a segment URL: " + quote_debug(segment_path));
        return plain(404, "No such segment");
    }
    const std::string path = segment_path.substr(0, segment_path.size() - kSegmentSuffix.size());
    const auto query = http::split_target(request.url).second;
    auto n_text = http::query_value(query, "n");
    if (!n_text) return http::error_page();
    const uint64_t n = parse_index(*n_text);
    http::print_line("[localhost] segment request n = " + std::to_string(n));

    // The player's number comes with every segment URL of its playlist.
    const auto client_text = http::query_value(query, "client");
    const auto id = client_text ? parse_unsigned(*client_text) : std::nullopt;
    if (!id) {
        const std::string why = client_text ? "Segment request with an invalid client id"
                                            : "Segment request without a client id";
        http::print_line("[transcode] " + why);
        return plain(400, why);
    }
    auto client = acquire(*id);
    if (!client) {
        // A number this server never handed out, or no room for a player that was ended.
        http::print_line("[transcode] no player " + std::to_string(*id) + " for this segment request");
        return http::error_page();
    }
    // From here the segment holds the player (its end releases it).
    auto segment = std::make_shared<Segment>(*this, client, n, request.client_gone);

    auto failed = [&](const std::string& why) {
        http::print_line("[transcode] segment n = " + std::to_string(n) + " failed: " + why);
        return http::error_page();
    };
    auto input = transcoder_input(path);
    if (!input) return std::move(input.error());

    std::unique_ptr<Run> run, stale;
    std::shared_ptr<Segment> last, older;  // let go after the lock: a segment's end takes the table's lock
    bool past_end = false;
    {
        std::lock_guard lock(client->m);
        // A player reads ahead (FFmpeg's HLS reader asks for the next segment while it
        // still reads the current one): the segment just before the requested one goes on.
        // Any other is left over from a seek and ends.
        auto still_read = [n](const std::weak_ptr<Segment>& w) -> std::shared_ptr<Segment> {
            auto s = w.lock();
            if (s && s->n + 1 != n) {
                s->replace();
                s.reset();
            }
            return s;
        };
        last = still_read(client->active);
        older = still_read(client->before);
        client->before = last ? last : older;
        client->active = segment;
        if (client->pending && client->pending->index == n && same_file_path(client->pending->input, path))
            run = std::move(client->pending);
        else
            stale = std::move(client->pending);
        past_end = client->duration && static_cast<double>(n) * options_.segment_duration >= *client->duration;
    }
    if (stale) {
        http::print_line("[ffmpeg] stopping...");
        stale.reset();  // the event stream kills and reaps the child and joins its readers
    }
    if (past_end) {
        http::print_line("[transcode] segment n = " + std::to_string(n) + " is past the input's end");
        return plain(404, "No such segment");
    }
    // A request that waited for its connection may have lost its client.
    if (request.client_gone && request.client_gone()) return failed("the client has gone");
    if (!run) {
        auto started = start_ffmpeg(path, *input, n);
        if (!started) return failed("FFmpeg could not start: " + started.error().message());
        run = std::move(*started);
    }
    {
        std::lock_guard lock(segment->run_mutex);
        segment->run = std::move(run);
    }
    if (segment->replaced) return failed("a later request of its player came");

    // The answer begins with FFmpeg's first bytes: before them, any failure is still an
    // orderly answer.
    std::string first;
    if (auto pulled = segment->pull(first, options_.stall_time_limit); !pulled) return failed(pulled.error());
    if (first.empty()) {
        http::print_line("[transcode] segment n = " + std::to_string(n) + " is empty: the input ends before it");
        return plain(404, "No such segment");
    }

    http::Response r = media("video/mp2t", {});
    r.body_length_unknown = true;
    r.body_source = [segment, first = std::move(first), stall = options_.stall_time_limit](std::string& piece) mutable {
        if (!first.empty()) {
            piece.swap(first);
            first.clear();
            segment->sent += piece.size();
            return true;
        }
        auto pulled = segment->pull(piece, stall);
        if (!pulled) {
            http::print_line("[transcode] segment n = " + std::to_string(segment->n) + " failed: " + pulled.error());
            return false;  // the answer is cut short
        }
        if (piece.empty())
            http::print_line("[transcode] returning segment with len " + std::to_string(segment->sent));
        segment->sent += piece.size();
        return true;
    };
    return r;
}

}  // namespace zelvane::app
