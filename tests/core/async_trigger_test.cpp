#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/async_trigger.hpp"
#include "core/console.hpp"
#include "tests/support/fn_trigger.hpp"

namespace zelvane {
namespace {

using testing::FnTrigger;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Writes one line to standard output, in the same stream as the trigger thread's own lines,
// so that a captured transcript shows the true order of everything the thread did.
void say(const std::string& text) { print_line(text); }

// A trigger that announces each frame as "<name> <frame number>" and fails on the frame
// numbers in `failing` with the message "<name> broke on <n>".
TriggerHandle announcing(std::string name, std::vector<uint64_t> failing = {}) {
    return std::make_shared<FnTrigger>([name, failing](const Frame& f) -> Result<void> {
        say(name + " " + std::to_string(f.frame_num));
        for (uint64_t n : failing)
            if (n == f.frame_num) return fail(name + " broke on " + std::to_string(n));
        return {};
    });
}

Frame make_frame(uint64_t num, std::vector<uint8_t> bytes = std::vector<uint8_t>(12, 7)) {
    return Frame{.image = {.width = 2, .height = 2,
                           .pixels = std::make_shared<const std::vector<uint8_t>>(std::move(bytes))},
                 .frame_num = num,
                 .timestamp = static_cast<double>(num) / 2.0};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Opens once; every trigger call waiting on it proceeds from then on.
class Gate {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

const std::string kListening = "[trigger_thread] Listening for async trigger commands.";
const std::string kStopLine = "[trigger_thread] Received stop command.";
const std::string kExiting = "[trigger_thread] Exiting.";

struct Delivery {
    size_t trigger;  // index into the case's triggers
    uint64_t frame;
};

struct TranscriptCase {
    std::string name;
    std::vector<TriggerHandle> triggers;
    std::vector<Delivery> deliveries;  // in pipeline order
    bool send_stop;                    // else: release every sender
    std::vector<std::string> stdout_lines;
    std::string stderr_text;
};

void PrintTo(const TranscriptCase& c, std::ostream* os) { *os << c.name; }

class TriggerThreadTranscript : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(TriggerThreadTranscript, PrintsAndRunsInQueueOrder) {
    const TranscriptCase& c = GetParam();
    CaptureStdout();
    CaptureStderr();
    {
        TriggerThread thread = TriggerThread::spawn();
        std::vector<AsyncTrigger> wrappers;
        for (const auto& t : c.triggers) wrappers.emplace_back(t, thread.sender);
        for (const Delivery& d : c.deliveries) {
            Result<void> r = wrappers[d.trigger].on_frame(make_frame(d.frame));
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        }
        std::thread handle = std::move(thread.join_handle);
        if (c.send_stop) {
            EXPECT_TRUE(thread.sender.send(TriggerCommand::stop()).has_value());
        } else {
            // Every copy of the sender goes: the wrappers' and the thread's own.
            wrappers.clear();
            { TriggerSender last = std::move(thread.sender); }
        }
        handle.join();
    }
    std::string err = GetCapturedStderr();
    EXPECT_EQ(lines_of(GetCapturedStdout()), c.stdout_lines);
    EXPECT_EQ(err, c.stderr_text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerThreadTranscript,
    ::testing::Values(
        TranscriptCase{"TwoTriggersInterleaveFrameByFrame",
                       {announcing("A"), announcing("B")},
                       {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                       true,
                       {kListening, "A 0", "B 0", "A 1", "B 1", kStopLine, kExiting},
                       ""},
        TranscriptCase{"StopBehindFivePackets",
                       {announcing("A")},
                       {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}},
                       true,
                       {kListening, "A 0", "A 1", "A 2", "A 3", "A 4", kStopLine, kExiting},
                       ""},
        TranscriptCase{"IdleThreadEndsWhenEverySenderIsGone",
                       {announcing("A")},
                       {},
                       false,
                       {kListening, kExiting},
                       ""},
        TranscriptCase{"QueuedPacketsAreDrainedAfterTheLastSenderGoes",
                       {announcing("A"), announcing("B")},
                       {{0, 0}, {1, 0}, {0, 1}},
                       false,
                       {kListening, "A 0", "B 0", "A 1", kExiting},
                       ""},
        TranscriptCase{"FailingTriggerIsReportedAndTheNextPacketStillRuns",
                       {announcing("F", {0}), announcing("B")},
                       {{0, 0}, {1, 0}, {0, 1}},
                       true,
                       {kListening, "F 0", "B 0", "F 1", kStopLine, kExiting},
                       "Error in async trigger: F broke on 0\n"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(AsyncTrigger, QueuesAShareOfTheFrameNotACopy) {
    std::mutex mu;
    std::vector<Frame> seen;
    auto recorder = std::make_shared<FnTrigger>([&](const Frame& f) -> Result<void> {
        std::lock_guard lock(mu);
        seen.push_back(f);
        return {};
    });
    CaptureStdout();
    TriggerThread thread = TriggerThread::spawn();
    const uint8_t* original_bytes = nullptr;
    {
        AsyncTrigger a(recorder, thread.sender);
        AsyncTrigger b(recorder, thread.sender);
        // 13 bytes for a 2x2 picture: the frame arrives exactly as the pipeline built it.
        Frame frame = make_frame(7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
        original_bytes = frame.image.pixels->data();
        ASSERT_TRUE(a.on_frame(frame).has_value());
        ASSERT_TRUE(b.on_frame(frame).has_value());
    }
    ASSERT_TRUE(thread.sender.send(TriggerCommand::stop()).has_value());
    thread.join_handle.join();
    GetCapturedStdout();

    ASSERT_EQ(seen.size(), 2u);
    for (const Frame& got : seen) {
        EXPECT_EQ(got.image.width, 2u);
        EXPECT_EQ(got.image.height, 2u);
        EXPECT_EQ(got.frame_num, 7u);
        EXPECT_EQ(got.timestamp, 3.5);
        EXPECT_EQ(*got.image.pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
        // Both triggers read the very bytes the pipeline decoded into.
        EXPECT_EQ(got.image.pixels->data(), original_bytes);
    }
}

// The queue's byte limit counts each frame once, however many triggers it is queued for:
// with room for 100 bytes, frames of 60 bytes queue one at a time behind a busy thread,
// while the packets of one frame for three triggers all enter.
TEST(AsyncTrigger, QueueIsBoundedInFrameBytes) {
    Gate gate;
    std::latch busy(1);
    std::mutex order_mu;
    std::vector<uint64_t> order;
    auto slow = std::make_shared<FnTrigger>([&](const Frame& f) -> Result<void> {
        if (f.frame_num == 0) {
            busy.count_down();
            gate.wait();
        }
        std::lock_guard lock(order_mu);
        order.push_back(f.frame_num);
        return {};
    });
    CaptureStdout();
    TriggerThread thread = TriggerThread::spawn(100);
    AsyncTrigger a(slow, thread.sender), b(slow, thread.sender), c(slow, thread.sender);
    const auto big = [](uint64_t n) { return make_frame(n, std::vector<uint8_t>(60, static_cast<uint8_t>(n))); };
    ASSERT_TRUE(a.on_frame(big(0)).has_value());
    busy.wait();  // the thread holds frame 0's packet; the queue is empty

    std::mutex mu;
    std::condition_variable cv;
    int sent = 0;  // packets queued so far
    std::thread producer([&] {
        for (uint64_t n = 1; n <= 2; ++n) {
            Frame frame = big(n);
            for (const AsyncTrigger* w : {&a, &b, &c}) {
                EXPECT_TRUE(w->on_frame(frame).has_value());
                std::lock_guard lock(mu);
                ++sent;
                cv.notify_all();
            }
        }
    });
    {
        std::unique_lock lock(mu);
        // Frame 1 for all three triggers: 60 bytes counted once.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent >= 3; }));
        // Frame 2 would make 120 bytes: it waits although only 3 of 100 entries are used.
        EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return sent > 3; }));
        EXPECT_EQ(sent, 3);
    }
    gate.open();
    producer.join();
    ASSERT_TRUE(thread.sender.send(TriggerCommand::stop()).has_value());
    thread.join_handle.join();
    GetCapturedStdout();
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 1, 1, 2, 2, 2}));
}

TEST(AsyncTrigger, SendWaitsWhileAHundredEntriesAreQueued) {
    Gate gate;
    std::latch busy(1);
    std::vector<uint64_t> order;  // written by the trigger thread only, read after join
    auto slow = std::make_shared<FnTrigger>([&](const Frame& f) -> Result<void> {
        if (f.frame_num == 0) {
            busy.count_down();
            gate.wait();
        }
        order.push_back(f.frame_num);
        return {};
    });

    CaptureStdout();
    TriggerThread thread = TriggerThread::spawn();
    AsyncTrigger wrapper(slow, thread.sender);
    ASSERT_TRUE(wrapper.on_frame(make_frame(0)).has_value());
    busy.wait();  // the thread now holds frame 0 and takes nothing else

    std::mutex mu;
    std::condition_variable cv;
    uint64_t sent = 0;
    std::thread producer([&] {
        for (uint64_t n = 1; n <= 101; ++n) {
            EXPECT_TRUE(wrapper.on_frame(make_frame(n)).has_value());
            std::lock_guard lock(mu);
            sent = n;
            cv.notify_all();
        }
    });

    {
        std::unique_lock lock(mu);
        // A hundred entries fit behind the busy one...
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent >= 100; }));
        // ...and the next send stays inside `on_frame` while nothing is taken off the queue.
        EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return sent > 100; }));
        EXPECT_EQ(sent, 100u);
    }
    gate.open();
    producer.join();
    EXPECT_EQ(sent, 101u);

    ASSERT_TRUE(thread.sender.send(TriggerCommand::stop()).has_value());
    thread.join_handle.join();
    GetCapturedStdout();
    std::vector<uint64_t> expected(102);
    for (uint64_t n = 0; n < 102; ++n) expected[n] = n;
    EXPECT_EQ(order, expected);
}

TEST(AsyncTrigger, StopReleasesWhatIsQueuedBehindIt) {
    Gate gate;
    std::latch busy(1);
    auto first = std::make_shared<FnTrigger>([&](const Frame&) -> Result<void> {
        busy.count_down();
        gate.wait();
        return {};
    });
    std::atomic<int> late_calls = 0;
    auto late = std::make_shared<FnTrigger>([&](const Frame&) -> Result<void> {
        ++late_calls;
        return {};
    });
    std::weak_ptr<Trigger> late_watch = late;

    CaptureStdout();
    TriggerThread thread = TriggerThread::spawn();
    ASSERT_TRUE(AsyncTrigger(first, thread.sender).on_frame(make_frame(0)).has_value());
    busy.wait();
    ASSERT_TRUE(thread.sender.send(TriggerCommand::stop()).has_value());
    ASSERT_TRUE(AsyncTrigger(late, thread.sender).on_frame(make_frame(1)).has_value());
    late.reset();  // the queued packet now holds the only share
    EXPECT_FALSE(late_watch.expired());

    gate.open();
    thread.join_handle.join();
    EXPECT_EQ(lines_of(GetCapturedStdout()), (std::vector<std::string>{kListening, kStopLine, kExiting}));
    EXPECT_EQ(late_calls, 0);
    EXPECT_TRUE(late_watch.expired());
}

TEST(AsyncTrigger, SendAfterTheThreadExitedFailsAndCarriesThePacket) {
    auto target = announcing("A");
    CaptureStdout();
    TriggerThread thread = TriggerThread::spawn();
    AsyncTrigger wrapper(target, thread.sender);
    ASSERT_TRUE(thread.sender.send(TriggerCommand::stop()).has_value());
    thread.join_handle.join();

    long shares_before = target.use_count();
    {
        Result<void> r = wrapper.on_frame(make_frame(3));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "sending on a closed channel");
        ASSERT_TRUE(r.error().source());
        EXPECT_EQ(r.error().source()->display(), "sending on a closed channel");
        // The unsent packet, with its share of the trigger, lives inside the error.
        EXPECT_EQ(target.use_count(), shares_before + 1);
    }
    EXPECT_EQ(target.use_count(), shares_before);

    Result<void> stop = thread.sender.send(TriggerCommand::stop());
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(stop.error().message(), "sending on a closed channel");
    EXPECT_EQ(lines_of(GetCapturedStdout()), (std::vector<std::string>{kListening, kStopLine, kExiting}));
}

}  // namespace
}  // namespace zelvane
