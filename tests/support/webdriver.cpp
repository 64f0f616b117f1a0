/*
 * Runs the outside processes the window tests drive. Xvfb reports its own display number through a
 * pipe, and WebKitWebDriver listens on a free loopback port, with an environment that merges this
 * process's variables with the caller's overrides. All WebDriver traffic goes through
 * webdriver_request, a blocking libcurl call that unwraps the protocol's "value" member.
 * WebDriverSession builds its session URLs on it, and WebDriver::start opens a session and then
 * polls the page until the bridge object exists. Both process owners end their child in the
 * destructor through end_process; the driver also signals its whole process group.
 */
#include "tests/support/webdriver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

// The process environment, passed unchanged to Xvfb and read to build the driver's environment.
extern char** environ;

namespace zelvane::testing {

namespace {

using json = nlohmann::json;

// Sends SIGTERM, then polls waitpid without blocking every 100 ms, 50 times. Only a process not
// reaped by then gets SIGKILL and a blocking wait, so the child is always reaped before returning.
void end_process(pid_t pid) {
    // A pid of -1 marks a process that never started; kill with 0 or -1 would address a process
    // group or every process the caller may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Bounded: a process that ignores SIGTERM for 5 s is killed.
    for (int i = 0; i < 50; ++i) {
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
}

// Binding to port 0 on loopback lets the kernel pick an unused port, which getsockname reads back
// before the socket is closed; 0 means binding or the lookup failed.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// curl write callback: returning the full byte count tells curl the data was taken, and any other
// count would abort the transfer.
size_t append(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Shifts each digit's six bits into `buffer` and emits a byte whenever eight bits are pending;
// characters outside the alphabet are skipped. Example: "TWE=" gives 19, 22, 4, so the bits are
// 010011 010110 000100 and the bytes are 0x4D 0x61 ("Ma"); the two leftover bits are dropped.
std::string base64_decode(const std::string& text) {
    static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        auto value = kDigits.find(c);
        if (value == std::string_view::npos) continue;  // padding and line breaks
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

// Xvfb gets /dev/null for its standard streams and the pipe's write end as descriptor 3, where
// -displayfd 3 makes it print its display number.
VirtualDisplay::VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The read end goes first: it may sit on descriptor 3 itself.
    if (fds[0] != 3) posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    // When fds[1] is already 3, closing it would undo the dup2 just made.
    if (fds[1] != 3) posix_spawn_file_actions_addclose(&fa, fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset", nullptr};
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is already closed above, so if Xvfb exits the read below sees end of
    // file instead of blocking; pid_ = -1 keeps the destructor from signalling.
    if (rc != 0) {
        pid_ = -1;
        ::close(fds[0]);
        return;
    }
    // The server writes its display number once it accepts connections; EOF means it died.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    // A display number such as 5 becomes ":5", the DISPLAY form; name_ stays empty on end of file.
    if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { end_process(pid_); }

// Copies this process's variables into a map, then lets `env` overwrite them; the map also drops
// duplicates. envp points into `entries`, so those strings must outlive the spawn.
WebDriver::WebDriver(std::map<std::string, std::string> env, std::filesystem::path log_path)
    : log_path_(std::move(log_path)) {
    port_ = free_port();
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> entries;
    for (auto& [k, v] : merged) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string port_arg = "--port=" + std::to_string(port_);
    const char* argv[] = {"WebKitWebDriver", port_arg.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Standard output appends to log_path_, and standard error is duplicated onto it, so several
    // runs sharing one log file add to it rather than overwrite it.
    posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // A process group of its own, so that ending the driver can reach what it launched.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid_, "WebKitWebDriver", &fa, &attr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp reports failure through rc, not errno; pid_ = -1 makes the destructor do
    // nothing.
    if (rc != 0) {
        pid_ = -1;
        error_ = std::string("cannot start WebKitWebDriver: ") + std::strerror(rc);
        return;
    }
    // Bounded wait until the driver answers its status request.
    for (int i = 0; i < 100; ++i) {
        // Any answer that parses and has a "value" counts as listening; 100 tries 100 ms apart,
        // plus each request's own time, bound the wait.
        if (webdriver_request("GET", base_url() + "/status")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The driver process is kept even then and ended by the destructor.
    error_ = "WebKitWebDriver did not start listening on port " + std::to_string(port_);
}

// SIGTERM goes to the whole group so launched programs get the same notice. end_process then waits
// for or kills the driver, and the final SIGKILL removes any group member still alive.
WebDriver::~WebDriver() {
    if (pid_ <= 0) return;
    // The driver's group holds the program it launched too.
    ::kill(-pid_, SIGTERM);
    end_process(pid_);
    ::kill(-pid_, SIGKILL);
}

// Reads the file anew on each call; a file that cannot be opened gives an empty string.
std::string WebDriver::log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The capabilities pass the binary and its arguments through the WebKitGTK browser options and set
// the script and page-load timeouts in milliseconds.
std::expected<WebDriverSession, std::string> WebDriver::start(const std::string& binary, const std::vector<std::string>& args) {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}},
                     {"timeouts", {{"script", 120000}, {"pageLoad", 60000}}}}}}}};
    auto answer = webdriver_request("POST", base_url() + "/session", &caps);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->contains("sessionId")) return std::unexpected("no session id in " + answer->dump());
    // The session owns the id from here on, so the failing return below deletes the session
    // through its destructor.
    WebDriverSession session(base_url(), (*answer)["sessionId"].get<std::string>());
    // The session starts once the main page has loaded its bridge; wait until it did.
    for (int i = 0; i < 100; ++i) {
        // With no script arguments, arguments[0] is the callback; the answer is true only when the
        // bridge object exists and loading is complete, and an error answer just counts as not
        // ready.
        auto ready = session.run_async("arguments[0](typeof window.__ZELVANE__ === 'object' && document.readyState === 'complete')");
        if (ready && *ready == true) return session;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unexpected(std::string("the page never got its bridge"));
}

// Each call uses its own curl handle and blocks. The 180 s limit is longer than the session's 120
// s script timeout, so a slow script ends in the driver first.
std::expected<json, std::string> webdriver_request(const std::string& method, const std::string& url, const json* body) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string response, payload = body ? body->dump() : std::string();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 180L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    // The body is set only when given; GET and DELETE send none.
    if (body) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    CURLcode rc = curl_easy_perform(curl.get());
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Parsing without exceptions turns a reply that is not JSON into a discarded value, reported
    // with the raw text.
    json answer = json::parse(response, nullptr, false);
    if (answer.is_discarded() || !answer.contains("value")) return std::unexpected("not a WebDriver answer: " + response);
    // A WebDriver error carries {error, message} in "value", joined here into one text such as "no
    // such element: ...".
    if (status != 200) {
        const json& v = answer["value"];
        return std::unexpected(v.is_object() ? v.value("error", "") + ": " + v.value("message", "") : v.dump());
    }
    return answer["value"];
}

// The driver passes `args` to the script and appends the completion callback after them.
std::expected<json, std::string> WebDriverSession::run_async(const std::string& body, json args) {
    return post("/execute/async", json{{"script", body}, {"args", std::move(args)}});
}

std::expected<json, std::string> WebDriverSession::get(const std::string& path) {
    return webdriver_request("GET", base_ + "/session/" + id_ + path);
}

std::expected<json, std::string> WebDriverSession::post(const std::string& path, const json& body) {
    return webdriver_request("POST", base_ + "/session/" + id_ + path, &body);
}

// The driver answers with Base64 PNG text, decoded here into raw bytes.
std::expected<std::string, std::string> WebDriverSession::screenshot() {
    auto value = get("/screenshot");
    if (!value) return std::unexpected(value.error());
    if (!value->is_string()) return std::unexpected("screenshot is not a string");
    return base64_decode(value->get<std::string>());
}

// An empty id marks a session already closed or moved from, so a second close sends nothing; the
// result of the DELETE is ignored.
void WebDriverSession::close() {
    if (id_.empty()) return;
    (void)webdriver_request("DELETE", base_ + "/session/" + id_);
    id_.clear();
}

// Each match overwrites `found`, so the last one wins, and the value runs to the next newline or
// to the end. Example: "port=1\nport=2\n" with prefix "port=" gives "2". Matches count anywhere on
// a line, not only at its start.
std::string last_value_after(const std::string& text, const std::string& prefix) {
    std::string found;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t start = at + prefix.size();
        size_t end = text.find('\n', start);
        found = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return found;
}

}  // namespace zelvane::testing
