// A receiver given by name is looked up while the one I/O thread goes on
// serving every other session: the look-up is polled, never waited for, and
// a close gives it up at once. The name "localhost" is held by the test hook
// (socket/name_lookup.h), so no name server is asked; were the hook not
// there, the name would still resolve on this machine alone.
#include "socket/name_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/rtkhost.h"
#include "api/rtkhost_session.h"
#include "socket/timing.h"
#include "tools/sim/simulator.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kHeldName = "localhost";

struct Seen {
    std::atomic<int> connected{0};
    std::atomic<int> connectFailed{0};
    std::atomic<int> positions{0};
    std::mutex mutex;
    std::vector<std::string> logs;

    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

void onEvent(void* user, const rtk_event* e) {
    auto* seen = static_cast<Seen*>(user);
    if (e->kind == RTK_EVENT_CONNECT && e->code == 1000) ++seen->connected;
    if (e->kind == RTK_EVENT_CONNECT && e->code == 1002) ++seen->connectFailed;
    if (e->kind == RTK_EVENT_GGA) ++seen->positions;
    if (e->kind == RTK_EVENT_LOG) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->logs.emplace_back(e->text);
    }
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

rtk_session* makeSession(const char* host, uint16_t port, Seen& seen, uint32_t connectTimeoutMs = 0) {
    rtk_session_config c{};
    c.struct_size = sizeof c;
    c.host = host;
    c.port = port;
    c.connect_timeout_ms = connectTimeoutMs;
    rtk_session* s = rtk_session_create(&c);
    if (s) rtk_session_set_callback(s, onEvent, &seen);
    return s;
}

std::unique_ptr<rtksim::Simulator> streamingSimulator() {
    rtksim::SimOptions o;
    o.nmeaIntervalMs = 10;
    auto sim = std::make_unique<rtksim::Simulator>(o);
    return sim->start() ? std::move(sim) : nullptr;
}

class NameLookupTest : public ::testing::Test {
  protected:
    void SetUp() override { rtk::setTimeScale(0.01); }
    void TearDown() override { rtk::setTimeScale(1.0); }
};

// While one session's look-up is under way, another session connects and
// streams on the same I/O thread; once the name is answered, the first one
// connects too.
TEST_F(NameLookupTest, ALookupUnderWayStallsNoOtherSession) {
    auto named = streamingSimulator();
    auto numbered = streamingSimulator();
    ASSERT_TRUE(named && numbered);
    rtk::LookupHold hold(kHeldName);
    Seen waiting, streaming;
    rtk_session* a = makeSession(kHeldName, named->port(), waiting);
    rtk_session* b = makeSession("127.0.0.1", numbered->port(), streaming);
    ASSERT_TRUE(a && b);
    rtk_connect(a);
    ASSERT_TRUE(waitUntil([&] { return hold.pending() == 1; }));
    rtk_connect(b);
    EXPECT_TRUE(
        waitUntil([&] { return streaming.connected.load() == 1 && streaming.positions.load() >= 20; }));
    EXPECT_EQ(hold.pending(), 1);
    EXPECT_EQ(waiting.connected.load(), 0);
    EXPECT_EQ(named->connections(), 0);

    hold.release();
    EXPECT_TRUE(waitUntil([&] { return waiting.connected.load() == 1 && waiting.positions.load() >= 3; }));
    EXPECT_EQ(hold.pending(), 0);
    EXPECT_EQ(waiting.connectFailed.load(), 0);
    rtk_session_destroy(a);
    rtk_session_destroy(b);
}

// A close while the name is looked up gives the look-up up before it
// returns; answering the name later makes nothing happen.
TEST_F(NameLookupTest, ACloseGivesTheLookupUpAtOnce) {
    struct Case {
        const char* name;
        bool destroy;  // otherwise disconnect (and destroy at the end)
    };
    for (const Case c : {Case{"disconnect", false}, Case{"destroy", true}}) {
        SCOPED_TRACE(c.name);
        auto sim = streamingSimulator();
        ASSERT_TRUE(sim);
        rtk::LookupHold hold(kHeldName);
        Seen seen;
        rtk_session* s = makeSession(kHeldName, sim->port(), seen);
        ASSERT_TRUE(s);
        rtk_connect(s);
        ASSERT_TRUE(waitUntil([&] { return hold.pending() == 1; }));
        if (c.destroy) {
            rtk_session_destroy(s);
            s = nullptr;
        } else {
            EXPECT_EQ(rtk_disconnect(s), 0);
        }
        EXPECT_EQ(hold.pending(), 0);
        hold.release();
        std::this_thread::sleep_for(100ms);  // several polls' worth
        EXPECT_EQ(hold.started(), 1);
        EXPECT_EQ(sim->connections(), 0);
        EXPECT_EQ(seen.connected.load() + seen.connectFailed.load(), 0);
        rtk_session_destroy(s);
    }
}

// The flat API's session: unInit() while its look-up is under way.
TEST_F(NameLookupTest, UnInitGivesTheLookupUpAtOnce) {
    auto sim = streamingSimulator();
    ASSERT_TRUE(sim);
    rtk::LookupHold hold(kHeldName);
    ASSERT_EQ(init(), 0);
    setDeviceAddress(kHeldName, sim->port());
    connectDevice();
    ASSERT_TRUE(waitUntil([&] { return hold.pending() == 1; }));
    EXPECT_EQ(unInit(), 0);
    EXPECT_EQ(hold.pending(), 0);
    hold.release();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim->connections(), 0);
}

// A name without an answer fails once the connect bound has passed, with
// the lines of a failed look-up, and is looked up again on the next attempt.
TEST_F(NameLookupTest, ALookupWithoutAnswerFailsAfterTheConnectBound) {
    auto sim = streamingSimulator();
    ASSERT_TRUE(sim);
    rtk::LookupHold hold(kHeldName);
    Seen seen;
    rtk_session* s = makeSession(kHeldName, sim->port(), seen, 200);
    ASSERT_TRUE(s);
    rtk_connect(s);
    EXPECT_TRUE(waitUntil([&] { return seen.connectFailed.load() >= 1 && hold.started() >= 2; }));
    const std::string port = std::to_string(sim->port());
    EXPECT_TRUE(seen.logged("incorrect server/peer address, localhost, " + port));
    EXPECT_TRUE(seen.logged("connect to localhost:" + port + " failed: name lookup failed"));
    EXPECT_EQ(seen.connected.load(), 0);
    rtk_session_destroy(s);
    EXPECT_EQ(hold.pending(), 0);
}

}  // namespace
