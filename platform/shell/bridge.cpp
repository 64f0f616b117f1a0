// The command bridge: the script every page of the shell's own scheme gets, the page's
// messages becoming `Call`s, and the answers going back. Main thread, except the `Call`
// methods (any thread; the answer moves to the main thread with dispatch()).
#include <cstring>
#include <utility>

#include "platform/shell/dispatch.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {

using json = nlohmann::json;

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// The bridge every page of the shell's own scheme gets before its scripts run. Answers
// and errors travel through WebKit's message replies; events arrive through __deliver.
constexpr const char* kBridgeScript = R"JS((() => {
  if (location.protocol !== "%SCHEME%:" || window.__ZELVANE__) return;
  const channel = window.webkit.messageHandlers.zelvane;
  const post = (message) => channel.postMessage(message);
  const listeners = new Map();
  let nextId = 1;
  const text = (e) => (e && typeof e === "object" && "message" in e ? String(e.message) : String(e));
  const bridge = {
    label: %LABEL%,
    invoke(name, args) {
      return post({ kind: "invoke", name: String(name), args: args === undefined ? {} : args })
        .catch((e) => { throw text(e); });
    },
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event: String(event), handler });
      return id;
    },
    unlisten(id) { listeners.delete(id); },
    ready() { post({ kind: "ready" }).catch(() => {}); },
  };
  Object.defineProperty(bridge, "__deliver", {
    value(batch) {
      for (const { event, payload, target } of batch)
        for (const entry of [...listeners.values()])
          if (entry.event === event)
            try { entry.handler(payload, { event, target }); } catch (e) { console.error(e); }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, "__ZELVANE__", { value: bridge, writable: false, configurable: false });
})();)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A reference to one pending message reply, released on the main thread.
struct ReplyRef {
    WebKitScriptMessageReply* reply = nullptr;
    explicit ReplyRef(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ReplyRef(ReplyRef&& o) noexcept : reply(std::exchange(o.reply, nullptr)) {}
    ReplyRef& operator=(ReplyRef&&) = delete;
    ~ReplyRef() {
        if (reply) webkit_script_message_reply_unref(reply);
    }
};

}  // namespace

// ---- calls ------------------------------------------------------------------------------

struct Call::State {
    std::string name;
    json args;
    std::string window;
    std::atomic<bool> settled{false};
    // Answers the page; runs on the main thread and holds the WebKit objects it needs.
    std::move_only_function<void(std::expected<json, std::string>)> answer;
};

Call::Call(std::shared_ptr<State> state) : state_(std::move(state)) {}
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->settled) reject("command " + state_->name + " was dropped");
        state_ = std::move(other.state_);
    }
    return *this;
}
Call::~Call() {
    if (state_ && !state_->settled) reject("command " + state_->name + " was dropped");
}

const std::string& Call::name() const { return state_->name; }
const json& Call::args() const { return state_->args; }
const std::string& Call::window() const { return state_->window; }

void Call::resolve(json value) { settle(std::move(value)); }
void Call::reject(std::string message) { settle(std::unexpected(std::move(message))); }

void Call::forget() {
    if (!state_ || state_->settled.exchange(true)) return;
    dispatch([answer = std::move(state_->answer)]() mutable { answer = nullptr; });
}

void Call::settle(std::expected<json, std::string> result) {
    if (!state_ || state_->settled.exchange(true)) return;
    // The answer (and the WebKit objects inside it) moves to the main thread and dies there.
    dispatch([answer = std::move(state_->answer), result = std::move(result)]() mutable {
        if (answer) answer(std::move(result));
    });
}

namespace {

void on_script_message_reply(Window* w, JSCValue* value, WebKitScriptMessageReply* reply);

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    on_script_message_reply(static_cast<Window*>(data), value, reply);
    return TRUE;
}

void answer_now(JSCContext* context, WebKitScriptMessageReply* reply, const std::expected<json, std::string>& result) {
    if (result) {
        std::string text = json_text(*result);
        JSCValue* v = jsc_value_new_from_json(context, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
}

void on_script_message_reply(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
    Shell::Impl& impl = *w->impl;
    JSCContext* context = jsc_value_get_context(value);
    const char* uri = webkit_web_view_get_uri(w->view);
    std::string own = impl.shell.config().scheme + "://";
    if (!uri || std::strncmp(uri, own.c_str(), own.size()) != 0) {
        answer_now(context, reply, std::unexpected(std::string("the bridge is only open to the application's own pages")));
        return;
    }
    GOwnedString text(jsc_value_to_json(value, 0));
    json message = text ? json::parse(text.get(), nullptr, false) : json();
    if (!message.is_object()) {
        answer_now(context, reply, std::unexpected(std::string("malformed bridge message")));
        return;
    }
    std::string kind = message.value("kind", "");
    if (kind == "ready") {
        w->ready = true;
        impl.flush(*w);
        answer_now(context, reply, json(nullptr));
        return;
    }
    if (kind != "invoke" || !message.contains("name") || !message["name"].is_string()) {
        answer_now(context, reply, std::unexpected(std::string("malformed bridge message")));
        return;
    }
    auto state = std::make_shared<Call::State>();
    state->name = message["name"].get<std::string>();
    state->args = message.contains("args") ? std::move(message["args"]) : json::object();
    state->window = w->label;
    state->answer = [ctx = GRef<JSCContext>::share(context), r = ReplyRef(reply)](std::expected<json, std::string> result) {
        answer_now(ctx.get(), r.reply, result);
    };
    impl.dispatch_call(Call(state));
}

}  // namespace

void install_bridge(Window& w, const ShellConfig& config) {
    w.content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    std::string label_literal = json_text(json(w.label));
    std::string script = replace_all(replace_all(kBridgeScript, "%SCHEME%", config.scheme), "%LABEL%", label_literal);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content.get(), user_script);
    webkit_user_script_unref(user_script);
    w.signals.push_back(connect(w.content.get(), "script-message-with-reply-received::zelvane", on_script_message, &w));
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(), "zelvane", nullptr);
}

void Shell::Impl::dispatch_call(Call call) {
    auto it = shell.commands_.find(call.name());
    if (it == shell.commands_.end()) {
        call.reject("command " + call.name() + " not found");
        return;
    }
    try {
        it->second(std::move(call));
    } catch (const std::exception& e) {
        // A handler that throws has not settled; the text reaches the page.
        call.reject(e.what());
    }
}

}  // namespace zelvane::platform::shell
