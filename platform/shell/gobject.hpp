// Owning handles for GObject references and signal connections, so that every reference
// taken and every handler connected is released in a destructor.
//
// Thread: GTK and WebKit objects may only be touched on the GTK main thread; the handles
// themselves add no locking. Move-only.
#pragma once

#include <glib-object.h>

#include <utility>

namespace zelvane::platform::shell {

// One strong reference to a GObject (or a subclass T).
template <class T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns (a "transfer full" return value). A floating
    // reference is sunk first so that the handle always owns a normal one.
    static GRef adopt(T* object) {
        GRef r;
        if (object && g_object_is_floating(object)) g_object_ref_sink(object);
        r.object_ = object;
        return r;
    }
    // Adds a reference of its own to an object the caller merely borrows.
    static GRef share(T* object) {
        GRef r;
        r.object_ = object ? static_cast<T*>(g_object_ref(object)) : nullptr;
        return r;
    }
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() { reset(); }

    void reset() {
        if (object_) g_object_unref(std::exchange(object_, nullptr));
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// One signal handler connected to an instance; disconnected when the handle goes,
// unless the instance has been finalized first (tracked with a weak reference).
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : id_(id) {
        g_weak_ref_init(&instance_, instance);
    }
    SignalConnection(SignalConnection&& other) noexcept : id_(std::exchange(other.id_, 0)) {
        g_weak_ref_init(&instance_, nullptr);
        if (id_) {
            gpointer obj = g_weak_ref_get(&other.instance_);
            g_weak_ref_set(&instance_, obj);
            if (obj) g_object_unref(obj);
        }
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            id_ = std::exchange(other.id_, 0);
            gpointer obj = g_weak_ref_get(&other.instance_);
            g_weak_ref_set(&instance_, obj);
            if (obj) g_object_unref(obj);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() {
        disconnect();
        g_weak_ref_clear(&instance_);
    }

    void disconnect() {
        if (!id_) return;
        if (gpointer obj = g_weak_ref_get(&instance_)) {
            if (g_signal_handler_is_connected(obj, id_)) g_signal_handler_disconnect(obj, id_);
            g_object_unref(obj);
        }
        id_ = 0;
        g_weak_ref_set(&instance_, nullptr);
    }

private:
    GWeakRef instance_{};
    gulong id_ = 0;
};

// Connects `handler` (a plain function of the signal's C signature) with `data`.
template <class Fn>
SignalConnection connect(gpointer instance, const char* signal, Fn* handler, gpointer data) {
    return SignalConnection(instance, g_signal_connect(instance, signal, G_CALLBACK(handler), data));
}

// A g_malloc'ed string owned until the handle goes.
class GOwnedString {
public:
    explicit GOwnedString(char* s = nullptr) : s_(s) {}
    GOwnedString(GOwnedString&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    GOwnedString& operator=(GOwnedString&&) = delete;
    ~GOwnedString() { g_free(s_); }
    const char* get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    char* s_;
};

}  // namespace zelvane::platform::shell
