// A fixed-size pool of worker threads that runs submitted callables in submission order
// (each on whichever worker is free), for blocking work that must not hold up the caller.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelvane::platform {

class TaskPool {
public:
    // Starts `workers` threads (at least one).
    explicit TaskPool(size_t workers);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // Runs every task already queued to its end, then joins the workers. Must not be
    // called from one of the pool's own tasks.
    ~TaskPool();

    // Queues `task`; the future gives its result (or the exception it threw). Any thread
    // may submit while the pool lives; the task runs on a worker thread.
    template <class F>
    auto submit(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        std::packaged_task<R()> packaged(std::forward<F>(task));
        auto future = packaged.get_future();
        enqueue(std::move_only_function<void()>(std::move(packaged)));
        return future;
    }

    // Queues `task` and then `done` with its result, both on the same worker thread.
    // Neither may throw: nothing is left to receive the exception.
    template <class F, class Done>
    void submit(F&& task, Done&& done) {
        enqueue(std::move_only_function<void()>(
            [task = std::forward<F>(task), done = std::forward<Done>(done)]() mutable {
                if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>>>) {
                    task();
                    done();
                } else {
                    done(task());
                }
            }));
    }

    size_t size() const { return threads_.size(); }

private:
    void enqueue(std::move_only_function<void()> task);
    void work();

    std::mutex mutex_;                                   // guards queue_ and stopping_
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;                   // fixed after construction
};

}  // namespace zelvane::platform
