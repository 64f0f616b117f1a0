#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/queue.hpp"

using namespace std::chrono_literals;
namespace queue = zelvane::platform::queue;

namespace {

// Waits (bounded) until `done` holds; the queue's blocking is seen from outside this way.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

}  // namespace

TEST(BoundedQueue, WeightLimitHoldsSendersBackButAnEmptyQueueTakesAnyEntry) {
    auto [tx, rx] = queue::bounded<std::string>(10, 8, [](const std::string& s) { return s.size(); });
    // Heavier than the whole limit, but the queue is empty: it passes, alone.
    ASSERT_TRUE(tx.send(std::string(20, 'a')));

    std::atomic<int> sent = 0;
    std::thread sender([&, tx = tx] {
        for (const char* s : {"12345", "678"}) {
            tx.send(std::string(s));
            ++sent;
        }
    });
    // The heavy entry leaves no room: the sender waits until it is received.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 0);
    EXPECT_EQ(rx.recv()->size(), 20u);
    // 5 + 3 bytes fit under 8 together.
    EXPECT_TRUE(eventually([&] { return sent.load() == 2; }));
    sender.join();
    EXPECT_EQ(*rx.recv(), "12345");
    EXPECT_EQ(*rx.recv(), "678");
}

TEST(BoundedQueue, ClosingTheReceiverReleasesEntriesAndFailsWaitingSendersWithTheirValue) {
    auto [tx, rx] = queue::bounded<std::shared_ptr<int>>(1);
    auto queued = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(std::shared_ptr<int>(queued)));

    auto held = std::make_shared<int>(2);
    std::atomic<bool> result = true;
    std::atomic<bool> returned = false;
    std::thread sender([&, tx = tx] {
        std::shared_ptr<int> value = held;
        result = tx.send(value);        // waits: the queue is full
        EXPECT_EQ(value, held);         // a failed send leaves the value with the caller
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    rx.close();
    sender.join();
    EXPECT_FALSE(result.load());
    EXPECT_EQ(queued.use_count(), 1) << "the queued entry is released on close";
    EXPECT_FALSE(tx.send(std::make_shared<int>(3)));
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(BoundedQueue, TheReceiverDrainsWhatIsQueuedAfterTheLastSenderHasGone) {
    auto [tx, rx] = queue::bounded<int>(4);
    {
        auto second = tx;
        second.send(1);
        tx.send(2);
        auto dropped = std::move(tx);
    }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_FALSE(rx.recv().has_value());
}
