// Link manager against a loopback fake peer: connect, receive, reconnect,
// failures, whole serialised sends, and close racing a polling step.
#include "socket/link_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/timing.h"
#include "tests/support/fake_peer.h"
#include "tools/sim/net.h"

namespace {

using namespace std::chrono_literals;
using rtktest::FakePeer;

struct Event {
    std::string kind;  // "connected", "data", "error"
    int32_t linkId = 0;
    std::string text;  // error message or data bytes
    int32_t code = 0;
};

// Records every event the manager raises.
struct Recorder {
    std::mutex mutex;
    std::vector<Event> events;

    void attach(rtk::LinkManager& m) {
        m.setEvents(
            [this](int32_t id, const char*, int32_t, int32_t) {
                add({"connected", id, {}, 0});
            },
            [this](int32_t id, uint32_t, uint32_t, const uint8_t* b, int32_t n) {
                add({"data", id, std::string(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n)),
                     n});
            },
            [this](int32_t id, const char* msg, int32_t code) {
                add({"error", id, msg, code});
            });
    }
    void add(Event e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
    }
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    int count(const std::string& kind, int32_t code = -1) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& e : events) n += e.kind == kind && (code < 0 || e.code == code);
        return n;
    }
    std::string data() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const auto& e : events) {
            if (e.kind == "data") all += e.text;
        }
        return all;
    }
};

class LinkManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { rtk::setTimeScale(0.01); }
    void TearDown() override { rtk::setTimeScale(1.0); }

    // Polls link `id` on a thread of its own until stopped.
    void startPolling(int32_t id) {
        poller = std::thread([this, id] {
            while (!stopPolling) {
                manager.poll(id);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void stop() {
        stopPolling = true;
        if (poller.joinable()) poller.join();
    }
    ~LinkManagerTest() override { stop(); }

    rtk::LinkManager manager;
    Recorder recorder;
    std::atomic<bool> stopPolling{false};
    std::thread poller;
};

TEST_F(LinkManagerTest, IdleAndInvalidLinksDoNothing) {
    recorder.attach(manager);
    EXPECT_EQ(manager.poll(0), 0);
    EXPECT_EQ(manager.poll(1), 0);  // never configured
    EXPECT_EQ(manager.configure("127.0.0.1", 1, "a", "b", "c", 1, 5), 0);
    EXPECT_EQ(manager.send(0, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    EXPECT_EQ(manager.send(1, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    EXPECT_EQ(manager.close(1), 0);
    EXPECT_EQ(recorder.count("connected") + recorder.count("data") + recorder.count("error"), 0);

    EXPECT_EQ(rtk::configureLink(nullptr, "h", 1, "", "", "", 1, 1), -1);
    EXPECT_EQ(rtk::pollLink(nullptr, 1), -1);
    EXPECT_EQ(rtk::closeLink(nullptr, 1), -1);
    EXPECT_EQ(rtk::sendOnLink(nullptr, 1, nullptr, 0), -1);
}

TEST_F(LinkManagerTest, ConfiguredButNotConnectedSendFails) {
    manager.configure("127.0.0.1", rtktest::unusedLoopbackPort(), "", "", "", 1, 1);
    EXPECT_EQ(manager.send(1, reinterpret_cast<const uint8_t*>("x"), 1), -1);
}

TEST_F(LinkManagerTest, ConnectsReceivesAndRaisesIdleDataEvents) {
    FakePeer peer;
    recorder.attach(manager);
    ASSERT_EQ(manager.configure("127.0.0.1", peer.port(), "id1", "cred", "id2", 1, 1), 1);
    startPolling(1);
    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 1; }, 5s));
    ASSERT_TRUE(peer.waitFor([&] { return recorder.count("data", 0) >= 3; }, 5s))
        << "idle steps raise length 0";
    peer.send(std::string("hello"));
    ASSERT_TRUE(peer.waitFor([&] { return recorder.data() == "hello"; }, 5s));
    const uint8_t frame[] = {1, 2, 3};
    EXPECT_EQ(manager.send(1, frame, sizeof frame), 3);
    ASSERT_TRUE(peer.waitFor([&] { return peer.received().size() == 3; }, 5s));
    stop();
    EXPECT_EQ(recorder.count("connected"), 1);
    EXPECT_EQ(recorder.count("error"), 0);
}

TEST_F(LinkManagerTest, PeerCloseReportsOnceThenReconnects) {
    FakePeer peer;
    recorder.attach(manager);
    manager.configure("127.0.0.1", peer.port(), "", "", "", 1, 1);
    startPolling(1);
    // Both ends must be up before the peer drops its end.
    ASSERT_TRUE(
        peer.waitFor([&] { return recorder.count("connected") == 1 && peer.connections() == 1; }, 5s));
    peer.dropClient();
    ASSERT_TRUE(peer.waitFor([&] { return recorder.count("connected") == 2; }, 5s));
    stop();
    EXPECT_EQ(recorder.count("error", 1003), 1);
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(LinkManagerTest, FailedConnectsAreCountedAndReported) {
    struct Case {
        int32_t kind;
        const char* message;
        int32_t code;
    };
    for (const Case c : {Case{1, "Connect failed", 1002}, Case{2, "SourceNode Connect failed", 1012}}) {
        rtk::LinkManager m;
        Recorder r;
        r.attach(m);
        m.configure("127.0.0.1", rtktest::unusedLoopbackPort(), "", "", "", 1, c.kind);
        m.poll(c.kind);
        m.poll(c.kind);
        EXPECT_EQ(m.connectFailures(c.kind), 2) << c.kind;
        ASSERT_EQ(r.count("error", c.code), 2) << c.kind;
        EXPECT_EQ(r.events[0].text, c.message);
        EXPECT_EQ(r.events[0].linkId, c.kind);
    }
}

TEST_F(LinkManagerTest, UnresolvableHostFailsWithoutConnecting) {
    recorder.attach(manager);
    // An empty label: the resolver refuses the name itself and asks no name
    // server (the test stays on this machine even outside a test namespace).
    manager.configure("no-such..host", 4545, "", "", "", 1, 1);
    manager.poll(1);
    EXPECT_EQ(recorder.count("error", 1002), 1);
}

TEST_F(LinkManagerTest, ConnectAttemptIsBoundedInTime) {
    // A listener whose accept queue is full: further connects hang in SYN-SENT.
    uint16_t port = 0;
    const int listener = rtksim::net::listenLoopback(0, port, 0);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) fillers.push_back(rtksim::net::startConnectLoopback(port));
    std::this_thread::sleep_for(50ms);

    recorder.attach(manager);
    manager.setConnectTimeout(300ms);
    manager.configure("127.0.0.1", port, "", "", "", 1, 1);
    const auto start = std::chrono::steady_clock::now();
    manager.poll(1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s);
    // Either the queue really was full (time-out, then a failure report) or the
    // system accepted after all; both must leave the step finished.
    EXPECT_EQ(recorder.count("error", 1002) + recorder.count("connected"), 1);
    for (int f : fillers) rtksim::net::closeFd(f);
    rtksim::net::closeFd(listener);
}

TEST_F(LinkManagerTest, ConcurrentSendsGoOutWholeAndUnmixed) {
    FakePeer peer;
    manager.configure("127.0.0.1", peer.port(), "", "", "", 1, 1);
    startPolling(1);
    ASSERT_TRUE(peer.waitFor([&] { return manager.connected(1); }, 5s));

    // Each block: a one-byte sender tag repeated; blocks large enough to be
    // taken by the system in several pieces.
    constexpr int kSenders = 4;
    constexpr int kBlocks = 20;
    constexpr std::size_t kBlockSize = 48 * 1024;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            const std::vector<uint8_t> block(kBlockSize, static_cast<uint8_t>('A' + t));
            for (int i = 0; i < kBlocks; ++i) {
                if (manager.send(1, block.data(), block.size()) != static_cast<int32_t>(block.size()))
                    ++failures;
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(failures.load(), 0);
    const std::size_t total = kSenders * kBlocks * kBlockSize;
    ASSERT_TRUE(peer.waitFor([&] { return peer.received().size() == total; }, 20s));
    const auto bytes = peer.received();
    for (std::size_t off = 0; off < bytes.size(); off += kBlockSize) {
        for (std::size_t i = 1; i < kBlockSize; ++i) {
            ASSERT_EQ(bytes[off + i], bytes[off]) << "block at " << off << " mixed with another sender";
        }
    }
}

// A peer that never reads: the send that cannot hand its block over within
// the bound fails and breaks the link, so every sender waiting behind it
// fails within its own bound too (not one bound after the other), and the
// step reports the link as failed and connects again.
TEST_F(LinkManagerTest, SendThatCannotProgressBreaksTheLinkForEverySender) {
    uint16_t port = 0;
    const int listener = rtksim::net::listenLoopback(0, port, 4);  // never accepts, never reads
    ASSERT_GE(listener, 0);
    recorder.attach(manager);
    constexpr auto kBound = 500ms;
    manager.setSendTimeout(kBound);
    manager.configure("127.0.0.1", port, "", "", "", 1, 1);
    startPolling(1);
    ASSERT_TRUE(recorder.waitFor([&] { return manager.connected(1); }, 5s));

    constexpr int kSenders = 6;
    const std::vector<uint8_t> block(1 << 20, 'x');
    std::atomic<int> failed{0};
    std::atomic<long long> longestMs{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                const auto start = std::chrono::steady_clock::now();
                const int32_t r = manager.send(1, block.data(), block.size());
                const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
                if (ms > longestMs.load()) longestMs.store(ms);
                if (r < 0) {
                    ++failed;
                    return;
                }
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(failed.load(), kSenders);
    // One bound each, with room for a slow machine; waiting in turn would
    // take kSenders bounds.
    EXPECT_LT(longestMs.load(), 3 * kBound.count()) << "a sender waited behind another's bound";
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.count("error", 1003) >= 1; }, 5s));
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.count("connected") >= 2; }, 5s)) << "connects again";
    stop();
    rtksim::net::closeFd(listener);
}

TEST_F(LinkManagerTest, NoEventAfterCloseReturns) {
    FakePeer peer;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    auto check = [&] {
        if (closed.load()) ++late;
    };
    manager.setEvents([&](int32_t, const char*, int32_t, int32_t) { check(); },
                      [&](int32_t, uint32_t, uint32_t, const uint8_t*, int32_t) {
                          check();
                          std::this_thread::sleep_for(1ms);  // widen the race window
                          check();
                      },
                      [&](int32_t, const char*, int32_t) { check(); });
    startPolling(1);
    for (int round = 0; round < 30; ++round) {
        closed = false;
        manager.configure("127.0.0.1", peer.port(), "", "", "", 1, 1);
        peer.send(std::string("data"));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
        manager.close(1);
        closed = true;
        std::this_thread::sleep_for(2ms);
    }
    stop();
    EXPECT_EQ(late.load(), 0);
}

TEST_F(LinkManagerTest, CloseFromInsideAnEventDoesNotWaitForItself) {
    FakePeer peer;
    std::atomic<int> closes{0};
    manager.setEvents(
        [&](int32_t, const char*, int32_t, int32_t) {
            manager.close(1);
            ++closes;
        },
        nullptr, nullptr);
    manager.configure("127.0.0.1", peer.port(), "", "", "", 1, 1);
    manager.poll(1);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_FALSE(manager.connected(1));
}

TEST_F(LinkManagerTest, ShutdownEndsAPauseInsideAStep) {
    FakePeer peer;
    std::atomic<bool> fullPause{true};
    manager.setEvents([&](int32_t, const char*, int32_t, int32_t) { fullPause = manager.pause(100s); },
                      nullptr, nullptr);
    manager.configure("127.0.0.1", peer.port(), "", "", "", 1, 1);
    std::thread t([&] { manager.poll(1); });
    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 1; }, 5s));
    std::this_thread::sleep_for(20ms);
    manager.close(1);
    t.join();
    EXPECT_FALSE(fullPause.load());
}

// A step of a TCP stream link reads everything the socket holds, one data
// event per block, and raises the data event of length 0 only when the link
// has received nothing for the idle period, not at every step.
TEST_F(LinkManagerTest, AStepReadsAllThatWaitsAndReportsIdleOnlyWhenDue) {
    rtk::setTimeScale(10.0);  // an idle period of 1 s: the steps below come well within it
    FakePeer peer;
    std::vector<int32_t> lengths;
    std::string bytes;
    manager.setEvents(
        nullptr,
        [&](int32_t, uint32_t, uint32_t, const uint8_t* b, int32_t n) {
            lengths.push_back(n);
            bytes.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
        },
        nullptr);
    manager.configure("127.0.0.1", peer.port(), "", "", "", 1, 1);
    manager.poll(1);
    ASSERT_TRUE(manager.connected(1));
    EXPECT_EQ(lengths, (std::vector<int32_t>{0})) << "the first step of a connection reports even nothing";
    manager.poll(1);
    EXPECT_EQ(lengths.size(), 1u) << "no idle event before the idle period";

    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 1; }, 5s));
    std::string sent(64 * 1024, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(peer.send(sent));
    ASSERT_TRUE(manager.waitForStep(1, 60s));
    std::this_thread::sleep_for(50ms);  // every byte in the socket
    lengths.clear();
    manager.poll(1);
    EXPECT_EQ(bytes, sent) << "one step reads everything that waits";
    EXPECT_GE(lengths.size(), sent.size() / rtk::kReceiveBlock);
    for (int32_t n : lengths) EXPECT_TRUE(n > 0 && n <= static_cast<int32_t>(rtk::kReceiveBlock)) << n;

    lengths.clear();
    manager.poll(1);
    EXPECT_TRUE(lengths.empty()) << "data was just received: no idle event";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager.waitForStep(1, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the wait ends when the idle event is due";
    manager.poll(1);
    EXPECT_EQ(lengths, (std::vector<int32_t>{0}));
}

// Between two steps the polling thread waits; whatever gives the link work
// ends the wait at once (here well within a 60 s wait and a 10 s idle period).
TEST_F(LinkManagerTest, AWaitBetweenStepsEndsWhenTheLinkHasWork) {
    rtk::setTimeScale(100.0);
    struct Case {
        const char* name;
        bool connectFirst;
        std::function<void(rtk::LinkManager&, FakePeer&)> trigger;
    };
    const uint8_t byte = 'y';
    const std::vector<Case> cases = {
        {"bytes from the peer", true, [](rtk::LinkManager&, FakePeer& p) { p.send(std::string("x")); }},
        {"a send", true, [&](rtk::LinkManager& m, FakePeer&) { m.send(1, &byte, 1); }},
        {"a close", true, [](rtk::LinkManager& m, FakePeer&) { m.close(1); }},
        {"a shutdown", true, [](rtk::LinkManager& m, FakePeer&) { m.shutdown(); }},
        {"the peer closing", true, [](rtk::LinkManager&, FakePeer& p) { p.dropClient(); }},
        {"wake()", true, [](rtk::LinkManager& m, FakePeer&) { m.wake(); }},
        {"configuring the idle slot", false,
         [](rtk::LinkManager& m, FakePeer& p) { m.configure("127.0.0.1", p.port(), "", "", "", 1, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtk::LinkManager m;
        FakePeer peer;
        if (c.connectFirst) {
            m.configure("127.0.0.1", peer.port(), "", "", "", 1, 1);
            m.poll(1);  // connects; its idle event is then 10 s away
            ASSERT_TRUE(m.connected(1));
            ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 1; }, 5s));
            m.waitForStep(1, 60s);  // ended at once by the configure's wake, which was left for it
        }
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            m.waitForStep(1, 60s);
            done = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(done.load()) << "nothing to do yet";
        c.trigger(m, peer);
        EXPECT_TRUE(peer.waitFor([&] { return done.load(); }, 5s));
        waiter.join();
    }
}

// A host name cut to 31 characters would name another host: refused whole.
TEST(LinkManagerTexts, HostOf31CharactersIsUsedAndALongerOneRefused) {
    rtk::LinkManager m;
    const std::string longest(31, 'h');
    const std::string tooLong(32, 'h');
    for (int kind : {1, 2, 3, 4}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(m.configure(tooLong.c_str(), 1, nullptr, nullptr, nullptr, 1, kind), -1);
        EXPECT_FALSE(m.connected(kind));
        EXPECT_EQ(m.configure(longest.c_str(), 1, nullptr, nullptr, nullptr, 1, kind), kind);
    }
    // The 31-character name does not resolve either; nothing overflows.
    rtk::setTimeScale(0.01);
    m.poll(1);
    rtk::setTimeScale(1.0);
    EXPECT_EQ(m.connectFailures(1), 1);
}

}  // namespace
