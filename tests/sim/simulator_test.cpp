// The receiver simulator seen from a raw loopback client: replies, state that
// follows the setting commands, NMEA streaming and the injectable faults.

#include "tools/sim/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "sim_client.h"

namespace {

using namespace simtest;
using rtksim::Received;
using rtksim::SimOptions;
using rtksim::Simulator;

// The default wait for connections, closes and state changes throughout these tests.
constexpr auto kWait = std::chrono::milliseconds(3000);

// Each test starts its own simulator and one client through startSim. A test may later replace
// either of them.
class SimTest : public ::testing::Test {
  protected:
    // The NMEA interval is forced to 50 ms whatever the caller passes, so streaming tests see
    // several intervals within a few hundred milliseconds.
    void startSim(SimOptions o = {}) {
        o.nmeaIntervalMs = 50;
        sim = std::make_unique<Simulator>(o);
        ASSERT_TRUE(sim->start());
        ASSERT_NE(sim->port(), 0);
        client = std::make_unique<Client>(sim->port());
        ASSERT_TRUE(client->ok());
        // Waiting until the simulator reports the connection means that later state(), received()
        // and connections() readings already include this client.
        ASSERT_TRUE(sim->waitFor([](const Simulator& s) { return s.connected(); }, kWait));
    }
    // Sends a frame and returns the next reply frame (asserting one arrives).
    Bytes ask(const Bytes& command) {
        client->send(command);
        auto reply = client->nextFrame();
        // A missing reply records a failure but returns an empty buffer, so the test's following
        // comparisons fail instead of throwing.
        EXPECT_TRUE(reply.has_value()) << "no reply";
        return reply.value_or(Bytes{});
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Client> client;
};

// A seven-byte "VC" payload: work mode, medium, a 1, the three echo bytes, then 0xFF. This payload
// length is the one the command naming maps to SetDeviceParam.
Bytes setDeviceParam(uint8_t workMode, uint8_t medium, std::array<uint8_t, 3> echo) {
    return frame("VC", {workMode, medium, 1, echo[0], echo[1], echo[2], 0xFF});
}

// A count followed by a little-endian 16-bit offset. For example, listFileDir(3, 18) sends {3,
// 0x12, 0x00}.
Bytes listFileDir(uint8_t count, uint16_t offset) {
    return frame("FM", {count, static_cast<uint8_t>(offset & 0xFF), static_cast<uint8_t>(offset >> 8)});
}

// Directory entries are 32 bytes each. Their first 11 bytes hold the name, padded to eight
// characters, followed by the three-character extension.
std::string entryName(const Bytes& payload, std::size_t i) {
    return std::string(payload.begin() + static_cast<std::ptrdiff_t>(i * 32),
                       payload.begin() + static_cast<std::ptrdiff_t>(i * 32 + 11));
}

// Requires '$' first, "\r\n" last, and '*' exactly five bytes from the end (the star, two hex
// digits and CR LF). The XOR of every character between '$' and '*' must match those two digits,
// written as uppercase hex.
bool validNmea(const std::string& s) {
    if (s.size() < 6 || s[0] != '$' || s.substr(s.size() - 2) != "\r\n") return false;
    const std::size_t star = s.find('*');
    if (star == std::string::npos || star + 5 != s.size()) return false;
    uint8_t sum = 0;
    for (std::size_t i = 1; i < star; ++i) sum = static_cast<uint8_t>(sum ^ static_cast<uint8_t>(s[i]));
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum);
    return s.substr(star + 1, 2) == hex;
}

// Field 0 is the "$GPGGA"-style header. Each later index skips one more comma. A field ends at the
// next ',' or '*', so the last field stops before the checksum, and an index past the end yields
// an empty string.
std::string field(const std::string& sentence, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        start = sentence.find(',', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    const std::size_t end = sentence.find_first_of(",*", start);
    return sentence.substr(start, end - start);
}

TEST_F(SimTest, DeviceParamsAnswerAndFollowSetDeviceParam) {
    startSim();
    // "GetDeviceParam" exactly as it travels on the wire.
    const Bytes get = {0x24, 0x24, 0x56, 0x43, 0x00, 0x00, 0x15, 0x0D, 0x0A};
    // The reply is read back from the simulator's own state, not from fixed values, so only the
    // offsets are checked here.
    Bytes reply = ask(get);
    ASSERT_EQ(codeOf(reply), "VC");
    Bytes p = payloadOf(reply);
    // 43 bytes are needed because the highest offset read below is 42.
    ASSERT_GE(p.size(), 43u);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 8), "SN123456");
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 12), (Bytes{20, 26, 12, 12}));
    const auto st = sim->state();
    EXPECT_EQ(p[23], st.workMode);
    EXPECT_EQ(p[24], st.linkMedium);
    // The three echo bytes are scattered at offsets 26, 40 and 42 of the reply.
    EXPECT_EQ((std::array<uint8_t, 3>{p[26], p[40], p[42]}), st.deviceEcho);

    // Base UHF, echoing the reported bytes: an empty acknowledgement, then
    // the next reading reports the new mode.
    EXPECT_EQ(ask(setDeviceParam(0, 0, st.deviceEcho)), frame("VC"));
    // Work mode and medium at offsets 23 and 24 now read 0, as set.
    p = payloadOf(ask(get));
    EXPECT_EQ(p[23], 0);
    EXPECT_EQ(p[24], 0);
    EXPECT_EQ(sim->state().receivedEcho, st.deviceEcho);
    // The acknowledgement alone does not prove the set was applied; the counter confirms exactly
    // one SetDeviceParam was handled.
    EXPECT_EQ(sim->state().setDeviceParamCount, 1);

    const auto rec = sim->received();
    // Three frames in order: the first reading, the set and the second reading.
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0].kind, Received::Frame);
    EXPECT_EQ(rec[0].name, "GetDeviceParam");
    EXPECT_EQ(rec[0].raw, get);
    EXPECT_EQ(rec[1].name, "SetDeviceParam");
    // Connections are numbered from 1, and this is the fixture's first client.
    EXPECT_EQ(rec[1].connection, 1);
}

struct LinkCase {
    const char* credentials;  // user ":" password
    const char* base64;
    bool longForm;
    const char* user;
    const char* password;
};

TEST_F(SimTest, DataLinkRoundTripsBothCredentialForms) {
    startSim();
    const LinkCase cases[] = {
        {"user:pass", "dXNlcjpwYXNz", false, "user", "pass"},
        {"u:", "dTo=", false, "u", ""},
        {"caster-user:pass12345", "Y2FzdGVyLXVzZXI6cGFzczEyMzQ1", false, "caster-user", "pass12345"},  // 28
        {"caster-user:pass123456", "Y2FzdGVyLXVzZXI6cGFzczEyMzQ1Ng==", true, "caster-user",
         "pass123456"},  // 32
        {"averylongusername:averylongpassword!x", "YXIfibhxi78yqMYwyv8ukLE8RNYrbdnss43rcJYrz8jumpKbcW==",
         true, "averylongusername", "averylongpassword!x"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.credentials);
        // A 190-byte "GC" payload is what names the command SetDataLink.
        Bytes p(190, 0);
        // Marker bytes at offsets that no other field below fills, so the byte-for-byte reading at
        // the end proves they are kept.
        p[0] = 1;
        p[1] = 0x11;  // receiver bytes echoed back
        p[12] = 0x22;
        p[13] = 0x33;
        p[119] = 0x44;
        // The caster address occupies offsets 6 to 9.
        const uint8_t addr[4] = {127, 0, 0, 2};
        std::copy(addr, addr + 4, p.begin() + 6);
        // 0x08 * 256 + 0x35 = 2048 + 53 = 2101.
        p[10] = 0x08;  // 2101, big-endian
        p[11] = 0x35;
        const std::string e = c.base64;
        // A short credential fits in the 28 bytes from offset 59. A long one continues from offset
        // 160, with 0xAA at offset 88 marking the split. For the 32-character case, the last 4
        // characters land at 160 to 163.
        if (!c.longForm) {
            std::copy(e.begin(), e.end(), p.begin() + 59);
        } else {
            std::copy(e.begin(), e.begin() + 28, p.begin() + 59);
            p[88] = 0xAA;
            std::copy(e.begin() + 28, e.end(), p.begin() + 160);
        }
        // The mount point field holds 30 bytes at offsets 89 to 118, so the 31st character is cut
        // and offset 119 keeps its marker.
        const std::string mount = "MOUNTPOINT-0123456789ABCDEFGHIJ";  // 31: only 30 travel
        std::copy(mount.begin(), mount.begin() + 30, p.begin() + 89);

        EXPECT_EQ(ask(frame("GC", p)), frame("GC"));
        const auto st = sim->state();
        EXPECT_EQ(st.casterAddress, "127.0.0.2");
        EXPECT_EQ(st.casterPort, 2101);
        EXPECT_EQ(st.casterUser, c.user);
        EXPECT_EQ(st.casterPassword, c.password);
        EXPECT_EQ(st.mountPoint, mount.substr(0, 30));
        EXPECT_EQ(st.longCredentials, c.longForm);
        EXPECT_TRUE(st.credentialsValid);

        // The reading reports the same 190 bytes.
        const Bytes reply = ask(frame("GC"));
        EXPECT_EQ(codeOf(reply), "GC");
        // The reading must return exactly the payload that was set, including the marker bytes.
        EXPECT_EQ(payloadOf(reply), p);
    }
}

TEST_F(SimTest, ListFileDirServesWindowsOfTheDirectory) {
    startSim();
    const auto files = sim->state().files;
    ASSERT_EQ(files.size(), 20u);
    // 20 files read in windows of 8 at offsets 0, 8, 16 and 24 give 8, 8, 4 and then no entries.
    const std::size_t expected[] = {8, 8, 4, 0};
    for (std::size_t w = 0; w < 4; ++w) {
        SCOPED_TRACE(w);
        const uint16_t offset = static_cast<uint16_t>(w * 8);
        const Bytes reply = ask(listFileDir(8, offset));
        ASSERT_EQ(codeOf(reply), "FM");
        const Bytes p = payloadOf(reply);
        ASSERT_EQ(p.size(), expected[w] * 32);
        for (std::size_t i = 0; i < expected[w]; ++i) {
            const auto& f = files[offset + i];
            // The expected name is padded with spaces to eight characters, then the extension is
            // added without a dot.
            std::string name = f.name + std::string(8 - f.name.size(), ' ') + f.ext;
            EXPECT_EQ(entryName(p, i), name);
            const std::size_t e = i * 32;
            // Entry fields are little-endian: time at bytes 14 and 15, date at 16 and 17, size at
            // 28 to 31.
            EXPECT_EQ(p[e + 14] | p[e + 15] << 8, f.fatTime);
            EXPECT_EQ(p[e + 16] | p[e + 17] << 8, f.fatDate);
            EXPECT_EQ(static_cast<uint32_t>(p[e + 28] | p[e + 29] << 8 | p[e + 30] << 16 | p[e + 31] << 24),
                      f.size);
        }
    }
    // Entry 1 of the three-entry window at offset 18 is file 19, the last of the twenty.
    EXPECT_EQ(entryName(payloadOf(ask(listFileDir(3, 18))), 1), "REC20   DAT");
}

TEST_F(SimTest, StaticRecordingCreateStopListAndDelete) {
    SimOptions o;
    // The status byte set here comes back as the one-byte reply to create and delete below.
    o.statusByte = 3;
    startSim(o);
    // The value set through "FJ" is returned unchanged by an empty "FJ" reading.
    EXPECT_EQ(ask(frame("FJ", {2, 9})), frame("FJ"));
    EXPECT_EQ(payloadOf(ask(frame("FJ"))), (Bytes{2, 9}));

    // Eight 0xFF bytes: the receiver names the file itself.
    EXPECT_EQ(ask(frame("FC", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12})),
              frame("FC", {3}));
    auto st = sim->state();
    EXPECT_TRUE(st.recording);
    // With the name left as 0xFF bytes, the simulator picks the next name after the 20 existing
    // files. The two trailing bytes are read little-endian, giving 0x1234.
    EXPECT_EQ(st.recordingName, "REC21");
    EXPECT_EQ(st.recordingValue, 0x1234);
    Bytes rec = payloadOf(ask(frame("FC")));
    ASSERT_EQ(rec.size(), 17u);
    EXPECT_EQ(std::string(rec.begin(), rec.begin() + 5), "REC21");
    EXPECT_EQ(rec[5], 0);
    // Byte 8 of the 17-byte reading is 1 while recording and drops to 0 after "FS".
    EXPECT_EQ(rec[8], 1);

    EXPECT_EQ(ask(frame("FS")), frame("FS"));
    rec = payloadOf(ask(frame("FC")));
    EXPECT_EQ(rec[8], 0);
    EXPECT_FALSE(sim->state().recording);

    // From offset 16 there are now five entries, files 17 to 21, and the new recording is the last
    // of them.
    Bytes list = payloadOf(ask(listFileDir(8, 16)));
    ASSERT_EQ(list.size(), 5u * 32);
    EXPECT_EQ(entryName(list, 4), "REC21   DAT");

    // Three 8-byte name slots. Two of the names exist, so 21 files become 19, and the unknown name
    // is passed over.
    const std::string names = "REC1    REC21   NOSUCH  ";
    EXPECT_EQ(ask(frame("FD", Bytes(names.begin(), names.end()))), frame("FD", {3}));
    st = sim->state();
    ASSERT_EQ(st.files.size(), 19u);
    EXPECT_EQ(st.files.front().name, "REC2");
    EXPECT_EQ(st.files.back().name, "REC20");
}

TEST_F(SimTest, WithheldReplyIsNotSentUntilReleased) {
    SimOptions o;
    o.withhold = {"SetDataLink"};
    startSim(o);
    Bytes link(190, 0);
    link[89] = 'M';
    // Sent without waiting: its reply is withheld, so nextFrame must not pick it up.
    client->send(frame("GC", link));
    // The next reply is the one of the following command.
    const Bytes reply = ask(frame("GR"));
    EXPECT_EQ(reply, frame("GR", {0, 1, 0}));
    // Withholding affects only the reply; the setting itself still takes effect.
    EXPECT_EQ(sim->state().mountPoint, "M");  // applied all the same

    sim->release("SetDataLink");
    EXPECT_EQ(ask(frame("GC", link)), frame("GC"));
    // Now the GetNetState reply is held back. The next frame must therefore be the "FG" reply,
    // with a 16-byte payload and nine framing bytes.
    sim->withhold("GetNetState");
    client->send(frame("GR"));
    EXPECT_EQ(ask(frame("FG")).size(), 16u + 9u);
}

TEST_F(SimTest, StatusByteCanChangeWhileRunning) {
    startSim();
    Bytes base(60, 0);
    // A 60-byte "IB" payload is answered with the current status byte alone. An empty "IB" reading
    // returns 60 bytes.
    EXPECT_EQ(ask(frame("IB", base)), frame("IB", {0}));
    sim->setStatusByte(1);
    EXPECT_EQ(ask(frame("IB", base)), frame("IB", {1}));
    EXPECT_EQ(payloadOf(ask(frame("IB"))).size(), 60u);
}

TEST_F(SimTest, SplitWritesDeliverTheSameBytes) {
    startSim();
    const Bytes whole = ask(frame("GC"));
    // 190 payload bytes plus 9 framing bytes.
    ASSERT_EQ(whole.size(), 199u);
    const std::size_t readsBefore = client->reads();
    sim->setSplitWrites(1);  // about 200 pieces, a millisecond apart
    EXPECT_EQ(ask(frame("GC")), whole);
    // The same bytes now arrive in more than one read, so the client's reassembly across reads is
    // exercised.
    EXPECT_GT(client->reads() - readsBefore, 1u);  // arrived in more than one piece
}

TEST_F(SimTest, BadFramesAndNoiseAreSkipped) {
    startSim();
    Bytes badSum = frame("GR");
    // In a frame with no payload, byte 6 is the first of the three trailing bytes.
    badSum[6] ^= 0x01;
    Bytes badTrailer = frame("FG");
    // Byte 8 is the last byte of a nine-byte empty frame.
    badTrailer[8] = 'X';
    client->send(Bytes{0x00, 0xFF});
    client->send(badSum);
    client->send(badTrailer);
    EXPECT_EQ(codeOf(ask(frame("FG"))), "FG");  // only the good frame is answered
    client->drainFor(std::chrono::milliseconds(100));
    // After draining, a zero-timeout check shows that no reply to the broken frames was queued.
    EXPECT_FALSE(client->nextFrame(std::chrono::milliseconds(0)).has_value());

    const auto rec = sim->received();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0].kind, Received::BadFrame);
    EXPECT_EQ(rec[0].code, "GR");
    EXPECT_EQ(rec[1].kind, Received::BadFrame);
    EXPECT_EQ(rec[2].kind, Received::Frame);
    EXPECT_EQ(rec[2].name, "GetDevStorage");
    // The two stray bytes plus what was left of the frame without a trailer.
    EXPECT_GE(sim->noiseBytes(), 2u);
}

TEST_F(SimTest, NmeaStreamsOnlyAfterTheThreeOutputCommands) {
    // Each pass calls startSim again, which replaces the simulator and the client; stop() at the
    // end of each pass ends the previous one.
    for (const char* talker : {"GP", "GN"}) {
        SCOPED_TRACE(talker);
        SimOptions o;
        o.talker = talker;
        startSim(o);
        const Bytes packet = {0x02, 0x00, 0x64, 0x25, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00,
                              0x07, 0x08, 0x06, 0x00, 0x03, 0x00, 0x48, 0x01, 0x00, 0x00, 0x07,
                              0x08, 0x0D, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x08,
                              0x26, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x45, 0x03};
        client->send(packet);
        client->send(std::string_view("log gpgga ontime 1\r\nsaveconfig\r\n"));
        client->send(std::string_view("log gpgsa ontime 1\r\nsaveconfig\r\n"));
        // 300 ms covers about six 50 ms intervals with two of the three log commands in place, and
        // no sentence may appear.
        client->drainFor(std::chrono::milliseconds(300));  // several intervals
        EXPECT_FALSE(client->hasSentence());
        EXPECT_FALSE(sim->streaming());

        client->send(std::string_view("log gpgst ontime 1\r\nsaveconfig\r\n"));
        const std::string kinds[] = {"GGA", "GSA", "GST"};
        // Two bursts check that the three sentence kinds repeat in the same order.
        for (int burst = 0; burst < 2; ++burst) {
            for (const std::string& kind : kinds) {
                const auto s = client->nextSentence();
                ASSERT_TRUE(s.has_value());
                EXPECT_EQ(s->substr(0, 6), "$" + std::string(talker) + kind);
                EXPECT_TRUE(validNmea(*s)) << *s;
                if (kind == "GGA") {
                    EXPECT_EQ(field(*s, 6), "4");
                    EXPECT_EQ(field(*s, 7), "12");
                    EXPECT_EQ(field(*s, 8), "0.9");
                    EXPECT_EQ(field(*s, 2).substr(0, 4), "3100");  // near the base at 31 degrees north
                    EXPECT_EQ(field(*s, 3), "N");
                }
            }
        }
        EXPECT_TRUE(sim->streaming());

        const auto rec = sim->received();
        // One output-configuration packet followed by the three text commands.
        ASSERT_EQ(rec.size(), 4u);
        EXPECT_EQ(rec[0].kind, Received::OutputConfig);
        EXPECT_EQ(rec[0].raw, packet);
        EXPECT_EQ(rec[3].kind, Received::Text);
        EXPECT_EQ(rec[3].name, "log gpgst ontime 1\r\nsaveconfig\r\n");
        // Each log command is counted once under its full text, including "saveconfig\r\n".
        EXPECT_EQ(sim->count("log gpgga ontime 1\r\nsaveconfig\r\n"), 1);
        sim->stop();
    }
}

TEST_F(SimTest, DropsTheConnectionOnItsNthFrame) {
    SimOptions o;
    o.dropAfterFrames = 3;
    startSim(o);
    EXPECT_EQ(codeOf(ask(frame("GR"))), "GR");
    EXPECT_EQ(codeOf(ask(frame("GR"))), "GR");
    // The third frame is the one that triggers the drop, so no reply is read for it.
    client->send(frame("GR"));
    EXPECT_TRUE(client->closedWithin(kWait));
    EXPECT_FALSE(client->nextFrame(std::chrono::milliseconds(0)).has_value());
    // The dropped frame is still recorded, which makes three GetNetState frames.
    EXPECT_EQ(sim->count("GetNetState"), 3);

    // The next connection starts counting afresh.
    client = std::make_unique<Client>(sim->port());
    EXPECT_EQ(codeOf(ask(frame("GR"))), "GR");
    // The reply to the new client's first frame shows the drop count restarted for this
    // connection.
    EXPECT_EQ(sim->connections(), 2);
    EXPECT_EQ(sim->received().back().connection, 2);
}

TEST_F(SimTest, NewConnectionReplacesTheOldOne) {
    startSim();
    Client second(sim->port());
    ASSERT_TRUE(second.ok());
    // Opening a second connection is enough to close the first.
    EXPECT_TRUE(client->closedWithin(kWait));
    // The heartbeat is not answered, so the next frame the second client sees must be the "GR"
    // reply.
    second.send(frame("IH", {2}));  // heartbeat: counted, not answered
    second.send(frame("GR"));
    const auto reply = second.nextFrame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(codeOf(*reply), "GR");
    EXPECT_EQ(sim->connections(), 2);
    EXPECT_EQ(sim->heartbeats(), 1);
}

TEST_F(SimTest, RefusedAndRestartedListener) {
    startSim();
    sim->setRefuseConnections(true);
    // Refusing takes effect on the live connection too, not only on new ones.
    EXPECT_TRUE(client->closedWithin(kWait));  // the current client goes too
    Client refused(sim->port());
    EXPECT_TRUE(refused.closedWithin(kWait));
    // The refused attempt does not count as a connection.
    EXPECT_EQ(sim->connections(), 1);

    sim->setRefuseConnections(false);
    client = std::make_unique<Client>(sim->port());
    EXPECT_EQ(codeOf(ask(frame("GR"))), "GR");
    EXPECT_EQ(sim->connections(), 2);

    // Not listening at all, then back on the same port.
    const uint16_t port = sim->port();
    sim->stop();
    EXPECT_TRUE(client->closedWithin(kWait));
    // With the listener stopped, a connect to the same port fails outright.
    EXPECT_FALSE(Client(port).ok());
    ASSERT_TRUE(sim->start());
    // Restarting reuses the port the simulator had before.
    EXPECT_EQ(sim->port(), port);
    client = std::make_unique<Client>(port);
    EXPECT_EQ(codeOf(ask(frame("GR"))), "GR");
    EXPECT_EQ(sim->connections(), 3);
}

TEST_F(SimTest, StopFinishesWhileAWriteIsBlocked) {
    startSim();
    // Far more than the socket buffers hold: the writer blocks in send until
    // stop() shuts the socket down.
    for (int i = 0; i < 20; ++i) sim->send(Bytes(1 << 20, 'x'));
    client->drainFor(std::chrono::milliseconds(50));
    sim->stop();
    // stop() must return and report no connection, even with a send still blocked.
    EXPECT_FALSE(sim->connected());
    EXPECT_TRUE(client->closedWithin(kWait));
}

}  // namespace
