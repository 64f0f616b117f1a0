#include "platform/shell/dispatch.hpp"

#include <glib.h>

#include <thread>

namespace zelvane::platform::shell {

namespace {

std::thread::id g_main_thread_id;

gboolean run_once(gpointer data) {
    auto* task = static_cast<std::move_only_function<void()>*>(data);
    (*task)();
    return G_SOURCE_REMOVE;
}

void destroy_task(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }

}  // namespace

void dispatch(std::move_only_function<void()> task) {
    auto* heap = new std::move_only_function<void()>(std::move(task));
    // An idle source at the priority of ordinary events: sources of one priority run in the
    // order they were attached, so answers and events keep the order they were sent in.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, heap, destroy_task);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread_id; }

void mark_main_thread() { g_main_thread_id = std::this_thread::get_id(); }

}  // namespace zelvane::platform::shell
