// The event loop: timer order and cancellation, posting from many threads,
// socket readiness on loopback pairs, unwatching from handlers and from
// other threads racing them, stopping, and a loop thread ended by a forced
// unwind inside a handler.
#include "socket/event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "socket/timing.h"
#include "tests/socket/loop_fixtures.h"
#include "tests/support/process_probe.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

using namespace std::chrono_literals;
using rtk::EventLoop;
using rtktest::LoopbackPair;
using rtktest::settle;
using rtktest::waitUntil;
using Clock = EventLoop::Clock;
using Interest = EventLoop::Interest;

// Everything the socket holds right now, as text; "<closed>" at the end of
// the stream.
std::string drain(rtk::os::SocketHandle s) {
    std::string out;
    uint8_t buf[4096];
    for (;;) {
        const rtk::os::IoResult r = rtk::os::receive(s, buf, sizeof buf);
        if (r.status == rtk::os::IoStatus::Ok) {
            out.append(reinterpret_cast<const char*>(buf), r.count);
            continue;
        }
        if (r.status == rtk::os::IoStatus::Closed) out += "<closed>";
        return out;
    }
}

// The process's thread count before a test starts its loop. One thread is
// started and joined first: some runtimes (the thread sanitizer) add a
// helper thread of their own at the first thread start.
int threadsBeforeLoop() {
    std::thread([] {}).join();
    return rtktest::threadCount();
}

// ---------------------------------------------------------------------------
// Timers

TEST(EventLoopTimers, RunInDeadlineOrderAndNeverAfterCancel) {
    EventLoop loop;
    std::vector<int> fired;  // written on the loop thread, read after stop()
    // Armed while the loop is stopped, so the order depends on the deadlines
    // alone: many timers on 40 distinct deadlines (ties run in arming order),
    // every third one cancelled.
    const Clock::time_point base = Clock::now() + 20ms;
    constexpr int kTimers = 3000;
    std::vector<EventLoop::TimerId> ids;
    std::vector<std::pair<Clock::time_point, int>> expected;
    for (int i = 0; i < kTimers; ++i) {
        const Clock::time_point when = base + std::chrono::milliseconds((i * 7919) % 40);
        ids.push_back(loop.at(when, [&fired, i] { fired.push_back(i); }));
        if (i % 3 != 0) expected.emplace_back(when, i);
    }
    for (int i = 0; i < kTimers; i += 3) EXPECT_TRUE(loop.cancel(ids[static_cast<std::size_t>(i)]));
    EXPECT_FALSE(loop.cancel(ids[0])) << "a second cancel finds nothing";

    // In one later turn: A cancels B (same deadline, armed after A), C arms
    // a zero-delay timer D, which runs only after every timer of that turn.
    const Clock::time_point last = base + 50ms;
    EventLoop::TimerId b{};
    loop.at(last, [&] {
        fired.push_back(-3);                            // C
        loop.after(0ms, [&] { fired.push_back(-4); });  // D
    });
    loop.at(last, [&] {
        fired.push_back(-1);  // A
        EXPECT_TRUE(loop.cancel(b));
    });
    b = loop.at(last, [&] { fired.push_back(-2); });
    loop.at(last, [&] { fired.push_back(-5); });  // E

    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<int> want;
    for (const auto& e : expected) want.push_back(e.second);
    want.insert(want.end(), {-3, -1, -5, -4});

    // A timer at the end of time: armed without overflow, never due.
    const EventLoop::TimerId never = loop.after(Clock::duration::max(), [&] { fired.push_back(-100); });
    const EventLoop::TimerId neverPeriodic =
        loop.every(Clock::duration::max(), [&] { fired.push_back(-101); });

    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(waitUntil([&] { return loop.timerCount() == 2; }));
    EXPECT_TRUE(loop.cancel(never));
    EXPECT_TRUE(loop.cancel(neverPeriodic));
    loop.stop();
    EXPECT_EQ(fired, want);
}

TEST(EventLoopTimers, PeriodicRunsUntilCancelledAndCancelWaitsForARunningCallback) {
    EventLoop loop;
    ASSERT_TRUE(loop.start());

    // Cancelled from its own callback on the fifth run.
    std::atomic<int> runs{0};
    EventLoop::TimerId self{};
    ASSERT_TRUE(loop.runAndWait([&] {
        self = loop.every(1ms, [&] {
            if (++runs == 5) {
                EXPECT_TRUE(loop.cancel(self));
            }
        });
    }));

    // Cancelled from this thread while its callback runs: cancel() returns
    // only after the callback has.
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    const EventLoop::TimerId slow = loop.every(1ms, [&] {
        inside = true;
        ++calls;
        std::this_thread::sleep_for(20ms);
        inside = false;
    });
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
    EXPECT_TRUE(loop.cancel(slow));
    EXPECT_FALSE(inside.load());
    const int callsAtCancel = calls;

    ASSERT_TRUE(waitUntil([&] { return runs.load() == 5 && loop.timerCount() == 0; }));
    settle(loop);
    EXPECT_EQ(runs.load(), 5);
    EXPECT_EQ(calls.load(), callsAtCancel);
    EXPECT_FALSE(loop.cancel(slow));
}

TEST(EventLoopTimers, TheLibraryTimeScaleAppliesOnlyWhereAsked) {
    rtk::setTimeScale(0.001);
    EventLoop loop;
    ASSERT_TRUE(loop.start());
    std::atomic<bool> scaledFired{false}, realFired{false}, realAtScaled{false};
    // 100 s at the library's scale (0.1 s here) against 100 s of real time.
    const EventLoop::TimerId real = loop.after(100s, [&] { realFired = true; });
    loop.after(
        100s,
        [&] {
            realAtScaled = realFired.load();
            scaledFired = true;
        },
        EventLoop::Scale::Library);
    const bool fired = waitUntil([&] { return scaledFired.load(); });
    rtk::setTimeScale(1.0);
    ASSERT_TRUE(fired);
    EXPECT_FALSE(realAtScaled.load());
    EXPECT_TRUE(loop.cancel(real));
}

// ---------------------------------------------------------------------------
// Posting

TEST(EventLoopPosting, TasksFromManyThreadsAllRunOnTheLoopInPerThreadOrder) {
    EventLoop loop;
    ASSERT_TRUE(loop.start());
    constexpr int kThreads = 8;
    constexpr int kTasks = 2000;
    std::vector<std::vector<int>> seen(kThreads);  // loop thread only
    std::atomic<int> offLoop{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i) {
                EXPECT_TRUE(loop.post([&, t, i] {
                    if (!loop.onLoopThread()) ++offLoop;
                    seen[static_cast<std::size_t>(t)].push_back(i);
                }));
                if (i % 97 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(loop.runAndWait([] {}));  // behind every task above
    EXPECT_EQ(offLoop.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        const auto& v = seen[static_cast<std::size_t>(t)];
        ASSERT_EQ(v.size(), static_cast<std::size_t>(kTasks)) << "thread " << t;
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << "thread " << t;
    }
}

TEST(EventLoopPosting, RunAndWaitRunsOnceOrTellsThatItDidNot) {
    EventLoop loop;
    int value = 0;
    EXPECT_FALSE(loop.runAndWait([&] { value = 1; })) << "not started";
    EXPECT_FALSE(loop.post([&] { value = 1; }));
    EXPECT_EQ(value, 0);

    ASSERT_TRUE(loop.start());
    EXPECT_TRUE(loop.runAndWait([&] { value = 2; }));
    EXPECT_EQ(value, 2);

    // On the loop thread it runs at once, inside the caller.
    std::vector<std::string> order;
    ASSERT_TRUE(loop.runAndWait([&] {
        order.push_back("outer");
        EXPECT_TRUE(loop.runAndWait([&] { order.push_back("inner"); }));
        order.push_back("after");
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "after"}));

    // A task that stops the loop: one queued behind it, or refused, never runs.
    std::atomic<bool> stopperIn{false}, lateRan{false};
    ASSERT_TRUE(loop.post([&] {
        stopperIn = true;
        std::this_thread::sleep_for(20ms);
        loop.stop();
    }));
    ASSERT_TRUE(waitUntil([&] { return stopperIn.load(); }));
    EXPECT_FALSE(loop.runAndWait([&] { lateRan = true; }));
    loop.stop();
    EXPECT_FALSE(lateRan.load());
}

// ---------------------------------------------------------------------------
// Sockets

TEST(EventLoopSockets, HandlersFollowTheInterest) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    EventLoop loop;
    ASSERT_TRUE(loop.start());

    std::mutex m;
    std::string received;
    int writable = 0;
    bool closed = false;
    std::atomic<EventLoop::WatchId> id{EventLoop::WatchId::None};
    id = loop.watch(pair.handle(), Interest::Read, [&](EventLoop::Readiness r) {
        std::lock_guard<std::mutex> lock(m);
        if (r.writable) {
            ++writable;
            loop.setInterest(id, Interest::None);  // level-triggered: drop it once served
        }
        if (r.readable) {
            const std::string got = drain(pair.handle());
            received += got;
            if (got.find("<closed>") != std::string::npos) {
                closed = true;
                loop.unwatch(id);
            }
        }
    });
    ASSERT_NE(id.load(), EventLoop::WatchId::None);
    auto state = [&] {
        std::lock_guard<std::mutex> lock(m);
        return received + "|" + std::to_string(writable) + (closed ? "|closed" : "");
    };

    settle(loop);
    EXPECT_EQ(state(), "|0") << "nothing to read yet";
    ASSERT_TRUE(pair.send("hello"));
    ASSERT_TRUE(waitUntil([&] { return state() == "hello|0"; })) << state();

    ASSERT_TRUE(loop.setInterest(id, Interest::Write));
    ASSERT_TRUE(waitUntil([&] { return state() == "hello|1"; })) << state();

    // No interest: data waits in the socket, unreported.
    ASSERT_TRUE(pair.send(" world"));
    settle(loop);
    EXPECT_EQ(state(), "hello|1");
    ASSERT_TRUE(loop.setInterest(id, Interest::Read));
    ASSERT_TRUE(waitUntil([&] { return state() == "hello world|1"; })) << state();

    // The peer's close is readable; the handler reads it and unwatches.
    rtksim::net::shutdownWrite(pair.peer);
    ASSERT_TRUE(waitUntil([&] { return state() == "hello world<closed>|1|closed"; })) << state();
    EXPECT_EQ(loop.watchCount(), 0u);
    EXPECT_FALSE(loop.setInterest(id, Interest::Read));
    EXPECT_EQ(loop.watch(rtk::os::kNoSocket, Interest::Read, [](EventLoop::Readiness) {}),
              EventLoop::WatchId::None);
}

TEST(EventLoopSockets, UnwatchInsideAHandlerTakesEffectAtOnce) {
    // Both sockets are ready in the same turn: whichever handler runs first
    // unwatches the other, which then never runs. A third unwatches itself
    // and is not called again although its data stays unread.
    LoopbackPair a, b, c;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EventLoop loop;
    std::atomic<int> abCalls{0}, cCalls{0};
    std::atomic<EventLoop::WatchId> ida{}, idb{}, idc{};
    ida = loop.watch(a.handle(), Interest::Read, [&](EventLoop::Readiness) {
        ++abCalls;
        EXPECT_TRUE(loop.unwatch(idb));
        loop.unwatch(ida);
    });
    idb = loop.watch(b.handle(), Interest::Read, [&](EventLoop::Readiness) {
        ++abCalls;
        EXPECT_TRUE(loop.unwatch(ida));
        loop.unwatch(idb);
    });
    idc = loop.watch(c.handle(), Interest::Read, [&](EventLoop::Readiness) {
        ++cCalls;
        EXPECT_TRUE(loop.unwatch(idc));
    });
    ASSERT_TRUE(a.send("x") && b.send("y") && c.send("z"));
    bool readyA = false;
    ASSERT_EQ(rtksim::net::waitReadable(&a.local, &readyA, 1, 10000), 1);
    ASSERT_TRUE(loop.start());  // the first wait sees all three
    ASSERT_TRUE(waitUntil([&] { return loop.watchCount() == 0; }));
    settle(loop);
    EXPECT_EQ(abCalls.load(), 1);
    EXPECT_EQ(cCalls.load(), 1);
}

// What a handler touches: freed by the thread that unwatched, right after
// unwatch() returns. Were a handler still running, the sanitizers would see
// it (use after free, data race).
struct Victim {
    std::atomic<int> calls{0};
    bool inside = false;
    std::size_t bytes = 0;
};

TEST(EventLoopSockets, UnwatchFromOtherThreadsWaitsForARunningHandler) {
    EventLoop loop;
    ASSERT_TRUE(loop.start());
    constexpr int kRounds = 30;
    constexpr int kPairs = 3;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<LoopbackPair>> pairs;
        std::vector<std::thread> threads;
        std::atomic<bool> stopWriting{false};
        for (int k = 0; k < kPairs; ++k) {
            pairs.push_back(std::make_unique<LoopbackPair>());
            ASSERT_TRUE(pairs.back()->ok());
        }
        for (int k = 0; k < kPairs; ++k) {
            LoopbackPair& p = *pairs[static_cast<std::size_t>(k)];
            auto* victim = new Victim;
            const rtk::os::SocketHandle s = p.handle();
            // Pair 0 also unwatches itself from its handler, racing the thread.
            auto self = std::make_shared<std::atomic<EventLoop::WatchId>>();
            const bool selfUnwatch = k == 0;
            *self =
                loop.watch(s, Interest::Read, [&loop, victim, s, self, selfUnwatch](EventLoop::Readiness) {
                    victim->inside = true;
                    uint8_t buf[512];
                    const rtk::os::IoResult r = rtk::os::receive(s, buf, sizeof buf);
                    if (r.status == rtk::os::IoStatus::Ok) victim->bytes += r.count;
                    const int n = ++victim->calls;
                    std::this_thread::yield();
                    victim->inside = false;
                    if (selfUnwatch && n == 7) loop.unwatch(*self);
                });
            ASSERT_NE(self->load(), EventLoop::WatchId::None);
            threads.emplace_back([&p, &stopWriting] {
                const std::string chunk(64, 'd');
                while (!stopWriting && p.send(chunk)) std::this_thread::yield();
            });
            threads.emplace_back([&loop, victim, self, round, k] {
                const int after = 1 + (round + k) % 6;
                EXPECT_TRUE(waitUntil([&] { return victim->calls.load() >= after; }));
                loop.unwatch(*self);
                EXPECT_FALSE(victim->inside);
                EXPECT_GT(victim->bytes, 0u);
                delete victim;
            });
        }
        // The unwatchers end first; then the writers are stopped (a shutdown
        // ends a send blocked on a full socket).
        for (std::size_t i = 1; i < threads.size(); i += 2) threads[i].join();
        stopWriting = true;
        for (auto& p : pairs) rtksim::net::shutdownBoth(p->peer);
        for (std::size_t i = 0; i < threads.size(); i += 2) threads[i].join();
        ASSERT_EQ(loop.watchCount(), 0u) << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// Stopping

TEST(EventLoopStop, FromInsideACallbackTheThreadEndsWhenItReturns) {
    const int threadsBefore = threadsBeforeLoop();
    EventLoop loop;
    std::vector<std::string> log;  // loop thread, read after stop()
    std::atomic<bool> inStopper{false};
    const Clock::time_point when = Clock::now() + 5ms;
    loop.at(when, [&] {
        loop.stop();
        EXPECT_FALSE(loop.running());
        EXPECT_FALSE(loop.post([] {}));
        inStopper = true;
        std::this_thread::sleep_for(10ms);
        log.push_back("stopper returned");
    });
    loop.at(when, [&] { log.push_back("same turn"); });
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(waitUntil([&] { return inStopper.load(); }));
    loop.stop();  // joins
    EXPECT_EQ(log, (std::vector<std::string>{"stopper returned"}));
    if (threadsBefore > 0) {
        // A joined thread may linger in the process's list a moment longer.
        EXPECT_TRUE(waitUntil([&] { return rtktest::threadCount() == threadsBefore; }));
    }

    // Registrations stay: after a restart the second timer runs.
    EXPECT_EQ(loop.timerCount(), 1u);
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(waitUntil([&] { return loop.timerCount() == 0; }));
    loop.stop();
    EXPECT_EQ(log, (std::vector<std::string>{"stopper returned", "same turn"}));
}

TEST(EventLoopStop, FromAnotherThreadItWaitsForTheRunningCallbackAndTheThread) {
    const int threadsBefore = threadsBeforeLoop();
    EventLoop loop;
    ASSERT_TRUE(loop.start());
    EXPECT_TRUE(loop.start()) << "already running";
    std::atomic<bool> inside{false};
    std::atomic<int> ticks{0};
    loop.every(1ms, [&] { ++ticks; });
    ASSERT_TRUE(loop.post([&] {
        inside = true;
        std::this_thread::sleep_for(30ms);
        inside = false;
    }));
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
    loop.stop();
    EXPECT_FALSE(inside.load());
    EXPECT_FALSE(loop.running());
    const int ticksAtStop = ticks;
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ticks.load(), ticksAtStop);
    if (threadsBefore > 0) {
        // A joined thread may linger in the process's list a moment longer.
        EXPECT_TRUE(waitUntil([&] { return rtktest::threadCount() == threadsBefore; }));
    }
    loop.stop();  // a second stop does nothing
}

TEST(EventLoopStop, TheLoopMayBeDestroyedByItsOwnCallback) {
    const int threadsBefore = threadsBeforeLoop();
    auto* loop = new EventLoop;
    ASSERT_TRUE(loop->start());
    std::atomic<bool> deleted{false};
    auto token = std::make_shared<int>(1);  // released with the task, on the loop thread
    std::weak_ptr<int> watchToken = token;
    ASSERT_TRUE(loop->post([loop, &deleted, token] {
        delete loop;
        deleted = true;
    }));
    token.reset();
    ASSERT_TRUE(waitUntil([&] { return deleted.load() && watchToken.expired(); }));
    if (threadsBefore > 0) {
        EXPECT_TRUE(waitUntil([&] { return rtktest::threadCount() == threadsBefore; }));
    }
}

// ---------------------------------------------------------------------------
// Callbacks that throw or end their thread

TEST(EventLoopFaults, AnExceptionIsReportedAndTheLoopGoesOn) {
    EventLoop loop;
    std::mutex m;
    std::vector<std::string> faults;
    loop.setFaultHandler([&](const char* what) {
        std::lock_guard<std::mutex> lock(m);
        faults.emplace_back(what);
    });
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(loop.post([] { throw std::runtime_error("boom"); }));
    loop.after(0ms, [] { throw 42; });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return faults.size() == 2;
    }));
    EXPECT_TRUE(loop.runAndWait([] {}));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(faults[0], "boom");
    EXPECT_EQ(faults[1], "an exception of unknown type");
}

#if !defined(_WIN32)
// A host runtime ending the thread inside its callback: a forced unwind.
[[noreturn]] void endThisThread() {
    pthread_exit(nullptr);
}
#endif

TEST(EventLoopFaults, AHandlerThatEndsTheThreadLeavesTheLoopStoppedAndNobodyWaiting) {
#if defined(_WIN32)
    GTEST_SKIP() << "no forced unwind of a thread here";
#else
    const int threadsBefore = threadsBeforeLoop();
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    EventLoop loop;
    ASSERT_TRUE(loop.start());
    std::atomic<int> ticks{0};
    loop.every(1ms, [&] { ++ticks; });

    std::atomic<bool> inside{false};
    auto token = std::make_shared<int>(1);  // held by the handler
    std::weak_ptr<int> handlerAlive = token;
    const EventLoop::WatchId id = loop.watch(pair.handle(), Interest::Read, [&, token](EventLoop::Readiness) {
        inside = true;
        std::this_thread::sleep_for(20ms);
        endThisThread();
    });
    token.reset();
    ASSERT_TRUE(pair.send("x"));
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }));

    // A caller waiting for a task, and one waiting for the handler: both are
    // released when the thread is gone.
    std::atomic<bool> lateRan{false};
    bool waited = true;
    std::thread other([&] { waited = loop.runAndWait([&] { lateRan = true; }); });
    loop.unwatch(id);
    other.join();
    EXPECT_FALSE(waited);
    EXPECT_FALSE(lateRan.load());
    EXPECT_FALSE(loop.running());
    EXPECT_FALSE(loop.post([] {}));
    EXPECT_TRUE(handlerAlive.expired()) << "the handler was released";

    // The loop starts again (joining the dead thread) with its timers.
    ASSERT_TRUE(loop.start());
    const int ticksBefore = ticks;
    EXPECT_TRUE(waitUntil([&] { return ticks.load() > ticksBefore + 2; }));
    loop.stop();
    if (threadsBefore > 0) {
        // A joined thread may linger in the process's list a moment longer.
        EXPECT_TRUE(waitUntil([&] { return rtktest::threadCount() == threadsBefore; }));
    }
#endif
}

}  // namespace
