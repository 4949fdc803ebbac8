// UDP relay link: log-in packets byte for byte against a loopback datagram
// peer, the "$GL"/"$GH" exchange, "$GM" payloads and the accumulator, and the
// identity numbers the packets carry.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "socket/link_manager.h"
#include "socket/timing.h"
#include "tests/support/fake_peer.h"
#include "tests/support/process_probe.h"
#include "tools/sim/net.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The log-in packets of the default identity ("76697388", "6163140266") with
// link flag 1.
const Bytes kGLPacket = {0x24, 0x47, 0x4C, 0x00, 0x98, 0xBE, 0x7D, 0x01, 0x31,
                         0x4C, 0x47, 0x00, 0x03, 0x00, 0x00, 0x01, 0x90, 0x01};
// Expected byte for byte as the manager's second datagram, which it sends only after the peer's
// "$GL" reply has logged it in.
const Bytes kGHPacket = {0x24, 0x47, 0x48, 0x00, 0x98, 0xBE, 0x7D, 0x01, 0x31, 0x4C,
                         0x47, 0x00, 0x05, 0x00, 0x00, 0x01, 0x90, 0x01, 0x00, 0x00};

// A relay packet as a peer would send it: header, then `part`.
Bytes relayPacket(char type, const Bytes& part) {
    // The fixed header is 11 bytes, then a two-byte big-endian length, then 4 more bytes, so an
    // empty `part` gives a 17-byte packet.
    Bytes p = {'$', 'G', static_cast<uint8_t>(type), 0, 0, 0, 1, 0, 0, 0, 2};
    // The length counts 2 plus the part. For example, a 3-byte part gives length 5 and a 20-byte
    // packet, which is the "GL size:20" the handler table expects.
    const auto length = static_cast<uint16_t>(2 + part.size());
    p.push_back(static_cast<uint8_t>(length >> 8));
    p.push_back(static_cast<uint8_t>(length));
    p.insert(p.end(), {0, 0, 0x01, 0x90});
    p.insert(p.end(), part.begin(), part.end());
    return p;
}

Bytes payload(std::size_t n, uint8_t first = 0) {
    Bytes b(n);
    // Byte i is `first + i`, wrapping at 256. For example, payload(100, 7) holds 7 through 106.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// A datagram peer on 127.0.0.1 at an ephemeral port.
class UdpPeer {
  public:
    UdpPeer() : fd_(rtksim::net::udpBindLoopback(0, port_)) {}
    ~UdpPeer() { rtksim::net::closeFd(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return port_; }
    // The next datagram (empty after `timeout`); its sender becomes the
    // address of reply().
    Bytes receive(std::chrono::milliseconds timeout = 2s) {
        // 65536 bytes hold any UDP datagram whole, so nothing is cut off before the byte-for-byte
        // comparisons.
        uint8_t buf[65536];
        const long n =
            rtksim::net::udpReceive(fd_, buf, sizeof buf, from_, static_cast<int>(timeout.count()));
        // A timeout or a failed receive gives an empty result, which never equals an expected
        // packet.
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
    void reply(const Bytes& datagram) {
        rtksim::net::udpSendTo(fd_, from_, datagram.data(), datagram.size());
    }

  private:
    // Declared before fd_ so that it is already initialised when fd_'s initialiser has
    // udpBindLoopback write the bound port into it. Declared after fd_, the `= 0` would run later
    // and overwrite the port.
    uint16_t port_ = 0;
    int fd_ = -1;
    uint16_t from_ = 0;  // the sender's port on 127.0.0.1
};

struct DataEvent {
    int32_t linkId;
    uint32_t a, b;
    Bytes bytes;
};

struct Recorder {
    std::mutex mutex;
    std::vector<DataEvent> data;
    int others = 0;  // connected and error events

    void attach(rtk::LinkManager& m) {
        // Connected and error callbacks only count. The data callback copies the bytes under the
        // mutex, because the pointer does not outlive the call.
        m.setEvents([this](int32_t, const char*, int32_t, int32_t) { other(); },
                    [this](int32_t id, uint32_t a, uint32_t b, const uint8_t* p, int32_t n) {
                        std::lock_guard<std::mutex> lock(mutex);
                        data.push_back({id, a, b, Bytes(p, p + n)});
                    },
                    [this](int32_t, const char*, int32_t) { other(); });
    }
    void other() {
        std::lock_guard<std::mutex> lock(mutex);
        ++others;
    }
};

int openDescriptors() {
    return rtktest::openHandleCount();
}

class RelayLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // TearDown puts the scale back to 1.0, so the fixture's scale does not carry into later
        // tests.
        rtk::setTimeScale(0.01);
        recorder.attach(manager);
    }
    void TearDown() override { rtk::setTimeScale(1.0); }

    void configureDefault(uint16_t port) {
        // configure returns the slot it was given, here 3, the last argument.
        ASSERT_EQ(manager.configure("127.0.0.1", port, "76697388", "604183", "6163140266", 1, 3), 3);
    }

    Recorder recorder;
    rtk::LinkManager manager;  // goes first: no event reaches a destroyed recorder
};

TEST_F(RelayLinkTest, LogsInAnswersThePeerAndDeliversPayloads) {
    const int descriptorsBefore = openDescriptors();
    UdpPeer peer;
    configureDefault(peer.port());

    manager.poll(3);  // opens, logs in, waits briefly for a datagram
    EXPECT_EQ(peer.receive(), kGLPacket);

    peer.reply(relayPacket('L', {0x00, 0x00, 0x00}));
    manager.poll(3);
    EXPECT_TRUE(manager.relayLoggedIn());
    EXPECT_EQ(peer.receive(), kGHPacket) << "the answer goes to the peer that sent the reply";

    const Bytes body = payload(100, 7);
    Bytes gm = relayPacket('M', {});
    gm.insert(gm.end(), body.begin(), body.end());
    // 17 header bytes plus the 100-byte body.
    ASSERT_EQ(gm.size(), 117u);
    peer.reply(gm);
    manager.poll(3);
    ASSERT_EQ(recorder.data.size(), 1u);
    EXPECT_EQ(recorder.data[0].linkId, 3);
    // Relay payloads reach the data callback with both extra numbers at 0.
    EXPECT_EQ(recorder.data[0].a, 0u);
    EXPECT_EQ(recorder.data[0].b, 0u);
    EXPECT_EQ(recorder.data[0].bytes, body);
    // The accumulator now holds exactly this one payload.
    EXPECT_EQ(manager.relayDiffLength(), 100u);

    // Application bytes go to the peer as one datagram, unchanged.
    const Bytes app = {'x', 'y', 'z'};
    EXPECT_EQ(rtk::sendOnLink(&manager, 3, app.data(), app.size()), 3);
    EXPECT_EQ(peer.receive(), app);

    manager.poll(3);  // nothing arrives: the step still returns
    EXPECT_EQ(recorder.others, 0);

    manager.close(3);
    if (descriptorsBefore >= 0) {  // not countable under wine
        EXPECT_EQ(openDescriptors(), descriptorsBefore + 1) << "only the peer's socket is still open";
    }
    // Once the link is closed, sendOnLink reports 0 bytes sent. A send on a slot whose socket was
    // never opened gives -1 instead (next test).
    EXPECT_EQ(rtk::sendOnLink(&manager, 3, app.data(), app.size()), 0);
}

TEST_F(RelayLinkTest, SendBeforeTheSocketIsOpenFails) {
    // poll() is never called, so the socket is never opened.
    configureDefault(rtktest::unusedLoopbackPort());
    const uint8_t byte = 1;
    EXPECT_EQ(manager.send(3, &byte, 1), -1);
}

TEST_F(RelayLinkTest, SwitchingTheRelaySlotFromTcpToDatagramsOpensADatagramSocket) {
    rtktest::FakePeer caster;
    // Empty identity strings on slot 2 give a TCP link to the fake caster. The relay identity on
    // slot 3 must still get its own datagram socket and send the log-in packet.
    ASSERT_EQ(manager.configure("127.0.0.1", caster.port(), "", "", "", 1, 2), 2);
    manager.poll(2);
    ASSERT_TRUE(manager.connected(2));

    UdpPeer relay;
    configureDefault(relay.port());
    manager.poll(3);
    EXPECT_EQ(relay.receive(), kGLPacket);
}

// The packet handler on its own: what each datagram prints, raises and adds.
TEST_F(RelayLinkTest, PacketHandlerTable) {
    // Builds a "$GM" datagram of `total` bytes whose payload is total − 17 bytes. For example,
    // gm(117) carries 100, gm(4067) 4050, gm(4096) 4079, and gm(17) none.
    auto gm = [](std::size_t total) {
        Bytes p = relayPacket('M', {});
        const Bytes body = payload(total - p.size());
        p.insert(p.end(), body.begin(), body.end());
        return p;
    };
    Bytes shortGm = relayPacket('M', {});
    // 16 bytes, one short of a header: no event, nothing printed.
    shortGm.pop_back();
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;
        std::size_t events;
        std::size_t lastPayload;
        std::size_t diffLength;
        bool loggedIn;
        std::string printedTail;  // the end of what standard output shows
    };
    // Traced accumulator numbers: 4050 + 4050 gives 8100, and the following 83-byte payload
    // restarts it at 83. Two 4079-byte payloads, 8158 in all, are kept. A "$GL" of any length logs
    // in, and a "$GH" prints its size but changes nothing.
    const Case cases[] = {
        {"payload of 100", {gm(117)}, 1, 100, 100, false, "GM size:100\nDiff size:100\n"},
        {"accumulator restarts at 8100 + 100",
         {gm(4067), gm(4067), gm(100)},
         3,
         83,
         83,
         false,
         "GM size:4050\nDiff size:8100\nGM size:83\nDiff size:83\n"},
        {"two whole receive blocks fit", {gm(4096), gm(4096)}, 2, 4079, 8158, false, "Diff size:8158\n"},
        {"empty payload", {gm(17)}, 1, 0, 0, false, "GM size:0\nDiff size:0\n"},
        {"$GM shorter than a header", {shortGm}, 0, 0, 0, false, ""},
        {"short log-in reply", {Bytes{'$', 'G', 'L'}}, 0, 0, 0, true, "GL size:3\n"},
        {"short $GH", {Bytes{'$', 'G', 'H', 0, 0}}, 0, 0, 0, false, "GH size:5\n"},
        {"two bytes", {Bytes{'$', 'G'}}, 0, 0, 0, false, ""},
        {"peer's log-in reply", {relayPacket('L', {0, 0, 0})}, 0, 0, 0, true, "GL size:20\n"},
        {"$GH", {relayPacket('H', {1, 0, 0})}, 0, 0, 0, false, "GH size:20\n"},
        {"unknown type", {relayPacket('X', payload(10))}, 0, 0, 0, false, ""},
        {"not a relay packet", {Bytes(30, '$')}, 0, 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        rtk::LinkManager m;
        Recorder r;
        r.attach(m);
        m.configure("127.0.0.1", 9, "76697388", "", "6163140266", 1, 3);
        testing::internal::CaptureStdout();
        // Datagrams go straight to handleRelayPacket; poll() is never called here.
        for (const Bytes& d : c.datagrams) m.handleRelayPacket(d.data(), d.size());
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.data.size(), c.events) << c.name;
        if (!r.data.empty()) {
            EXPECT_EQ(r.data.back().bytes.size(), c.lastPayload) << c.name;
            EXPECT_EQ(r.data.back().linkId, 3) << c.name;
        }
        EXPECT_EQ(m.relayDiffLength(), c.diffLength) << c.name;
        EXPECT_EQ(m.relayLoggedIn(), c.loggedIn) << c.name;
        // Only the tail is compared, since the handler may print more before it. The guard keeps
        // substr from being given a start past the end.
        ASSERT_GE(printed.size(), c.printedTail.size()) << c.name << ": " << printed;
        EXPECT_EQ(printed.substr(printed.size() - c.printedTail.size()), c.printedTail) << c.name;
        if (c.printedTail.empty()) {
            // An empty expected tail means the handler printed nothing at all.
            EXPECT_EQ(printed, "") << c.name;
        }
    }
}

TEST(RelayIdentityNumbers, ConversionTable) {
    using rtk::RelayIdentity;
    struct Case {
        const char* text;
        RelayIdentity which;
        uint32_t expected;
    };
    // Apart from the two default strings, each in its own field only, the text is read as a
    // decimal integer. Leading blanks and a sign are allowed, and parsing stops at the first
    // non-digit. Values are clamped to the 32-bit signed range and then stored unsigned, so -1
    // becomes 0xFFFFFFFF and the large negative becomes 0x80000000. Empty, null or non-numeric
    // text gives 0.
    const Case cases[] = {
        {"76697388", RelayIdentity::First, 10010237u},  // the default identity's relay numbers
        {"6163140266", RelayIdentity::Second, 20008007u},
        {"76697388", RelayIdentity::Second, 76697388u},  // only in its own field
        {"12345", RelayIdentity::First, 12345u},
        {"  +42abc", RelayIdentity::First, 42u},
        {"-1", RelayIdentity::Second, 0xFFFFFFFFu},
        {"2147483647", RelayIdentity::First, 0x7FFFFFFFu},
        {"99999999999999999999999", RelayIdentity::First, 0x7FFFFFFFu},  // clamped, never undefined
        {"-99999999999999999999999", RelayIdentity::Second, 0x80000000u},
        {"abc", RelayIdentity::First, 0u},
        {"", RelayIdentity::First, 0u},
        {nullptr, RelayIdentity::Second, 0u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rtk::relayIdentityNumber(c.text, c.which), c.expected) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
