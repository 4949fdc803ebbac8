// Connecting on the event loop: each outcome against a loopback listener, a
// refused port and a listener whose accept queue is full; cancelling a
// pending connect and racing an outcome; a connector destroyed or restarted
// from its own callback.
#include "socket/tcp_connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/socket/loop_fixtures.h"
#include "tests/support/fake_peer.h"
#include "tests/support/process_probe.h"
#include "tools/sim/net.h"

namespace {

using namespace std::chrono_literals;
using rtk::ConnectResult;
using rtk::ConnectStatus;
using rtk::EventLoop;
using rtk::TcpConnector;
using rtktest::settle;
using rtktest::waitUntil;
namespace net = rtksim::net;

std::vector<rtk::os::ResolvedAddress> loopbackAddress(uint16_t port) {
    std::vector<rtk::os::ResolvedAddress> addresses;
    rtk::os::resolve("127.0.0.1", std::to_string(port).c_str(), true, std::chrono::seconds(1), {}, addresses);
    return addresses;
}

// A listener on 127.0.0.1 that accepts nothing by itself.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    // listenLoopback fills port through its reference: passing 0 lets the system pick a free port.
    // FullListener passes a backlog of 1 so that its queue fills after only a few connects.
    explicit Listener(int backlog = 8) { fd = net::listenLoopback(0, port, backlog); }
    ~Listener() { net::closeFd(fd); }
    // Accepts one connection that has arrived (waits for it) and closes it.
    bool acceptOne() const {
        bool ready = false;
        // The listening descriptor becomes readable once a connection is queued. Any result other
        // than exactly one ready descriptor counts as failure.
        if (net::waitReadable(&fd, &ready, 1, 10000) != 1) return false;
        const int c = net::acceptClient(fd);
        // The accepted descriptor is closed at once. The result only tells whether an accept took
        // place.
        net::closeFd(c);
        return c >= 0;
    }
};

// A listener whose accept queue is full: the system drops further connection
// requests unanswered, so a connect to it neither succeeds nor is refused.
struct FullListener {
    Listener listener{1};
    std::vector<int> fillers;
    bool full = false;
    FullListener() {
        // Up to 16 non-blocking connects are tried. The loop stops at the first socket that does
        // not become writable within 300 ms: that handshake got no answer, so the backlog of 1 is
        // exhausted.
        for (int i = 0; i < 16 && !full; ++i) {
            const int f = net::startConnectLoopback(listener.port);
            fillers.push_back(f);
            // A failed start (f < 0) never marks the queue full. It is still stored, so the
            // destructor closes every filler it tried.
            full = f >= 0 && !rtk::os::waitWritable(f, 300ms);
        }
    }
    ~FullListener() {
        // Fillers are closed only here, so the queue stays full for as long as the object lives.
        for (int f : fillers) net::closeFd(f);
    }
};

// Collects the results of one connector.
struct Results {
    std::mutex m;
    std::vector<ConnectResult> all;
    int offLoop = 0;

    TcpConnector::Done done(EventLoop& loop) {
        // The callback captures this and the loop by reference, so both must outlive the attempt.
        // The mutex is needed because the callback runs on the loop thread while the test thread
        // reads the results.
        return [this, &loop](ConnectResult r) {
            std::lock_guard<std::mutex> lock(m);
            // Counts calls made off the loop thread; every test expects this to stay 0.
            if (!loop.onLoopThread()) ++offLoop;
            all.push_back(std::move(r));
        };
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return all.size();
    }
};

enum class Target { Listener, RefusedPort, FullQueue, NoAddress, NotAnAddress, RefusedThenListener };

struct ConnectCase {
    const char* name;
    Target target;
    ConnectStatus expected;
    const char* causeHas;  // "" when any non-empty cause will do
};

// Drives the first test case by case. Only the full-queue row gets a 300 ms timeout, so it alone
// ends as TimedOut with that cause text.
const ConnectCase kConnectCases[] = {
    {"a listener", Target::Listener, ConnectStatus::Connected, ""},
    {"a port nobody listens on", Target::RefusedPort, ConnectStatus::Refused, ""},
    {"a full accept queue", Target::FullQueue, ConnectStatus::TimedOut, "no connection within"},
    {"no address at all", Target::NoAddress, ConnectStatus::Failed, "no address"},
    {"an address too short to be one", Target::NotAnAddress, ConnectStatus::Failed, ""},
    {"a refused port, then a listener", Target::RefusedThenListener, ConnectStatus::Connected, ""},
};

TEST(TcpConnector, EachOutcomeIsReportedOnceOnTheLoopThread) {
    EventLoop loop;
    ASSERT_TRUE(loop.start());
    for (const ConnectCase& c : kConnectCases) {
        SCOPED_TRACE(c.name);
        // A fresh Listener is made for every case, even when unused, so that the listener-based
        // targets have a live port.
        Listener listener;
        std::unique_ptr<FullListener> full;
        std::vector<rtk::os::ResolvedAddress> addresses;
        // The default is 20 s in the loop clock's units. Only FullQueue shortens it.
        auto timeout = std::chrono::duration_cast<EventLoop::Clock::duration>(20s);
        switch (c.target) {
            case Target::Listener:
                addresses = loopbackAddress(listener.port);
                break;
            case Target::RefusedPort:
                // The port was bound and released just before, so the connect is refused.
                addresses = loopbackAddress(rtktest::unusedLoopbackPort());
                break;
            case Target::FullQueue:
                full = std::make_unique<FullListener>();
                // An ASSERT inside the loop leaves the whole test function, so the cases after
                // this one are not run when the queue cannot be filled.
                ASSERT_TRUE(full->full) << "could not fill the accept queue";
                addresses = loopbackAddress(full->listener.port);
                timeout = 300ms;
                break;
            case Target::NoAddress:
                break;
            case Target::NotAnAddress:
                addresses = loopbackAddress(listener.port);
                ASSERT_FALSE(addresses.empty());
                // Keeps one address and cuts its bytes to 3, too short for a socket address, so
                // the connector must report Failed rather than connect.
                addresses.resize(1);
                addresses[0].address.resize(3);
                break;
            case Target::RefusedThenListener:
                addresses = loopbackAddress(rtktest::unusedLoopbackPort());
                // The refused address comes first and the listener's second. Connected then shows
                // that the connector moves on to the next address after a refusal.
                for (auto& a : loopbackAddress(listener.port)) addresses.push_back(a);
                break;
        }
        Results results;
        TcpConnector connector(loop);
        // Started on the loop thread, where no step of the attempt can run
        // before this task returns: even an immediate outcome comes later.
        ASSERT_TRUE(loop.runAndWait([&] {
            EXPECT_TRUE(connector.start(addresses, timeout, EventLoop::Scale::Real, results.done(loop)));
            EXPECT_TRUE(connector.active());
            // A second start while the first attempt is active must be rejected without disturbing
            // the first attempt.
            EXPECT_FALSE(connector.start(addresses, timeout, EventLoop::Scale::Real, results.done(loop)))
                << "one attempt at a time";
            // Even NoAddress, which could fail immediately, must not call back inside start().
            EXPECT_EQ(results.count(), 0u);
        }));
        ASSERT_TRUE(waitUntil([&] { return results.count() == 1; }));
        // settle lets any duplicate callback arrive before the count is checked for exactly one.
        settle(loop);
        ASSERT_EQ(results.count(), 1u);
        EXPECT_EQ(results.offLoop, 0);
        EXPECT_FALSE(connector.active());
        const ConnectResult& r = results.all[0];
        EXPECT_EQ(r.status, c.expected) << rtk::connectStatusName(r.status) << ": " << r.cause;
        if (c.expected == ConnectStatus::Connected) {
            EXPECT_NE(r.socket, rtk::os::kNoSocket);
            // acceptOne confirms the listener really holds the connection. This also covers
            // RefusedThenListener, which targets the same listener.
            EXPECT_TRUE(listener.acceptOne());
            rtk::os::closeHandle(r.socket);
        } else {
            EXPECT_EQ(r.socket, rtk::os::kNoSocket);
            // find("") returns 0, so an empty causeHas matches any cause. The line after this one
            // then requires the cause to be non-empty.
            EXPECT_NE(r.cause.find(c.causeHas), std::string::npos) << r.cause;
            EXPECT_FALSE(r.cause.empty());
        }
        if (c.expected == ConnectStatus::Refused) {
            EXPECT_NE(r.error, 0);
        }
        // After reporting, the connector must have removed its socket watch and its timer from the
        // loop.
        EXPECT_EQ(loop.watchCount(), 0u);
        EXPECT_EQ(loop.timerCount(), 0u);
    }
}

TEST(TcpConnector, CancelAbandonsAPendingConnect) {
    EventLoop loop;
    ASSERT_TRUE(loop.start());
    // Against a full queue the connect stays pending until it is cancelled.
    FullListener full;
    ASSERT_TRUE(full.full);
    Results results;
    TcpConnector connector(loop);
    ASSERT_TRUE(connector.start(loopbackAddress(full.listener.port), 20s, EventLoop::Scale::Real,
                                results.done(loop)));
    // One watch means the connector has registered its socket with the loop. cancel() below is
    // called from the test thread, off the loop.
    ASSERT_TRUE(waitUntil([&] { return loop.watchCount() == 1; })) << "the connect is under way";
    connector.cancel();
    EXPECT_FALSE(connector.active());
    EXPECT_EQ(loop.watchCount(), 0u);
    EXPECT_EQ(loop.timerCount(), 0u);
    // After settling, a cancelled attempt must never have called back.
    settle(loop);
    EXPECT_EQ(results.count(), 0u);

    // The connector is ready for the next attempt.
    Listener listener;
    // The same connector is reused after cancel.
    ASSERT_TRUE(
        connector.start(loopbackAddress(listener.port), 20s, EventLoop::Scale::Real, results.done(loop)));
    ASSERT_TRUE(waitUntil([&] { return results.count() == 1; }));
    EXPECT_EQ(results.all[0].status, ConnectStatus::Connected);
    rtk::os::closeHandle(results.all[0].socket);
}

TEST(TcpConnector, ItsCallbackMayStartAgainOrDestroyIt) {
    EventLoop loop;
    ASSERT_TRUE(loop.start());
    Listener listener;
    const auto addresses = loopbackAddress(listener.port);
    // Allocated with new because the callback deletes it.
    auto* connector = new TcpConnector(loop);
    std::mutex m;
    std::vector<ConnectResult> results;
    std::atomic<bool> destroyed{false};
    // done refers to itself by reference. Its first call restarts the connector with the same
    // callback; the second deletes the connector from inside its own callback.
    std::function<void(ConnectResult)> done = [&](ConnectResult r) {
        std::lock_guard<std::mutex> lock(m);
        results.push_back(r);
        if (results.size() == 1) {
            // start() must succeed inside the callback, so the connector is no longer active by
            // the time it reports.
            EXPECT_TRUE(connector->start(addresses, 20s, EventLoop::Scale::Real, done));
        } else {
            delete connector;
            destroyed = true;
        }
    };
    ASSERT_TRUE(connector->start(addresses, 20s, EventLoop::Scale::Real, done));
    // destroyed is set on the loop thread and read here, hence the atomic.
    ASSERT_TRUE(waitUntil([&] { return destroyed.load(); }));
    settle(loop);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(results.size(), 2u);
    for (const ConnectResult& r : results) {
        EXPECT_EQ(r.status, ConnectStatus::Connected);
        rtk::os::closeHandle(r.socket);
    }
    // No watch or timer may remain after the connector was deleted within its callback.
    EXPECT_EQ(loop.watchCount(), 0u);
    EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(TcpConnector, CancelRacingTheOutcomeLeavesNoCallbackAndNoSocket) {
    EventLoop loop;
    ASSERT_TRUE(loop.start());
    // Backlog 64 exceeds the 40 rounds, and nothing is accepted until the end, so every connect
    // can complete.
    Listener listener(64);
    const auto addresses = loopbackAddress(listener.port);
    const int handlesBefore = rtktest::openHandleCount();
    int connected = 0;
    for (int round = 0; round < 40; ++round) {
        Results results;
        {
            TcpConnector connector(loop);
            ASSERT_TRUE(connector.start(addresses, 20s, EventLoop::Scale::Real, results.done(loop)));
            // Yields 0 to 4 times, by round, to vary whether cancel lands before or after the
            // connect completes.
            for (int i = 0; i < round % 5; ++i) std::this_thread::yield();
            connector.cancel();
            // Once cancel() returns, the count must not change: either the callback already ran or
            // it never will.
            const std::size_t atCancel = results.count();
            settle(loop);
            ASSERT_EQ(results.count(), atCancel) << "round " << round;
        }  // destroyed: a second cancel
        // When the outcome beat the cancel, the socket belongs to the test and is closed so the
        // handle count returns to its start.
        if (results.count() == 1) {
            ++connected;
            rtk::os::closeHandle(results.all[0].socket);
        }
    }
    // Connections the listener holds are its own; release them.
    for (;;) {
        // Stops at the first negative result, when no queued connection is left.
        const int c = net::acceptClient(listener.fd);
        if (c < 0) break;
        net::closeFd(c);
    }
    EXPECT_EQ(loop.watchCount(), 0u);
    EXPECT_EQ(loop.timerCount(), 0u);
    // openHandleCount returns -1 when the count cannot be told; the check is skipped then.
    if (handlesBefore > 0) {
        EXPECT_EQ(rtktest::openHandleCount(), handlesBefore);
    }
    // Records how many rounds the outcome beat the cancel; this number is not asserted.
    RecordProperty("connected", connected);
}

}  // namespace
