// Driving the real application in its real window: a virtual X display (Xvfb) and a
// WebKitWebDriver session that launches the program and runs scripts in its page.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvane::testing {

// An X server of its own (Xvfb, display number chosen by the server), ended with the
// object. `name()` is empty when Xvfb could not start.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

class WebDriverSession;

// One WebKitWebDriver process on a free port. Programs it launches inherit its
// environment (plus `env`) and write their standard output and error into `log_path`.
class WebDriver {
public:
    WebDriver(std::map<std::string, std::string> env, std::filesystem::path log_path);
    ~WebDriver();  // ends the driver (and with it any program it launched)
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Empty when the driver is listening; otherwise why not.
    const std::string& error() const { return error_; }

    // Starts a session: the driver launches `binary` with `args` and attaches to its view.
    std::expected<WebDriverSession, std::string> start(const std::string& binary, const std::vector<std::string>& args);

    // Everything written to the log so far.
    std::string log() const;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path log_path_;
    std::string error_;
};

// Sends one WebDriver request; the answer's "value", or the error text of a failed one.
std::expected<nlohmann::json, std::string> webdriver_request(const std::string& method, const std::string& url,
                                                              const nlohmann::json* body = nullptr);

class WebDriverSession {
public:
    WebDriverSession(std::string base_url, std::string id) : base_(std::move(base_url)), id_(std::move(id)) {}
    WebDriverSession(WebDriverSession&& other) noexcept : base_(other.base_), id_(std::exchange(other.id_, "")) {}
    WebDriverSession& operator=(WebDriverSession&&) = delete;
    ~WebDriverSession() { close(); }

    // Runs `body` as an asynchronous script: its last argument is the callback that
    // finishes it with a value. Bounded by the session's script timeout (120 s).
    std::expected<nlohmann::json, std::string> run_async(const std::string& body, nlohmann::json args = nlohmann::json::array());
    std::expected<nlohmann::json, std::string> get(const std::string& path);
    std::expected<nlohmann::json, std::string> post(const std::string& path, const nlohmann::json& body);
    // The current window's picture as PNG bytes.
    std::expected<std::string, std::string> screenshot();
    // Ends the session; the driver closes the program's windows.
    void close();

private:
    std::string base_;
    std::string id_;
};

// The last value printed after `prefix` on a line of `text` ("" when none).
std::string last_value_after(const std::string& text, const std::string& prefix);

}  // namespace zelvane::testing
