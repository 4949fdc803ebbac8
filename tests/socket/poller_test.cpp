// The readiness poller under the event loop: wake-ups from many threads are
// never lost, and a parked socket reports nothing, not even a failure.
#include "socket/poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/socket/loop_fixtures.h"

namespace {

using namespace std::chrono_literals;
using rtk::os::Poller;
using rtk::os::PollEvent;
using rtktest::LoopbackPair;
using rtktest::waitUntil;

TEST(Poller, WakeUpsFromManyThreadsAreNeverLost) {
    auto poller = Poller::create();
    ASSERT_NE(poller, nullptr);
    // A socket the test can make readable, to free a waiter that a lost
    // wake-up would leave waiting for ever.
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(poller->add(pair.handle(), 1, rtk::os::kPollReadable));

    std::atomic<bool> wakersDone{false}, waiterStarted{false};
    std::atomic<int> waits{0};
    std::atomic<bool> finalWaitBegun{false}, finalWaitEnded{false}, endedBySocket{false};
    std::thread waiter([&] {
        std::vector<PollEvent> events;
        waiterStarted = true;
        while (!wakersDone) {
            poller->wait(-1ns, events);
            ++waits;
        }
        finalWaitBegun = true;
        // Ended by the wake() below, or (only when wake-ups were lost) by
        // the socket.
        poller->wait(-1ns, events);
        endedBySocket = !events.empty();
        finalWaitEnded = true;
    });
    EXPECT_TRUE(waitUntil([&] { return waiterStarted.load(); }));
    std::vector<std::thread> wakers;
    for (int t = 0; t < 4; ++t) {
        wakers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                poller->wake();
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& w : wakers) w.join();
    wakersDone = true;
    poller->wake();  // ends the loop's last wait
    const bool begun = waitUntil([&] { return finalWaitBegun.load(); }, 20s);
    if (begun) {
        std::this_thread::sleep_for(5ms);  // let it enter the wait (not needed to pass)
        poller->wake();
    }
    const bool woken = waitUntil([&] { return finalWaitEnded.load(); }, 20s);
    if (!begun || !woken) pair.send("x");  // frees the waiter
    waiter.join();
    EXPECT_TRUE(begun) << "a wake-up was lost while the wakers ran";
    EXPECT_TRUE(woken && !endedBySocket.load()) << "the last wake-up was lost";
    EXPECT_GT(waits.load(), 0);
    poller->remove(pair.handle());
}

TEST(Poller, AParkedSocketReportsNothing) {
    auto poller = Poller::create();
    ASSERT_NE(poller, nullptr);
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(poller->add(pair.handle(), 7, rtk::os::kPollReadable));
    ASSERT_TRUE(pair.send("data"));
    rtksim::net::closeFd(pair.peer);  // data, end of stream, and a failure to come
    pair.peer = -1;

    std::vector<PollEvent> events;
    ASSERT_TRUE(waitUntil([&] { return poller->wait(0ns, events) && !events.empty(); }));
    EXPECT_EQ(events[0].key, 7u);
    EXPECT_NE(events[0].flags & rtk::os::kPollReadable, 0u);

    ASSERT_TRUE(poller->modify(pair.handle(), 7, rtk::os::kPollNone));
    ASSERT_TRUE(poller->wait(0ns, events));
    EXPECT_TRUE(events.empty());

    ASSERT_TRUE(poller->modify(pair.handle(), 7, rtk::os::kPollReadable));
    ASSERT_TRUE(poller->wait(0ns, events));
    ASSERT_EQ(events.size(), 1u);
    poller->remove(pair.handle());
    ASSERT_TRUE(poller->wait(0ns, events));
    EXPECT_TRUE(events.empty());
}

}  // namespace
