// The library's lifecycle through its C exports, against a loopback fake
// receiver: connect, receive, reconnect, failures, disconnect, unInit/init.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "api/rtkhost.h"
#include "socket/timing.h"
#include "tests/api/host_recorder.h"
#include "tests/support/fake_peer.h"

namespace {

using namespace std::chrono_literals;
using rtktest::FakePeer;
using rtktest::HostRecorder;

// The test expects the first nine bytes received on a new connection to equal this sequence.
const std::vector<uint8_t> kGetDeviceParam = {0x24, 0x24, 0x56, 0x43, 0x00, 0x00, 0x15, 0x0D, 0x0A};

class LifecycleTest : public ::testing::Test {
  protected:
    // Library timing is scaled to 0.01 for the fixture's tests; TearDown restores 1.0 so tests
    // outside the fixture run at real timing.
    void SetUp() override {
        rtk::setTimeScale(0.01);
        rec().clear();
        rec().registerAll();  // before init: used once the library runs
        ASSERT_EQ(init(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(unInit(), 0);
        HostRecorder::unregisterAll();
        rec().clear();
        rtk::setTimeScale(1.0);
    }
    static HostRecorder& rec() { return HostRecorder::instance(); }
    static void connectTo(const FakePeer& peer) {
        setDeviceAddress("127.0.0.1", peer.port());
        connectDevice();
    }
};

TEST_F(LifecycleTest, NothingHappensUntilConnectDevice) {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rec().events().empty());
    EXPECT_EQ(rec().zeroLengthBlocks.load(), 0);
}

// The events are read straight after the call returns, so all three reports must arrive
// synchronously, each with value 1001.
TEST_F(LifecycleTest, DisconnectReportsThreeTimesInOrderEvenWithoutALink) {
    disConnectDevice();
    const auto events = rec().events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].callback + ":" + events[0].text, "result:disConnectDevice start");
    EXPECT_EQ(events[1].callback + ":" + events[1].text, "connect:disconnect success");
    EXPECT_EQ(events[2].callback + ":" + events[2].text, "result:disConnectDevice succe");
    for (const auto& e : events) EXPECT_EQ(e.value, 1001);
}

TEST_F(LifecycleTest, SendBufferWithoutALinkSendsNothing) {
    FakePeer peer;
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(sendBuffer(bytes, sizeof bytes), 0);
    // No link gives 0 bytes sent; a null buffer gives -1.
    EXPECT_EQ(sendBuffer(nullptr, 4), -1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(LifecycleTest, ConnectionAsksForDeviceParametersAndDeliversEveryBlock) {
    FakePeer peer;
    connectTo(peer);
    ASSERT_TRUE(peer.waitFor([&] { return peer.received().size() >= kGetDeviceParam.size(); }, 5s));
    const auto got = peer.received();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 9), kGetDeviceParam);
    // Zero-length blocks keep arriving while the link is idle; three of them show the receive loop
    // is running.
    ASSERT_TRUE(rec().waitFor([&] { return rec().zeroLengthBlocks.load() >= 3; }, 5s)) << "idle steps";

    peer.send(std::string("raw bytes"));
    ASSERT_TRUE(rec().waitFor([&] { return rec().receivedBytes.load() >= 9; }, 5s));

    peer.clearReceived();
    const uint8_t bytes[] = {9, 8, 7, 6};
    EXPECT_EQ(sendBuffer(bytes, sizeof bytes), 4);
    // Whole and in one piece; heartbeats (every 100 ms at this time scale)
    // may come before or after it.
    ASSERT_TRUE(peer.waitFor(
        [&] {
            const auto r = peer.received();
            // std::search looks for the four bytes as one contiguous run, so a split or
            // interleaved send would fail.
            return std::search(r.begin(), r.end(), std::begin(bytes), std::end(bytes)) != r.end();
        },
        5s));

    disConnectDevice();
    // Once disConnectDevice has returned, the block counter must stay frozen for the next 50 ms.
    const int blocks = rec().zeroLengthBlocks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rec().zeroLengthBlocks.load(), blocks) << "no data event after disConnectDevice returned";
}

TEST_F(LifecycleTest, PeerCloseReportsReceiveFailedOnceAndReconnects) {
    FakePeer peer;
    connectTo(peer);
    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 1 && !peer.received().empty(); }, 5s));
    // Closing the client makes the library reconnect; the loss is reported once as "Receive
    // failed" with 1003, and never as a failed connect.
    peer.dropClient();
    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 2; }, 5s));
    EXPECT_EQ(rec().count("connect", "Receive failed", 1003), 1);
    EXPECT_EQ(rec().count("connect", "Connect failed"), 0);
}

TEST_F(LifecycleTest, UnInitClosesTheLinkAndInitStartsAgain) {
    FakePeer peer;
    connectTo(peer);
    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 1 && !peer.received().empty(); }, 5s));
    EXPECT_EQ(unInit(), 0);
    // A second unInit on an uninitialised library also returns 0.
    EXPECT_EQ(unInit(), 0);
    const int blocks = rec().zeroLengthBlocks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rec().zeroLengthBlocks.load(), blocks) << "no polling after unInit";

    ASSERT_EQ(init(), 0);
    connectTo(peer);
    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 2; }, 5s));
}

TEST_F(LifecycleTest, CallbackMayCallExportsFromInsideACallback) {
    FakePeer peer;
    std::atomic<bool> done{false};
    // Runs on the library's thread inside the bytes callback; done makes the three calls happen
    // once. A deadlock here would time out the wait below.
    rec().onBytes = [&](const uint8_t* bytes, int32_t length) {
        if (length == 3 && std::string(reinterpret_cast<const char*>(bytes), 3) == "bye" && !done) {
            readMainframe();
            sendBuffer(bytes, 3);
            disConnectDevice();
            done = true;
        }
    };
    connectTo(peer);
    ASSERT_TRUE(peer.waitFor([&] { return !peer.received().empty(); }, 5s));
    peer.send(std::string("bye"));
    ASSERT_TRUE(rec().waitFor([&] { return done.load(); }, 5s));
    EXPECT_EQ(rec().count("result", "disConnectDevice succe", 1001), 1);
}

// Cut to 31 characters, a host name would name another host: refused, and
// reported at once instead of a connection elsewhere.
TEST_F(LifecycleTest, ReceiverHostLongerThan31CharactersIsRefused) {
    FakePeer peer;
    // 32 characters, one over the 31 the library accepts.
    const std::string longHost = "receiver-with-a-long-name.local1";  // 32 characters
    setDeviceAddress(longHost.c_str(), peer.port());
    connectDevice();
    // Checked with no wait: the refusal is reported before connectDevice returns.
    EXPECT_EQ(rec().count("connect", "connect fail", 1002), 1);
    bool explained = false;
    for (const auto& e : rec().of("log"))
        explained = explained || e.detail.find("longer than 31") != std::string::npos;
    EXPECT_TRUE(explained);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec().count("connect", "Connect failed"), 0) << "no connect attempt";

    // A usable address works as before.
    connectTo(peer);
    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 1; }, 5s));
}

// After the slot is emptied, 20 ms lets a callback already under way finish; the counter must then
// stay still for 50 ms.
TEST_F(LifecycleTest, EmptyCallbackSlotSilencesIt) {
    FakePeer peer;
    connectTo(peer);
    ASSERT_TRUE(rec().waitFor([&] { return rec().zeroLengthBlocks.load() >= 2; }, 5s));
    setReceiveBytes(nullptr);
    std::this_thread::sleep_for(20ms);
    const int blocks = rec().zeroLengthBlocks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rec().zeroLengthBlocks.load(), blocks);
}

// Not a fixture test, so init is never called; unInit first makes sure the library is down
// whatever ran before.
TEST(LifecycleBeforeInit, ExportsDoNothingAndConnectReportsFailure) {
    unInit();
    auto& rec = HostRecorder::instance();
    rec.clear();
    rec.registerAll();
    connectDevice();
    EXPECT_EQ(rec.count("connect", "connect fail", 1002), 1);
    // None of these may crash before init or with null pointers.
    EXPECT_EQ(sendBuffer(nullptr, 0), 0);
    EXPECT_EQ(readMainframe(), 0);
    EXPECT_EQ(readStaticFileListAll(), 0);
    setBaseNtrip(nullptr, 0, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    setRoverUHF(nullptr);
    startStaticFile(nullptr, 0, 0, 0);
    EXPECT_EQ(deleteStaticFileList(nullptr, 3), 0);
    disConnectDevice();
    setDeviceAddress(nullptr, 0);
    setLinkIdentity(nullptr, nullptr, nullptr);
    // Only the refused connect produced an event; every other call stayed silent.
    EXPECT_EQ(rec.events().size(), 1u);
    HostRecorder::unregisterAll();
    rec.clear();
}

// Real timing: a receiver that is not there is retried every 3 s, each
// failure reported after the pause.
TEST(LifecycleRealTiming, FailedConnectIsReportedAfterThreeSecondsAndRetried) {
    auto& rec = HostRecorder::instance();
    rec.clear();
    rec.registerAll();
    ASSERT_EQ(init(), 0);
    // The port comes from unusedLoopbackPort, so each connect attempt fails.
    setDeviceAddress("127.0.0.1", rtktest::unusedLoopbackPort());
    const auto start = std::chrono::steady_clock::now();
    connectDevice();
    ASSERT_TRUE(rec.waitForCount("connect", "Connect failed", 1, 10s));
    const auto first = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(rec.waitForCount("connect", "Connect failed", 2, 10s));
    const auto second = std::chrono::steady_clock::now() - start;
    disConnectDevice();
    // 2900 ms leaves 100 ms of slack below the 3 s pause, for both the first report and the gap to
    // the second.
    EXPECT_GE(first, 2900ms);
    EXPECT_GE(second - first, 2900ms);
    EXPECT_EQ(rec.of("connect")[0].value, 1002);
    unInit();
    HostRecorder::unregisterAll();
    rec.clear();
}

}  // namespace
