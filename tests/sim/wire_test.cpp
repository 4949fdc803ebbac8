// The simulator's stream parser and command naming, fed directly: frames,
// the output-configuration packet and text commands in any chunking, and what
// counts as a bad frame or noise.

#include "tools/sim/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/frame.h"

namespace {

using rtksim::Received;
using Bytes = std::vector<uint8_t>;

// The same frame builder as the simulator uses, so valid frames here are exactly what the parser
// should accept.
Bytes frame(char c1, char c2, Bytes payload = {}) {
    Bytes f;
    rtk::appendFrame(f, c1, c2, payload.data(), payload.size());
    return f;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Joins byte pieces end to end, so one input can mix frames, packets, text and noise.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// "F:name", "B:code", "O", "T:text" per unit, then "noise=N".
std::string summary(const std::vector<Received>& units, std::size_t noise) {
    std::string s;
    for (const Received& r : units) {
        switch (r.kind) {
            case Received::Frame:
                s += "F:" + r.name + " ";
                break;
            case Received::BadFrame:
                s += "B:" + r.code + " ";
                break;
            case Received::OutputConfig:
                s += "O ";
                break;
            case Received::Text:
                // A text unit is shown up to its first '\r', followed by its full length. "log
                // gpgga ontime 1\r\n" is 20 bytes, and with "saveconfig\r\n" it is 32.
                s += "T:" + r.name.substr(0, r.name.find('\r')) + "/" + std::to_string(r.name.size()) + " ";
                break;
        }
    }
    return s + "noise=" + std::to_string(noise);
}

struct ParseCase {
    const char* what;
    Bytes input;
    std::size_t chunk;  // feed in pieces of this size (0: all at once)
    // Marks a case that calls flush after feeding, as when the line goes quiet.
    bool idleFlush;     // the line goes quiet at the end
    const char* expected;
};

TEST(SimStreamParser, SplitsTheHostStreamIntoUnits) {
    // An unchanged copy of the parser's own output-configuration packet.
    const Bytes packet(rtksim::kOutputConfigPacket.begin(), rtksim::kOutputConfigPacket.end());
    Bytes badPacket = packet;
    // A single changed byte makes the whole 43-byte packet count as noise, as the "changed packet"
    // case expects.
    badPacket[20] ^= 1;
    Bytes badSum = frame('G', 'R');
    badSum[6] ^= 1;
    // A header whose length field is 0xFFFF, with nothing after it. The parser is expected to
    // report it as a bad "FD" frame and to find the next frame.
    const Bytes huge = {'$', '$', 'F', 'D', 0xFF, 0xFF};
    const std::string gga = "log gpgga ontime 1\r\nsaveconfig\r\n";
    const ParseCase cases[] = {
        {"frames byte by byte", cat({frame('V', 'C'), frame('I', 'H', {2})}), 1, false,
         "F:GetDeviceParam F:SetHeartBeat noise=0"},
        {"packet and commands byte by byte",
         cat({packet, text(gga), text("log gpgsa ontime 1\r\nsaveconfig\r\n")}), 1, false,
         "O T:log gpgga ontime 1/32 T:log gpgsa ontime 1/32 noise=0"},
        {"log line without saveconfig, then another",
         text("log gpgga ontime 1\r\nlog gpgst ontime 1\r\nsaveconfig\r\n"), 0, false,
         "T:log gpgga ontime 1/20 T:log gpgst ontime 1/32 noise=0"},
        {"log line alone is emitted when the line goes quiet", text("log gpgga ontime 1\r\n"), 0, true,
         "T:log gpgga ontime 1/20 noise=0"},
        {"log line alone waits while more may come", text("log gpgga ontime 1\r\nsave"), 0, false, "noise=0"},
        {"bad checksum is skipped whole", cat({badSum, frame('G', 'R')}), 0, false,
         "B:GR F:GetNetState noise=0"},
        {"changed packet is noise", cat({badPacket, frame('F', 'G')}), 0, false, "F:GetDevStorage noise=43"},
        {"impossible length resynchronises", cat({huge, frame('F', 'S')}), 0, false,
         "B:FD F:StopFileRecord noise=4"},
        {"stray bytes and a terminated NUL", cat({Bytes{0x00, 0x0D, 0x0A}, text(gga), Bytes{0x00}}), 0, false,
         "T:log gpgga ontime 1/32 noise=4"},
        {"unknown sizes keep their code", cat({frame('V', 'C', {1, 2}), frame('Z', 'Z')}), 0, false,
         "F: F: noise=0"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        rtksim::StreamParser parser;
        std::vector<Received> units;
        // A chunk of 0 feeds the whole input in one call.
        const std::size_t step = c.chunk ? c.chunk : c.input.size();
        for (std::size_t at = 0; at < c.input.size(); at += step)
            parser.feed(c.input.data() + at, std::min(step, c.input.size() - at), units);
        if (c.idleFlush) parser.flush(units);
        // takeNoise is read only after all feeding and flushing, so it gives the total for the
        // case.
        EXPECT_EQ(summary(units, parser.takeNoise()), c.expected);
    }
}

// One code maps to different commands by payload length. A length that no command uses gives an
// empty name.
TEST(SimStreamParser, NamesCommandsByCodeAndLength) {
    struct Row {
        char c1, c2;
        std::size_t n;
        const char* name;
    };
    const Row rows[] = {
        {'V', 'C', 7, "SetDeviceParam"},
        {'V', 'C', 0, "GetDeviceParam"},
        {'V', 'C', 8, ""},
        {'G', 'C', 190, "SetDataLink"},
        {'G', 'C', 189, ""},
        {'V', 'V', 1, "GetCustomMade"},
        {'G', 'I', 0, "GetDiffData"},
        {'G', 'I', 5, "SetDiffData"},
        {'F', 'D', 0, "DeleteStaticFile"},
        {'F', 'D', 16, "DeleteStaticFile"},
        {'F', 'D', 9, ""},
        {'F', 'M', 3, "ListFileDir"},
        {'F', 'S', 0, "StopFileRecord"},
        {'I', 'H', 1, "SetHeartBeat"},
        {'I', 'H', 0, ""},
    };
    for (const Row& r : rows) EXPECT_EQ(rtksim::commandName(r.c1, r.c2, r.n), r.name) << r.c1 << r.c2 << r.n;
}

}  // namespace
