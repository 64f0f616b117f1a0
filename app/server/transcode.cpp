#include "app/server/transcode.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <system_error>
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

// An unsigned 64-bit integer; anything else counts as 0.
uint64_t parse_index(std::string_view text) {
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return v;
}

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

// Why `path` may not be transcoded; empty when it is an absolute path to an existing
// regular file. Anything else (a relative name, "file:...", "http://...", "concat:...",
// a directory, a FIFO, a device) never reaches FFmpeg.
std::optional<std::string> refusal(const std::string& path) {
    if (!path.starts_with('/')) return "Not an absolute file path";
    if (path.find('\0') != std::string::npos) return "Not a valid file path";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::error_code(errno, std::system_category()).message();
    if (!S_ISREG(st.st_mode)) return "Not a regular file";
    return std::nullopt;
}

// Watches one wait for FFmpeg from a thread of its own and kills the FFmpeg when nobody
// waits for it any more (the client has closed its connection) or when FFmpeg has
// reported nothing for `quiet` since the watch began or since the last heard().
class Watch {
public:
    enum class Verdict { Served, ClientGone, Silent };

    Watch(ffmpeg::Child& child, const http::Request& request, std::chrono::milliseconds quiet)
        : child_(child), client_gone_(request.client_gone), quiet_(quiet), last_heard_(now_ticks()) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "transcode-watch");
            watch();
        });
    }
    ~Watch() { finish(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // FFmpeg reported something: its quiet period starts again.
    void heard() { last_heard_.store(now_ticks()); }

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
            } else if (Clock::now() - Clock::time_point(Clock::duration(last_heard_.load())) > quiet_) {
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
    std::atomic<int64_t> last_heard_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;                  // guarded by m_
    Verdict verdict_ = Verdict::Served;  // written by the watch thread, read after join
    std::thread thread_;
};

}  // namespace

bool same_file_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

// One FFmpeg run: the input it reads, the child (killed from a watch thread) and its
// event stream (read by the request that holds the player's lock).
struct Transcoder::Run {
    std::string input;
    ffmpeg::Child child;
    ffmpeg::EventStream events;
};

// One player: its FFmpeg run and where that run stands.
struct Transcoder::Client {
    explicit Client(uint64_t k) : id(k) {}
    const uint64_t id;
    std::mutex m;  // held for the whole of one request of this player
    std::unique_ptr<Run> run;     // guarded by m
    double last_segment_end = 0;  // guarded by m
    uint64_t next_segment = 0;    // guarded by m
    int busy = 0;                 // requests using this player; guarded by clients_mutex_
    Clock::time_point last_used;  // guarded by clients_mutex_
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

Result<std::unique_ptr<Transcoder::Run>> Transcoder::start_ffmpeg(std::unique_ptr<Run> previous,
                                                                  const std::string& path, double start) {
    if (previous) {
        http::print_line("[ffmpeg] stopping...");
        (void)previous->events.kill();
        previous.reset();  // the event stream reaps the child and joins its readers
    }
    http::print_line("[ffmpeg] starting...");

    ffmpeg::Command command(options_.ffmpeg_exe.empty() ? get_ffmpeg_exe() : options_.ffmpeg_exe);
    // "file:" and the protocol whitelist: the path is read as a local file and nothing
    // else, and whatever the file refers to (a playlist, a list) is read from files only.
    command.hide_banner().args({"-copyts", "-ss", format_number(start), "-protocol_whitelist", "file", "-i",
                                "file:" + path, "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts", "-"});
    std::string line = "Command: " + command.exe();
    for (const auto& a : command.arguments()) line += " " + a;
    http::print_line(line);

    auto child = command.spawn();
    if (!child) return fail(Error::from_error_code(child.error()));
    auto events = child->events();
    if (!events) return fail(std::move(events.error()));
    auto run = std::unique_ptr<Run>(new Run{path, std::move(*child), std::move(*events)});
    http::print_line("[ffmpeg] started.");
    return run;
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

std::string Transcoder::segment_url(const std::string& path, uint64_t index, uint64_t client) const {
    uint16_t port;
    {
        std::lock_guard lock(clients_mutex_);
        port = port_;
    }
    return media_url(port, "transcode", path) + "?n=" + std::to_string(index) + "&access_token=" + access_token_ +
           "&client=" + std::to_string(client);
}

http::Response Transcoder::handle_m3u8(const http::Request& request, const std::string& path) {
    http::print_line("[transcode] m3u8 request, " + quote_debug(path));
    if (auto why = refusal(path)) {
        http::print_line("[transcode] refused input " + quote_debug(path) + ": " + *why);
        return plain(500, *why);
    }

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
    std::lock_guard player(client->m);

    auto started = start_ffmpeg(nullptr, path, 0);
    if (!started) {
        http::print_line("[ffmpeg] could not start: " + started.error().message());
        return http::error_page();
    }
    client->run = std::move(*started);

    std::expected<ffmpeg::Metadata, std::string> metadata;
    Watch::Verdict verdict;
    {
        Watch watch(client->run->child, request, options_.metadata_time_limit);
        metadata = client->run->events.collect_metadata();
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
    const double duration = *metadata->input_durations.front();
    if (!std::isfinite(duration) || duration < 0) return http::error_page();

    const double segment = options_.segment_duration;
    const double whole = std::floor(duration / segment);
    const auto count = static_cast<uint32_t>(std::clamp(whole, 0.0, double{std::numeric_limits<uint32_t>::max()}));
    const double rest = std::fmod(duration, segment);

    const std::string seg = format_number(segment);
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:" + seg + "\n";
    for (uint64_t i = 0; i < count; ++i)
        playlist += "#EXTINF:" + seg + ",\n" + segment_url(path, i, client->id) + "\n";
    if (rest > 0) playlist += "#EXTINF:" + format_number(rest) + ",\n" + segment_url(path, count, client->id) + "\n";
    playlist += "#EXT-X-ENDLIST\n";
    client->last_segment_end = 0;
    client->next_segment = 0;
    done.keep = true;
    return media("application/vnd.apple.mpegurl", std::move(playlist));
}

http::Response Transcoder::handle_segment(const http::Request& request, const std::string& path) {
    const auto query = http::split_target(request.url).second;
    auto n_text = http::query_value(query, "n");
    if (!n_text) return http::error_page();
    const uint64_t n = parse_index(*n_text);
    http::print_line("[localhost] segment request n = " + std::to_string(n));

    const auto client_text = http::query_value(query, "client");
    const uint64_t id = client_text ? parse_index(*client_text) : 0;
    auto client = acquire(id);
    if (!client) {
        // A number this server never handed out, or no room for a player that was ended.
        http::print_line("[transcode] no player " + std::to_string(id) + " for this segment request");
        return http::error_page();
    }
    struct Release {
        Transcoder& t;
        const std::shared_ptr<Client>& c;
        ~Release() { t.release(c); }
    } release{*this, client};
    std::lock_guard player(client->m);

    auto fail_run = [&](const std::string& why) {
        http::print_line("[transcode] segment n = " + std::to_string(n) + " failed: " + why);
        client->run.reset();  // the next request starts FFmpeg afresh
        client->last_segment_end = 0;
        client->next_segment = 0;
        return http::error_page();
    };
    // A request that waited for an earlier one of its player may have lost its client.
    if (request.client_gone && request.client_gone()) return fail_run("the client has gone");

    if (!client->run || n != client->next_segment || !same_file_path(client->run->input, path)) {
        if (auto why = refusal(path)) {
            http::print_line("[transcode] refused input " + quote_debug(path) + ": " + *why);
            return plain(500, *why);
        }
        auto started = start_ffmpeg(std::move(client->run), path, static_cast<double>(n) * options_.segment_duration);
        client->last_segment_end = 0;
        client->next_segment = n;
        if (!started) {
            http::print_line("[ffmpeg] could not start: " + started.error().message());
            return http::error_page();
        }
        client->run = std::move(*started);
    }
    Run& run = *client->run;

    std::string bytes;
    double t = 0;
    bool unreadable_time = false;
    bool ended = false;
    Watch::Verdict verdict;
    {
        Watch watch(run.child, request, options_.stall_time_limit);
        for (;;) {
            auto event = run.events.next();
            if (!event) {
                ended = true;
                break;
            }
            watch.heard();
            bool complete = false;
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
                        if (std::isnan(e.time)) {
                            unreadable_time = true;
                            return;
                        }
                        t = e.time;
                        http::print_line("[ffmpeg] " + e.raw);
                        complete = t >= client->last_segment_end + options_.segment_duration;
                    } else if constexpr (std::is_same_v<E, ffmpeg::OutputChunk>) {
                        bytes.append(reinterpret_cast<const char*>(e.data.data()), e.data.size());
                    } else {
                        http::print_line(ffmpeg::debug_string(*event));
                    }
                },
                *event);
            if (unreadable_time || complete) break;
        }
        verdict = watch.finish();
    }

    // Never a short segment: a run that was stopped or failed answers with an error.
    if (verdict == Watch::Verdict::ClientGone) return fail_run("the client has gone; FFmpeg stopped");
    if (verdict == Watch::Verdict::Silent)
        return fail_run("FFmpeg reported nothing for " + seconds_text(options_.stall_time_limit) + " s; stopped");
    if (unreadable_time) return fail_run("a progress time that cannot be read");
    if (ended) {
        const auto status = run.events.exit_status();
        if (status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
            return fail_run(WIFSIGNALED(*status) ? "FFmpeg was ended by signal " + std::to_string(WTERMSIG(*status))
                                                 : "FFmpeg ended with status " + std::to_string(WEXITSTATUS(*status)));
        }
    }
    client->last_segment_end = t;
    ++client->next_segment;
    http::print_line("[transcode] returning segment with len " + std::to_string(bytes.size()));
    return media("video/mp2t", std::move(bytes));
}

}  // namespace zelvane::app
