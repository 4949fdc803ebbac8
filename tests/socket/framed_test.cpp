// Framed TCP link: the frame scanner over a table of streams (fed whole, byte
// by byte and split at every offset), damaged headers that must cost only
// their first byte, framed sends byte for byte, and the link's connect and
// receive failures against a loopback fake peer.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/framed_scanner.h"
#include "socket/link_manager.h"
#include "socket/timing.h"
#include "tests/support/fake_peer.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The frame of payload "abc" with second value 7.
const Bytes kAbcFrame = {0x4B, 0x52, 0x56, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
                         0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x72, 0x0D, 0x0A};

void putLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A frame as a peer would build it; `declared` overrides the length field.
Bytes frame(uint32_t first, uint32_t second, const std::string& body, int64_t declared = -1) {
    Bytes f = {'K', 'R', 'V'};
    putLe32(f, 19);
    putLe32(f, 0);
    putLe32(f, 1);
    putLe32(f, first);
    putLe32(f, second);
    putLe32(f, declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    uint8_t x = 0;
    for (std::size_t i = 3; i < f.size(); ++i) x = static_cast<uint8_t>(x ^ f[i]);
    f.push_back(x);
    f.push_back('\r');
    f.push_back('\n');
    return f;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Frame {
    int32_t linkId;
    uint32_t a, b;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "(" << f.linkId << ", " << f.a << ", " << f.b << ", \"" << f.payload << "\")";
}

struct Recorder {
    std::mutex mutex;
    std::vector<Frame> frames;
    int connected = 0;
    int errors = 0;

    void attach(rtk::LinkManager& m) {
        m.setEvents(
            [this](int32_t, const char*, int32_t, int32_t) {
                std::lock_guard<std::mutex> lock(mutex);
                ++connected;
            },
            [this](int32_t id, uint32_t a, uint32_t b, const uint8_t* p, int32_t n) {
                std::lock_guard<std::mutex> lock(mutex);
                frames.push_back({id, a, b, std::string(reinterpret_cast<const char*>(p), n)});
            },
            [this](int32_t, const char*, int32_t) {
                std::lock_guard<std::mutex> lock(mutex);
                ++errors;
            });
    }
    std::vector<Frame> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
};

std::vector<Frame> scan(const std::vector<Bytes>& blocks) {
    rtk::LinkManager m;
    Recorder r;
    r.attach(m);
    m.configure("127.0.0.1", 9, "", "", "", 1, 4);  // never stepped
    for (const Bytes& b : blocks) m.parseFramedStream(b.data(), b.size());
    return r.frames;
}

TEST(FramedScanner, StreamTable) {
    Bytes badChecksum = kAbcFrame;
    badChecksum[30] ^= 0xFF;
    Bytes noCrLf = kAbcFrame;
    noCrLf[31] = '\n';
    const Bytes cut29(kAbcFrame.begin(), kAbcFrame.begin() + 29);
    const Frame abc{4, 4, 7, "abc"};
    const Frame ten{4, 4, 9, "0123456789"};
    const Frame empty{4, 4, 0, ""};

    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Frame> expected;
    };
    const Case cases[] = {
        {"one frame", kAbcFrame, {abc}},
        {"five bytes of noise first", join({Bytes{1, 'K', 'R', 'V', 0x13}, kAbcFrame}), {abc}},
        {"two frames back to back", join({kAbcFrame, frame(4, 9, "0123456789")}), {abc, ten}},
        {"bad checksum, later frame found", join({badChecksum, frame(4, 9, "0123456789")}), {ten}},
        {"missing CR LF", noCrLf, {}},
        {"29 bytes", cut29, {}},
        {"empty payload", frame(4, 0, ""), {empty}},
        {"frame inside a false start", join({cut29, kAbcFrame}), {abc}},
        {"length beyond one receive block is no frame", join({frame(4, 1, "xyz", 4067), kAbcFrame}), {abc}},
        {"false header with a long length, then enough bytes",
         join({frame(4, 1, "", 100), kAbcFrame, Bytes(100, 0)}),
         {abc}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan({c.stream}), c.expected) << c.name << ", whole";
        std::vector<Bytes> single;
        for (uint8_t byte : c.stream) single.push_back({byte});
        EXPECT_EQ(scan(single), c.expected) << c.name << ", byte by byte";
        for (std::size_t cutAt = 1; cutAt < c.stream.size(); ++cutAt) {
            const Bytes head(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cutAt));
            const Bytes tail(c.stream.begin() + static_cast<std::ptrdiff_t>(cutAt), c.stream.end());
            ASSERT_EQ(scan({head, tail}), c.expected) << c.name << ", split at " << cutAt;
        }
    }
}

TEST(FramedScanner, FrameOfFortyBytesSplitAcrossBlocksIsDeliveredOnce) {
    const Bytes f = frame(4, 5, "0123456789");
    ASSERT_EQ(f.size(), 40u);
    const Bytes head(f.begin(), f.end() - 10);
    const Bytes tail(f.end() - 10, f.end());
    EXPECT_EQ(scan({head}), std::vector<Frame>{});
    EXPECT_EQ(scan({head, tail}), (std::vector<Frame>{{4, 4, 5, "0123456789"}}));
}

// The scanner alone, the stream ended after the last block.
std::vector<Frame> scanToEnd(const std::vector<Bytes>& blocks) {
    struct Sink final : rtk::FramedScanner::Sink {
        std::vector<Frame> frames;
        void onFrame(uint32_t a, uint32_t b, const uint8_t* p, std::size_t n) override {
            frames.push_back({4, a, b, std::string(reinterpret_cast<const char*>(p), n)});
        }
    } sink;
    rtk::FramedScanner scanner;
    for (const Bytes& b : blocks) scanner.scan(sink, b.data(), b.size());
    scanner.finish(sink);
    EXPECT_EQ(scanner.pending(), 0u);
    return sink.frames;
}

// A header whose checks fail costs only its first byte: the frames behind it
// are found, in order, once its claimed length has come or the stream ends.
// Each stream is fed whole, byte by byte and split at every offset.
TEST(FramedScanner, DamagedHeadersCostOnlyTheirFirstByte) {
    const Frame abc{4, 4, 7, "abc"};
    const Frame ten{4, 4, 9, "0123456789"};
    const Frame one{4, 4, 1, "x"};
    const Bytes ten1 = frame(4, 9, "0123456789"), one1 = frame(4, 1, "x");
    // A header that claims 2000 payload bytes: the stream ends first.
    const Bytes longClaim = frame(4, 2, "", 2000);
    // A header whose claimed end falls on a later frame's CR LF: its trailer
    // is good, its checksum is not.
    Bytes onCrLf = frame(4, 3, "", static_cast<int64_t>(kAbcFrame.size() + ten1.size() - 3));
    onCrLf.resize(27);
    Bytes badMark = kAbcFrame;
    badMark[3] = 0x14;
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Frame> expected;
    };
    const Case cases[] = {
        {"a claimed length the stream never reaches",
         join({longClaim, kAbcFrame, ten1, one1}),
         {abc, ten, one}},
        {"a header ending on a later frame's CR LF", join({onCrLf, kAbcFrame, ten1, one1}), {abc, ten, one}},
        {"a header cut short before frames",
         join({Bytes(kAbcFrame.begin(), kAbcFrame.begin() + 20), ten1}),
         {ten}},
        {"a bad mark", join({badMark, one1}), {one}},
        {"frames only", join({kAbcFrame, ten1}), {abc, ten}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scanToEnd({c.stream}), c.expected) << c.name << ", whole";
        std::vector<Bytes> single;
        for (uint8_t byte : c.stream) single.push_back({byte});
        EXPECT_EQ(scanToEnd(single), c.expected) << c.name << ", byte by byte";
        for (std::size_t cutAt = 1; cutAt < c.stream.size(); ++cutAt) {
            const Bytes head(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cutAt));
            const Bytes tail(c.stream.begin() + static_cast<std::ptrdiff_t>(cutAt), c.stream.end());
            ASSERT_EQ(scanToEnd({head, tail}), c.expected) << c.name << ", split at " << cutAt;
        }
    }
}

// The property: stray header starts and damaged headers inserted anywhere
// among valid frames leave every frame found, in order, however the stream
// is cut; and overlapping candidates (many headers claiming to end on the
// same CR LF) are each judged on their own bytes.
TEST(FramedScanner, StrayHeadersInsertedAnywhereHideNoFrame) {
    const std::vector<std::pair<Bytes, Frame>> frames = {
        {kAbcFrame, {4, 4, 7, "abc"}},
        {frame(4, 9, "0123456789"), {4, 4, 9, "0123456789"}},
        {frame(7, 0, ""), {4, 7, 0, ""}},
        {frame(4, 5, std::string(300, 'K')), {4, 4, 5, std::string(300, 'K')}},
    };
    const std::vector<Bytes> strays = {
        {'K'},
        {'K', 'R', 'V'},
        Bytes(kAbcFrame.begin(), kAbcFrame.begin() + 27),                   // a header, no payload
        frame(4, 1, "", 64),                                                // claims 64 bytes
        frame(4, 1, "", 4066),                                              // claims the most a block holds
        frame(4, 1, "", 4067),                                              // more than a block holds
        join({Bytes(kAbcFrame.begin(), kAbcFrame.end() - 1), Bytes{'X'}}),  // no LF
    };
    Bytes stream;
    std::vector<Frame> expected;
    for (std::size_t i = 0; i < 3 * frames.size(); ++i) {
        stream.insert(stream.end(), strays[i % strays.size()].begin(), strays[i % strays.size()].end());
        const auto& [bytes, f] = frames[i % frames.size()];
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        expected.push_back(f);
    }
    EXPECT_EQ(scanToEnd({stream}), expected) << "whole";
    std::vector<Bytes> single;
    for (uint8_t byte : stream) single.push_back({byte});
    EXPECT_EQ(scanToEnd(single), expected) << "byte by byte";
    for (std::size_t cutAt = 1; cutAt < stream.size(); ++cutAt) {
        const Bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cutAt));
        const Bytes tail(stream.begin() + static_cast<std::ptrdiff_t>(cutAt), stream.end());
        ASSERT_EQ(scanToEnd({head, tail}), expected) << "split at " << cutAt;
    }

    // 130 headers, 30 bytes apart, each claiming to end on the same CR LF.
    // Three filler bytes after each header make its bytes from offset 3 on
    // XOR to zero, so every header's checksum is 0 or 0x4F ('K' ^ 'R' ^ 'V'
    // of each later header), never the 0x01 that stands before the CR LF.
    Bytes overlapping;
    constexpr std::size_t kHeaders = 130, kStep = 30;
    const std::size_t end = kHeaders * kStep + 3;
    for (std::size_t i = 0; i < kHeaders; ++i) {
        Bytes h = frame(4, static_cast<uint32_t>(i), "", static_cast<int64_t>(end - i * kStep - 30));
        h.resize(27);
        uint8_t x = 0;
        for (std::size_t j = 3; j < h.size(); ++j) x = static_cast<uint8_t>(x ^ h[j]);
        h.push_back(static_cast<uint8_t>(x ^ 'Y' ^ 'Z'));
        h.push_back('Y');
        h.push_back('Z');
        overlapping.insert(overlapping.end(), h.begin(), h.end());
    }
    const Bytes tail = {0x01, '\r', '\n'};
    overlapping.insert(overlapping.end(), tail.begin(), tail.end());
    const Bytes withFrame = join({overlapping, kAbcFrame});
    const std::vector<Frame> onlyAbc = {{4, 4, 7, "abc"}};
    EXPECT_EQ(scanToEnd({withFrame}), onlyAbc);
    std::vector<Bytes> bytes;
    for (uint8_t byte : withFrame) bytes.push_back({byte});
    EXPECT_EQ(scanToEnd(bytes), onlyAbc);
}

class FramedLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rtk::setTimeScale(0.01);
        recorder.attach(manager);
    }
    void TearDown() override { rtk::setTimeScale(1.0); }

    void connect() {
        ASSERT_EQ(manager.configure("127.0.0.1", peer.port(), "", "", "", 1, 4), 4);
        manager.poll(4);
        ASSERT_TRUE(manager.connected(4));
        ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 1; }, 2s));
    }

    rtktest::FakePeer peer;
    Recorder recorder;
    rtk::LinkManager manager;  // goes first: no event reaches a destroyed recorder
};

TEST_F(FramedLinkTest, SendsFramesByteForByteAndRefusesOversizedPayloads) {
    connect();
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(manager.sendFramed(4, 7, abc, sizeof abc), 0);
    ASSERT_TRUE(peer.waitFor([&] { return peer.received().size() >= kAbcFrame.size(); }, 2s));
    EXPECT_EQ(peer.received(), kAbcFrame);
    peer.clearReceived();

    const Bytes largest(rtk::kMaxFramedPayload, 'x');
    EXPECT_EQ(manager.sendFramed(4, 1, largest.data(), largest.size()), 0);
    ASSERT_TRUE(peer.waitFor([&] { return peer.received().size() >= 1024; }, 2s));
    EXPECT_EQ(peer.received(), frame(4, 1, std::string(largest.begin(), largest.end())));
    peer.clearReceived();

    const Bytes tooLong(rtk::kMaxFramedPayload + 1, 'x');
    EXPECT_EQ(manager.sendFramed(4, 1, tooLong.data(), tooLong.size()), -1);
    EXPECT_EQ(rtk::sendFramed(&manager, 3, 7, abc, sizeof abc), 0) << "other link ids send nothing";
    testing::internal::CaptureStdout();
    EXPECT_EQ(rtk::sendFramed(nullptr, 4, 7, abc, sizeof abc), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "device data is null\n");

    // A frame sent back in two writes is delivered once.
    const Bytes reply = frame(4, 8, "reply");
    peer.send(Bytes(reply.begin(), reply.begin() + 12));
    manager.poll(4);
    peer.send(Bytes(reply.begin() + 12, reply.end()));
    for (int i = 0; i < 50 && recorder.snapshot().empty(); ++i) manager.poll(4);
    manager.poll(4);
    EXPECT_EQ(recorder.snapshot(), (std::vector<Frame>{{4, 4, 8, "reply"}}));
    EXPECT_EQ(peer.received(), Bytes{}) << "nothing else was sent";
}

TEST_F(FramedLinkTest, NotConnectedSendFails) {
    ASSERT_EQ(manager.configure("127.0.0.1", peer.port(), "", "", "", 1, 4), 4);
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(manager.sendFramed(4, 7, abc, sizeof abc), -1);
}

TEST_F(FramedLinkTest, PeerCloseReconnectsWithoutJoiningOldAndNewStreams) {
    connect();
    // On the first connection the peer answers our byte with the start of a
    // frame and closes (on its own thread).
    peer.setOnReceive([](rtktest::FakePeer& p, const std::vector<uint8_t>&) {
        if (p.connections() != 1) return;
        p.send(Bytes(kAbcFrame.begin(), kAbcFrame.begin() + 20));
        p.dropClient();
    });
    const uint8_t byte = 'x';
    ASSERT_EQ(manager.send(4, &byte, 1), 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 500 && manager.connected(4); ++i) {
        manager.poll(4);  // the frame's start, then the close
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Receive failed(-1)\n");
    ASSERT_FALSE(manager.connected(4));

    manager.poll(4);
    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 2; }, 2s));
    peer.send(join({Bytes(kAbcFrame.begin() + 20, kAbcFrame.end()), frame(4, 2, "new")}));
    for (int i = 0; i < 50 && recorder.snapshot().empty(); ++i) manager.poll(4);
    manager.poll(4);
    EXPECT_EQ(recorder.snapshot(), (std::vector<Frame>{{4, 4, 2, "new"}}));
    EXPECT_EQ(recorder.connected, 2);
    EXPECT_EQ(recorder.errors, 0) << "the framed link raises no error events";
}

// A damaged length field holds the frames behind it back until its claimed
// length has come; when the peer closes first, they are still delivered, in
// order, before the link connects again.
TEST_F(FramedLinkTest, FramesBehindADamagedHeaderAreDeliveredWhenThePeerCloses) {
    connect();
    peer.setOnReceive([](rtktest::FakePeer& p, const std::vector<uint8_t>&) {
        if (p.connections() != 1) return;
        p.send(join({frame(4, 2, "", 2000), kAbcFrame, frame(4, 9, "0123456789")}));
        p.dropClient();
    });
    const uint8_t byte = 'x';
    ASSERT_EQ(manager.send(4, &byte, 1), 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 500 && manager.connected(4); ++i) {
        manager.poll(4);
        std::this_thread::sleep_for(1ms);
    }
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(manager.connected(4));
    EXPECT_EQ(recorder.snapshot(), (std::vector<Frame>{{4, 4, 7, "abc"}, {4, 4, 9, "0123456789"}}));
    EXPECT_EQ(recorder.errors, 0);
}

TEST_F(FramedLinkTest, FailedConnectIsPrintedAndRaisesNothing) {
    ASSERT_EQ(manager.configure("127.0.0.1", rtktest::unusedLoopbackPort(), "", "", "", 1, 4), 4);
    testing::internal::CaptureStderr();
    manager.poll(4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connect failed(-1)\n");
    EXPECT_EQ(recorder.connected + recorder.errors, 0);
    EXPECT_EQ(manager.connectFailures(4), 0);
}

}  // namespace
