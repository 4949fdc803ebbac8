// Sends on the loop thread of links driven on a shared event loop: a peer
// that stops reading must not hold the loop (every session shares it). The
// bytes the socket does not take wait in the connection's queue and go out
// whole and in order once the peer reads, ahead of later sends from any
// thread; a queue not drained within the send bound breaks the link; a
// close drops the queue with its connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/event_loop.h"
#include "socket/link_manager.h"
#include "socket/timing.h"
#include "tests/socket/loop_fixtures.h"
#include "tests/support/fake_peer.h"
#include "tools/sim/net.h"

namespace {

using namespace std::chrono_literals;
using rtktest::waitUntil;

constexpr int32_t kDevice = 1;

// A link driven on `loop`, recording its events.
struct LoopLink {
    rtk::LinkManager manager;
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::mutex mutex;
    std::string data;
    std::vector<int32_t> errors;
    std::atomic<int> connects{0};

    LoopLink(rtk::EventLoop& loop, uint16_t port) {
        manager.setEvents([this](int32_t, const char*, int32_t, int32_t) { ++connects; },
                          [this](int32_t, uint32_t, uint32_t, const uint8_t* b, int32_t n) {
                              std::lock_guard<std::mutex> lock(mutex);
                              data.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
                          },
                          [this](int32_t, const char*, int32_t code) {
                              std::lock_guard<std::mutex> lock(mutex);
                              errors.push_back(code);
                          });
        manager.driveOnLoop(loop, owner, nullptr, nullptr);
        manager.configure("127.0.0.1", port, "", "", "", 1, kDevice);
        manager.connectOnLoop();
    }
    ~LoopLink() {
        manager.shutdown();
        manager.detachLoop();
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }
    int errorCount(int32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (int32_t e : errors) n += e == code;
        return n;
    }
};

// A listener whose clients are read only when the test says so.
struct SilentPeer {
    int listener = -1;
    uint16_t port = 0;
    int client = -1;

    SilentPeer() { listener = rtksim::net::listenLoopback(0, port); }
    ~SilentPeer() {
        rtksim::net::closeFd(client);
        rtksim::net::closeFd(listener);
    }
    bool accept() {
        bool ready = false;
        if (rtksim::net::waitReadable(&listener, &ready, 1, 10000) != 1) return false;
        rtksim::net::closeFd(client);
        client = rtksim::net::acceptClient(listener);
        return client >= 0;
    }
    // Reads until `count` bytes arrived (or 20 s passed).
    std::string read(std::size_t count) {
        std::string got;
        uint8_t buffer[65536];
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            const long n = rtksim::net::receiveSome(client, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        }
        return got;
    }
};

// Numbered blocks, so that a lost, doubled or reordered block shows.
std::string block(int number, std::size_t size) {
    std::string b(size, static_cast<char>('a' + number % 26));
    const std::string tag = "<" + std::to_string(number) + ">";
    b.replace(0, tag.size(), tag);
    return b;
}

class LinkSendQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rtk::setTimeScale(0.01);
        ASSERT_TRUE(loop.start());
        ASSERT_GE(silent.listener, 0);
    }
    void TearDown() override { rtk::setTimeScale(1.0); }

    // On the loop thread: sends numbered blocks until one is left (partly)
    // queued, each send returning its whole length at once; appends what
    // was sent to `sent`. False when a send failed or nothing was queued.
    // Once the link has reported a receive failure it sends nothing (the
    // check runs on the loop thread, where the events run too).
    bool fillOnLoop(LoopLink& link, int& next, std::string* sent = nullptr) {
        bool ok = true;
        const bool ran = loop.runAndWait([&] {
            while (ok && link.manager.queuedBytes(kDevice) == 0 && next < 100000 &&
                   link.errorCount(1003) == 0) {
                const std::string b = block(next++, 16 * 1024);
                ok = link.manager.send(kDevice, reinterpret_cast<const uint8_t*>(b.data()), b.size()) ==
                     static_cast<int32_t>(b.size());
                if (sent) *sent += b;
            }
        });
        return ran && ok && link.manager.queuedBytes(kDevice) > 0;
    }
    bool sendOnLoop(LoopLink& link, const std::string& bytes) {
        int32_t r = -2;
        const bool ran = loop.runAndWait([&] {
            r = link.manager.send(kDevice, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        });
        return ran && r == static_cast<int32_t>(bytes.size());
    }

    rtk::EventLoop loop;
    SilentPeer silent;
};

// A peer that stops reading: sends on the loop thread return at once with
// their length, another link on the same loop goes on receiving, a host
// send waits behind the queue, and once the peer reads everything arrives
// whole and in call order, later loop sends after the host's.
TEST_F(LinkSendQueueTest, AFullSocketHoldsNeitherTheLoopNorTheOrderOfSends) {
    rtktest::FakePeer talker;
    LoopLink stuck(loop, silent.port);
    LoopLink other(loop, talker.port());
    ASSERT_TRUE(silent.accept());
    ASSERT_TRUE(waitUntil([&] { return stuck.connects == 1 && other.connects == 1; }));

    int next = 0;
    std::string expected;
    ASSERT_TRUE(fillOnLoop(stuck, next, &expected));

    // The loop is free: the other link's data arrives while the stuck link
    // waits for its peer (within the 5 s send bound, which would break it).
    ASSERT_TRUE(talker.send("still here"));
    ASSERT_TRUE(waitUntil([&] { return other.received().find("still here") != std::string::npos; }));
    EXPECT_TRUE(stuck.manager.connected(kDevice));

    // More loop sends queue behind; a host send waits behind them all.
    const std::string queuedMore = block(next++, 3000);
    ASSERT_TRUE(sendOnLoop(stuck, queuedMore));
    expected += queuedMore;
    const std::string fromHost = block(next++, 70000);
    std::atomic<int32_t> hostResult{-2};
    std::thread host([&] {
        hostResult =
            stuck.manager.send(kDevice, reinterpret_cast<const uint8_t*>(fromHost.data()), fromHost.size());
    });
    expected += fromHost;

    // The peer reads: the queue drains, then the host's block goes out.
    std::string got = silent.read(expected.size());
    host.join();
    EXPECT_EQ(hostResult.load(), static_cast<int32_t>(fromHost.size()));
    EXPECT_EQ(stuck.manager.queuedBytes(kDevice), 0u);
    const std::string later = block(next++, 100);
    ASSERT_TRUE(sendOnLoop(stuck, later));
    expected += later;
    got += silent.read(later.size());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost, doubled or out of order";
    EXPECT_EQ(stuck.errorCount(1003), 0);
    EXPECT_EQ(stuck.connects.load(), 1);
}

// A loop send while a host thread's send holds the socket waits behind that
// block, and goes out once the host's send is done (the host's send hands
// the flush back to the loop).
TEST_F(LinkSendQueueTest, ALoopSendDuringAHostSendGoesOutAfterIt) {
    LoopLink link(loop, silent.port);
    link.manager.setSendTimeout(20s);  // room for a slow machine to read the host's block
    ASSERT_TRUE(silent.accept());
    ASSERT_TRUE(waitUntil([&] { return link.connects == 1; }));
    int next = 0;
    const std::string fromHost = block(next++, 4 * 1024 * 1024);  // more than the socket takes
    std::atomic<int32_t> hostResult{-2};
    std::thread host([&] {
        hostResult =
            link.manager.send(kDevice, reinterpret_cast<const uint8_t*>(fromHost.data()), fromHost.size());
    });
    // Loop blocks sent before the host's send began go out before it; the
    // first one queued is behind it.
    std::string before, after;
    ASSERT_TRUE(waitUntil([&] {
        const std::string b = block(next++, 100);
        EXPECT_TRUE(sendOnLoop(link, b));
        (link.manager.queuedBytes(kDevice) > 0 ? after : before) += b;
        return !after.empty();
    }));
    const std::string expected = before + fromHost + after;
    const std::string got = silent.read(expected.size());
    host.join();
    EXPECT_EQ(hostResult.load(), static_cast<int32_t>(fromHost.size()));
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost, doubled or out of order";
    EXPECT_EQ(link.manager.queuedBytes(kDevice), 0u);
}

// A queue the peer never takes breaks the link one send bound after the
// oldest queued block was sent: the usual receive failure, then a
// reconnection. The new connection carries none of the old queue.
TEST_F(LinkSendQueueTest, AQueueNotDrainedInTimeBreaksTheLinkAndIsNotResent) {
    LoopLink link(loop, silent.port);
    link.manager.setSendTimeout(300ms);
    ASSERT_TRUE(silent.accept());
    ASSERT_TRUE(waitUntil([&] { return link.connects == 1; }));
    int next = 0;
    ASSERT_TRUE(fillOnLoop(link, next));
    // The system may still find room as its buffers grow: the queue is kept
    // filled until the link breaks.
    ASSERT_TRUE(waitUntil([&] {
        if (link.errorCount(1003) > 0) return true;
        if (link.manager.queuedBytes(kDevice) == 0) fillOnLoop(link, next);
        return false;
    }));
    EXPECT_EQ(link.errorCount(1003), 1);
    ASSERT_TRUE(silent.accept());
    ASSERT_TRUE(waitUntil([&] { return link.connects == 2; }));
    EXPECT_EQ(link.manager.queuedBytes(kDevice), 0u);

    const std::string fresh = block(next++, 200);
    ASSERT_TRUE(sendOnLoop(link, fresh));
    EXPECT_EQ(silent.read(fresh.size()), fresh);
}

// Every way a link with queued bytes ends lets go of the queue, its write
// watch and its deadline timer; a link connected again sends only new bytes.
TEST_F(LinkSendQueueTest, CloseAndShutdownDropTheQueueWithItsWatchAndTimer) {
    enum class End { Close, Shutdown };
    for (const End end : {End::Close, End::Shutdown}) {
        SCOPED_TRACE(end == End::Close ? "close" : "shutdown");
        {
            LoopLink link(loop, silent.port);
            ASSERT_TRUE(silent.accept());
            ASSERT_TRUE(waitUntil([&] { return link.connects == 1; }));
            int next = 0;
            ASSERT_TRUE(fillOnLoop(link, next));
            if (end == End::Close) {
                link.manager.close(kDevice);
            } else {
                link.manager.shutdown();
                link.manager.restart();
            }
            rtktest::settle(loop);
            EXPECT_EQ(loop.watchCount(), 0u);
            EXPECT_EQ(loop.timerCount(), 0u);
            EXPECT_EQ(link.manager.queuedBytes(kDevice), 0u);

            link.manager.configure("127.0.0.1", silent.port, "", "", "", 1, kDevice);
            link.manager.connectOnLoop();
            ASSERT_TRUE(silent.accept());
            ASSERT_TRUE(waitUntil([&] { return link.connects == 2; }));
            const std::string fresh = block(next++, 300);
            ASSERT_TRUE(sendOnLoop(link, fresh));
            EXPECT_EQ(silent.read(fresh.size()), fresh);  // nothing of the old queue first
        }
        rtktest::settle(loop);
        EXPECT_EQ(loop.watchCount(), 0u);
        EXPECT_EQ(loop.timerCount(), 0u);
    }
}

// The queue's own rules on a connected pair: what the socket does not take
// waits, a block that would pass the limit breaks the connection, and a
// break fails every later send.
TEST(ConnectionSendQueue, QueuesWhatTheSocketRefusesUpToItsLimit) {
    rtktest::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    rtk::Connection c(pair.handle());
    pair.local = -1;  // the connection closes it
    const std::vector<uint8_t> chunk(64 * 1024, 'q');
    rtk::Connection::SendOutcome r = rtk::Connection::SendOutcome::Sent;
    for (int i = 0; i < 100000 && r == rtk::Connection::SendOutcome::Sent; ++i)
        r = c.sendOrQueue(chunk.data(), chunk.size(), 5s, 256 * 1024);
    ASSERT_EQ(r, rtk::Connection::SendOutcome::Queued);
    EXPECT_FALSE(c.expireQueue(rtk::Connection::Clock::now()));
    EXPECT_TRUE(c.expireQueue(rtk::Connection::Clock::now() + 6s));
    EXPECT_TRUE(c.broken());
    EXPECT_EQ(c.queueDeadline(), rtk::Connection::Clock::time_point::max());
    EXPECT_EQ(c.sendOrQueue(chunk.data(), 1, 5s), rtk::Connection::SendOutcome::Failed);
    EXPECT_EQ(c.sendAll(chunk.data(), 1, 100ms), -1);

    rtktest::LoopbackPair second;
    ASSERT_TRUE(second.ok());
    rtk::Connection d(second.handle());
    second.local = -1;
    r = rtk::Connection::SendOutcome::Sent;
    for (int i = 0; i < 100000 && r == rtk::Connection::SendOutcome::Sent; ++i)
        r = d.sendOrQueue(chunk.data(), chunk.size(), 5s, 256 * 1024);
    ASSERT_EQ(r, rtk::Connection::SendOutcome::Queued);
    // Queued so far: under one chunk. Four more would pass the limit.
    std::vector<uint8_t> big(4 * chunk.size(), 'z');
    EXPECT_EQ(d.sendOrQueue(big.data(), big.size(), 5s, 256 * 1024), rtk::Connection::SendOutcome::Failed);
    EXPECT_TRUE(d.broken());
}

}  // namespace
