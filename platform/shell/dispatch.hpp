// The one way from any thread onto the GTK main thread.
#pragma once

#include <functional>

namespace zelvane::platform::shell {

// Queues `task` to run on the GTK main thread (the thread iterating the default main
// context), after the tasks queued before it from the same thread. Any thread may call,
// including the main thread itself (the task then runs on a later loop iteration, never
// inside the call). Tasks still queued when the main loop has stopped never run; they are
// destroyed with the process.
void dispatch(std::move_only_function<void()> task);

// True on the thread that called `mark_main_thread` (the GTK main thread).
bool on_main_thread();
void mark_main_thread();

}  // namespace zelvane::platform::shell
