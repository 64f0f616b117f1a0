/*
 * Exercises TaskPool through its public interface. A submitted callable's value, or the exception
 * it throws, comes back through the returned future. An overload passes the result to a callback
 * instead. Destroying the pool still runs everything already queued. With two workers, two tasks
 * run at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/task_pool.hpp"

using zelvane::platform::TaskPool;

TEST(TaskPool, ResultsAndExceptionsComeBackThroughFutures) {
    TaskPool pool(2);
    auto number = pool.submit([] { return 6 * 7; });
    auto text = pool.submit([s = std::string("moved in")] { return s + "!"; });
    auto thrown = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(number.get(), 42);
    EXPECT_EQ(text.get(), "moved in!");
    EXPECT_THROW(thrown.get(), std::runtime_error);
}

TEST(TaskPool, DestructorFinishesQueuedTasks) {
    std::atomic<int> ran = 0;
    std::atomic<int> callbacks = 0;
    {
        TaskPool pool(1);
        for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
        // With one worker, most of the 50 increments and 10 callbacks are still queued when the
        // scope ends, so the destructor has to run every one; the callbacks add 0+1+…+9 = 45.
        for (int i = 0; i < 10; ++i) pool.submit([i] { return i; }, [&](int v) { callbacks += v; });
    }
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(callbacks.load(), 45);
}

TEST(TaskPool, RunsTasksSideBySide) {
    // Each task waits for the other to have started; a pool that ran them one after the
    // other would leave both waits unsatisfied (bounded so the test cannot hang).
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    auto meet = [&] {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; });
    };
    TaskPool pool(2);
    auto a = pool.submit(meet);
    auto b = pool.submit(meet);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}
