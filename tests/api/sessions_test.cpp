// Many sessions in one process: each connects, streams, drops and
// reconnects on its own while others are made and destroyed around it, on
// several host threads at once (the TSan build checks the sharing).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/rtkhost_session.h"
#include "socket/timing.h"
#include "tests/support/process_probe.h"
#include "tools/sim/simulator.h"

namespace {

using namespace std::chrono_literals;

struct Seen {
    std::atomic<int> connected{0};
    std::atomic<int> lost{0};
    std::atomic<int> positions{0};
};

void onEvent(void* user, const rtk_event* e) {
    auto* seen = static_cast<Seen*>(user);
    if (e->kind == RTK_EVENT_CONNECT && e->code == 1000) ++seen->connected;
    if (e->kind == RTK_EVENT_CONNECT && e->code == 1003) ++seen->lost;
    if (e->kind == RTK_EVENT_GGA) ++seen->positions;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

rtk_session* makeSession(uint16_t port, uint32_t queue) {
    rtk_session_config c{};
    c.struct_size = sizeof c;
    c.host = "127.0.0.1";
    c.port = port;
    c.queue_capacity = queue;
    return rtk_session_create(&c);
}

TEST(Sessions, ManyConnectDropAndGoConcurrently) {
    rtk::setTimeScale(0.01);
    constexpr int kReceivers = 6;
    constexpr int kRounds = 4;
    std::vector<std::unique_ptr<rtksim::Simulator>> sims;
    for (int i = 0; i < kReceivers; ++i) {
        rtksim::SimOptions o;
        o.nmeaIntervalMs = 10;
        // Every connection drops after the handshake and a few commands.
        o.dropAfterFrames = 8;
        sims.push_back(std::make_unique<rtksim::Simulator>(o));
        ASSERT_TRUE(sims.back()->start());
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < kReceivers; ++i) {
        hosts.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                Seen seen;
                rtk_session* s = makeSession(sims[static_cast<std::size_t>(i)]->port(), round % 2 ? 32 : 0);
                if (!s) {
                    ++failures;
                    return;
                }
                rtk_session_set_callback(s, onEvent, &seen);
                rtk_connect(s);
                if (!waitUntil([&] { return seen.connected.load() >= 1; }, 10s)) ++failures;
                // Commands race the drops; their results do not matter here.
                for (int k = 0; k < 10; ++k) rtk_read_mainframe(s);
                rtk_event e;
                while (rtk_session_next_event(s, &e) == 1) {
                }
                if (round % 2 == 0) waitUntil([&] { return seen.lost.load() >= 1; }, 2s);
                rtk_session_destroy(s);
            }
        });
    }
    for (auto& t : hosts) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto& sim : sims) EXPECT_GE(sim->connections(), kRounds);
    rtk::setTimeScale(1.0);
}

// Every session is served by the one I/O thread: a fleet connected and
// streaming adds that thread to the process and no other (no thread per
// session, no heartbeat thread), and destroying the last session ends it.
TEST(Sessions, ShareOneIoThread) {
    // Under wine the count also shows threads of wine's own that come and go
    // (and no handle count is kept): exact counts are checked elsewhere only.
    if (rtktest::openHandleCount() < 0) GTEST_SKIP() << "no exact thread count here";
    rtk::setTimeScale(0.01);
    constexpr int kReceivers = 8;
    std::vector<std::unique_ptr<rtksim::Simulator>> sims;
    for (int i = 0; i < kReceivers; ++i) {
        rtksim::SimOptions o;
        o.nmeaIntervalMs = 10;
        sims.push_back(std::make_unique<rtksim::Simulator>(o));
        ASSERT_TRUE(sims.back()->start());
    }
    // Counted from here: the simulators' threads (and a sanitizer's) are no
    // part of it.
    const int withSimulators = rtktest::threadCount();
    std::vector<Seen> seen(kReceivers);
    std::vector<rtk_session*> sessions;
    for (int i = 0; i < kReceivers; ++i) {
        rtk_session* s = makeSession(sims[static_cast<std::size_t>(i)]->port(), 0);
        ASSERT_NE(s, nullptr);
        rtk_session_set_callback(s, onEvent, &seen[static_cast<std::size_t>(i)]);
        rtk_connect(s);
        sessions.push_back(s);
    }
    for (const Seen& one : seen) {
        EXPECT_TRUE(waitUntil([&] { return one.connected.load() >= 1 && one.positions.load() >= 3; }, 10s));
    }
    EXPECT_EQ(rtktest::threadCount(), withSimulators + 1)
        << "one I/O thread for " << kReceivers << " sessions";
    for (rtk_session* s : sessions) rtk_session_destroy(s);
    EXPECT_EQ(rtktest::threadCountSettling(withSimulators), withSimulators)
        << "the last session ends the I/O thread";
    rtk::setTimeScale(1.0);
}

// A session has no registration that asks for whole listings: pages are
// joined only while rtk_read_static_file_list_all runs, so a page read alone
// is never reported as the whole directory, also when the host asks for the
// whole listing from inside that page's callback.
struct Listing {
    rtk_session* session = nullptr;
    std::atomic<int> connected{0};
    std::atomic<int> pages{0};
    std::mutex mutex;
    std::vector<int32_t> wholeListings;  // totals
};

void onListingEvent(void* user, const rtk_event* e) {
    auto* l = static_cast<Listing*>(user);
    if (e->kind == RTK_EVENT_CONNECT && e->code == 1000) ++l->connected;
    if (e->kind == RTK_EVENT_STATIC_FILE_LIST && e->code == 4 && l->pages++ == 0) {
        rtk_read_static_file_list_all(l->session);
    }
    if (e->kind == RTK_EVENT_STATIC_FILE_LIST_ALL) {
        std::lock_guard<std::mutex> lock(l->mutex);
        l->wholeListings.push_back(e->code);
    }
}

TEST(Sessions, OnlyAWholeListingIsReportedAsOne) {
    rtk::setTimeScale(0.01);
    rtksim::Simulator sim{rtksim::SimOptions{}};
    ASSERT_TRUE(sim.start());
    Listing l;
    l.session = makeSession(sim.port(), 0);
    ASSERT_NE(l.session, nullptr);
    rtk_session_set_callback(l.session, onListingEvent, &l);
    rtk_connect(l.session);
    ASSERT_TRUE(waitUntil([&] { return l.connected.load() >= 1; }, 10s));
    // The last page (4 of 20 entries); its callback asks for everything.
    ASSERT_EQ(rtk_read_static_file_list(l.session, 8, 16), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(l.mutex);
            return !l.wholeListings.empty();
        },
        5s));
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        EXPECT_EQ(l.wholeListings, std::vector<int32_t>{20});
    }
    rtk_session_destroy(l.session);
    rtk::setTimeScale(1.0);
}

}  // namespace
