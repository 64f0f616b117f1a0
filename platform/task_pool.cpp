/*
 * Runs queued callables on a fixed set of worker threads that share one mutex-guarded deque and a
 * condition variable. Construction starts the workers, and enqueue appends a task and wakes one of
 * them. Destruction sets the stop flag and wakes all workers; they drain the queue before the
 * threads are joined.
 */
#include "platform/task_pool.hpp"

namespace zelvane::platform {

TaskPool::TaskPool(size_t workers) {
    // A request for zero workers still gets one thread, so queued tasks have something to run
    // them.
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void TaskPool::enqueue(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::move_only_function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Queued work is finished even while stopping; only an empty queue ends a worker.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // The task runs outside the lock, so other workers and enqueue callers can take the queue
        // meanwhile.
        task();
    }
}

}  // namespace zelvane::platform
