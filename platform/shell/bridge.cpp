// The command bridge: the scripts every page of the shell's own scheme gets, the page's
// messages becoming `Call`s, and the answers going back. Main thread, except the `Call`
// methods (any thread; the answer moves to the main thread with dispatch()).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/shell/args.hpp"
#include "platform/shell/dispatch.hpp"
#include "platform/shell/page_json.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {

using json = nlohmann::json;

std::string json_text(const json& value) { return page_json_text(value); }

namespace {

// Two scripts make the bridge, both only in the top frame of a document of the shell's
// own scheme, both before the page's scripts run:
//
// - the page's side, in the page's own script world: window.__ZELVANE__. It hands every
//   message as JSON text in a "zelvane-bridge-call" DOM event to the window and settles
//   the promise when the matching "zelvane-bridge-reply" event comes back. Events arrive
//   through __deliver.
// - the messenger, in a script world of its own that no page script can reach: the only
//   holder of the message handler. It forwards each call event with the origin of its own
//   frame, read when the message is sent, and turns the handler's answer into the reply
//   event.
//
// A sub-frame never gets the messenger, and no script of the page (nor of any frame) can
// reach the handler itself.
constexpr const char* kPageScript = R"JS((() => {
  if (location.protocol !== "%SCHEME%:" || window.top !== window || window.__ZELVANE__) return;
  const target = window;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Event = CustomEvent;
  const stringify = JSON.stringify, parse = JSON.parse;
  const pending = new Map();
  let nextCall = 1;
  target.addEventListener("zelvane-bridge-reply", (e) => {
    let reply;
    try { reply = parse(e.detail); } catch { return; }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if ("err" in reply) call.reject(String(reply.err)); else call.resolve(reply.ok);
  });
  const post = (message) => new Promise((resolve, reject) => {
    const id = nextCall++;
    let detail;
    try { detail = stringify({ id, message }); } catch (e) { reject(String(e && e.message || e)); return; }
    pending.set(id, { resolve, reject });
    dispatch.call(target, new Event("zelvane-bridge-call", { detail }));
  });
  const listeners = new Map();
  let nextId = 1;
  const bridge = {
    label: %LABEL%,
    invoke(name, args) { return post({ kind: "invoke", name: String(name), args: args === undefined ? {} : args }); },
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

constexpr const char* kMessengerScript = R"JS((() => {
  if (location.protocol !== "%SCHEME%:" || window.top !== window) return;
  const handler = window.webkit.messageHandlers.zelvane;
  const text = (e) => (e && typeof e === "object" && "message" in e ? String(e.message) : String(e));
  window.addEventListener("zelvane-bridge-call", (e) => {
    if (typeof e.detail !== "string") return;
    let call;
    try { call = JSON.parse(e.detail); } catch { return; }
    if (!call || typeof call !== "object" || typeof call.id !== "number") return;
    const answer = (reply) =>
      window.dispatchEvent(new CustomEvent("zelvane-bridge-reply", { detail: JSON.stringify({ id: call.id, ...reply }) }));
    handler.postMessage({ origin: location.protocol + "//" + location.host, top: window.top === window, message: call.message })
      .then((ok) => answer({ ok }), (err) => answer({ err: text(err) }));
  });
})();)JS";

// The script world of the messenger and the handler.
constexpr const char* kBridgeWorld = "zelvane-bridge";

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

// Whether `value` (its strings and object keys, at any depth) holds `needle`.
bool holds(const json& value, const std::string& needle) {
    if (value.is_string()) return value.get_ref<const std::string&>().find(needle) != std::string::npos;
    if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            if (key.find(needle) != std::string::npos || holds(item, needle)) return true;
    }
    if (value.is_array())
        for (const auto& item : value)
            if (holds(item, needle)) return true;
    return false;
}

// Eight random private-use characters: as JSON escapes, and as the UTF-8 they parse to.
Marker make_marker() {
    std::string escaped, utf8;
    for (int i = 0; i < 8; ++i) {
        const auto unit = static_cast<unsigned>(0xE000 + g_random_int_range(0, 0x1900));
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", unit);
        escaped += buf;
        utf8 += static_cast<char>(0xE0 | (unit >> 12));
        utf8 += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (unit & 0x3F));
    }
    return {escaped, utf8};
}

}  // namespace

// ---- calls ------------------------------------------------------------------------------

struct Call::State {
    std::string name;
    json args;
    std::string window;
    std::atomic<bool> settled{false};
    // Answers the page; runs on the main thread and holds the WebKit objects it needs.
    std::move_only_function<void(std::expected<json, std::string>)> answer;
    // While run_command() is inside the handler, a Call that dies unsettled (the handler
    // threw, or returned without keeping it) leaves the answer to run_command(), which
    // knows which of the two it was.
    std::mutex handler_mutex;
    bool in_handler = false;            // guarded by handler_mutex
    bool dropped_in_handler = false;    // guarded by handler_mutex
};

Call::Call(std::shared_ptr<State> state) : state_(std::move(state)) {}
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&& other) noexcept {
    if (this != &other) {
        drop();
        state_ = std::move(other.state_);
    }
    return *this;
}
Call::~Call() { drop(); }

void Call::drop() {
    if (!state_ || state_->settled) return;
    {
        std::lock_guard lock(state_->handler_mutex);
        if (state_->in_handler) {
            state_->dropped_in_handler = true;
            return;
        }
    }
    reject("command " + state_->name + " was dropped");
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
    // Nothing may leave a GLib callback by exception: it would end the process.
    try {
        on_script_message_reply(static_cast<Window*>(data), value, reply);
    } catch (const std::exception& e) {
        webkit_script_message_reply_return_error_message(reply, (std::string("bridge message failed: ") + e.what()).c_str());
    }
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
    GOwnedString text(jsc_value_to_json(value, 0));
    // Lone surrogates that stand for bytes become those bytes; any other one is marked,
    // so that the page learns which argument is at fault.
    const Marker marker = make_marker();
    bool refused = false;
    json envelope = text ? parse_page_json(text.get(), marker, refused) : json();
    std::optional<std::string> lone_surrogate;
    if (refused) lone_surrogate = marker.utf8;
    // Decided by the sending frame itself (the messenger reads its own frame's origin when
    // it sends), never by the view's address, which changes as soon as a load starts.
    if (!envelope.is_object() || envelope.value("origin", json()) != json(impl.own_origin()) ||
        envelope.value("top", json()) != json(true)) {
        answer_now(context, reply, std::unexpected(std::string("the bridge is only open to the application's own pages")));
        return;
    }
    json message = envelope.contains("message") ? std::move(envelope["message"]) : json();
    if (!message.is_object()) {
        answer_now(context, reply, std::unexpected(std::string("malformed bridge message: not a JSON object")));
        return;
    }
    auto kind = message.find("kind");
    if (kind == message.end() || !kind->is_string() || (*kind != "invoke" && *kind != "ready")) {
        answer_now(context, reply,
                   std::unexpected(std::string(R"(malformed bridge message: "kind" must be "invoke" or "ready")")));
        return;
    }
    if (*kind == "ready") {
        w->ready = true;
        impl.flush(*w);
        answer_now(context, reply, json(nullptr));
        return;
    }
    auto name = message.find("name");
    if (name == message.end() || !name->is_string()) {
        answer_now(context, reply, std::unexpected(std::string(R"(malformed bridge message: "name" must be a string)")));
        return;
    }
    auto args = message.find("args");
    if (lone_surrogate) {
        std::string where = "malformed bridge message: it holds a lone UTF-16 surrogate, which is not text";
        if (holds(*name, *lone_surrogate)) {
            where = "malformed bridge message: the command name holds a lone UTF-16 surrogate, which is not text";
        } else if (args != message.end() && args->is_object()) {
            for (const auto& [key, item] : args->items())
                if (holds(json(key), *lone_surrogate) || holds(item, *lone_surrogate)) {
                    where = "command " + name->get<std::string>() + ": argument \"" + key +
                            "\" holds a lone UTF-16 surrogate (half of a character), which is not text";
                    break;
                }
        }
        answer_now(context, reply, std::unexpected(where));
        return;
    }
    if (args != message.end() && !args->is_object()) {
        answer_now(context, reply,
                   std::unexpected("command " + name->get<std::string>() + ": arguments must be a JSON object, not " +
                                   describe_json(*args)));
        return;
    }
    auto state = std::make_shared<Call::State>();
    state->name = name->get<std::string>();
    state->args = args != message.end() ? std::move(*args) : json::object();
    state->window = w->label;
    state->answer = [ctx = GRef<JSCContext>::share(context), r = ReplyRef(reply)](std::expected<json, std::string> result) {
        answer_now(ctx.get(), r.reply, result);
    };
    impl.dispatch_call(std::move(state));
}

}  // namespace

void install_bridge(Window& w, const ShellConfig& config) {
    w.content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    std::string label_literal = json_text(json(w.label));
    std::string page = replace_all(replace_all(kPageScript, "%SCHEME%", config.scheme), "%LABEL%", label_literal);
    std::string messenger = replace_all(kMessengerScript, "%SCHEME%", config.scheme);
    WebKitUserScript* page_script = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* messenger_script =
        webkit_user_script_new_for_world(messenger.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content.get(), messenger_script);
    webkit_user_content_manager_add_script(w.content.get(), page_script);
    webkit_user_script_unref(messenger_script);
    webkit_user_script_unref(page_script);
    w.signals.push_back(connect(w.content.get(), "script-message-with-reply-received::zelvane", on_script_message, &w));
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(), "zelvane", kBridgeWorld);
}

std::shared_ptr<Call::State> make_call_state(std::string name, json args, std::string window,
                                             std::move_only_function<void(std::expected<json, std::string>)> answer) {
    auto state = std::make_shared<Call::State>();
    state->name = std::move(name);
    state->args = std::move(args);
    state->window = std::move(window);
    state->answer = std::move(answer);
    return state;
}

void run_command(const CommandHandler& handler, std::shared_ptr<Call::State> state) {
    {
        std::lock_guard lock(state->handler_mutex);
        state->in_handler = true;
    }
    std::optional<std::string> thrown;
    try {
        handler(Call(state));
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "command " + state->name + " failed";
    }
    bool dropped = false;
    {
        std::lock_guard lock(state->handler_mutex);
        state->in_handler = false;
        dropped = state->dropped_in_handler;
    }
    // A handler that threw has not answered: its own text reaches the page. One that let
    // its Call go unanswered is "dropped". A Call still held elsewhere answers itself.
    if (thrown)
        Call(state).reject(*thrown);
    else if (dropped)
        Call(state).reject("command " + state->name + " was dropped");
}

void Shell::Impl::dispatch_call(std::shared_ptr<Call::State> state) {
    auto it = shell.commands_.find(state->name);
    if (it == shell.commands_.end()) {
        Call(state).reject("command " + state->name + " not found");
        return;
    }
    run_command(it->second, std::move(state));
}

}  // namespace zelvane::platform::shell
