/*
 * Checks how encodeCommand turns a command name and a ParamModel into a frame: two '$' bytes, a
 * two-character code, a little-endian 16-bit payload length, the payload, an XOR checksum and CR
 * LF. The helper encode writes into a 4096-byte buffer, and payloadOf checks that envelope and
 * returns the payload. The tests compare that payload with byte strings built by hex and text.
 * Cases cover fixed query frames, the name-to-code table, payloads built from model setters and
 * echoed reply fields, the base-station and data-link layouts, unknown names, and refusal of
 * frames larger than the given capacity.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/device_codec.h"

namespace rtk {
namespace {

using Bytes = std::vector<uint8_t>;
using ModelSetup = std::function<void(ParamModel&)>;

// Reads two hex digits at a time and skips single spaces, so "24 24 0D" gives three bytes. The
// loop stops when fewer than two characters remain, so a trailing lone digit is ignored.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Encodes into a 4096-byte buffer, as the library's setting commands do.
Bytes encode(const ParamModel& m, std::string_view name) {
    uint8_t buffer[4096] = {};
    const int32_t n = encodeCommand(m, name, buffer, sizeof buffer);
    // 9 bytes is the smallest frame: 6 header bytes and 3 trailer bytes around an empty payload. A
    // negative result becomes an empty vector.
    EXPECT_GE(n, 9) << name;
    return n < 0 ? Bytes() : Bytes(buffer, buffer + n);
}

// Checks the frame's envelope (marker, code, length, checksum, trailer) and
// returns its payload.
Bytes payloadOf(const Bytes& frame, std::string_view code) {
    if (frame.size() < 9) {
        ADD_FAILURE() << "frame too short: " << frame.size();
        return {};
    }
    // For example, bytes 0x3C 0x00 give n = 60, so a SetBaseStation frame must be 69 bytes.
    const std::size_t n = frame[4] | std::size_t{frame[5]} << 8;
    EXPECT_EQ(frame.size(), n + 9);
    EXPECT_EQ(frame[0], '$');
    EXPECT_EQ(frame[1], '$');
    EXPECT_EQ(std::string(frame.begin() + 2, frame.begin() + 4), std::string(code));
    uint8_t sum = 0;
    // XOR over the code, the length bytes and the payload, indexes 2 through 5 + n. The size bound
    // keeps a wrong length field from reading past the frame.
    for (std::size_t i = 2; i < 6 + n && i < frame.size(); ++i) sum = static_cast<uint8_t>(sum ^ frame[i]);
    EXPECT_EQ(frame[frame.size() - 3], sum);
    EXPECT_EQ(frame[frame.size() - 2], '\r');
    EXPECT_EQ(frame[frame.size() - 1], '\n');
    return Bytes(frame.begin() + 6, frame.end() - 3);
}

// Commands whose bytes never depend on the model, compared whole, byte for byte.
TEST(Encoder, WholeFramesOfTheFixedCommands) {
    const struct {
        std::string_view name;
        std::string_view frame;
    } cases[] = {
        {"GetDeviceParam", "24 24 56 43 00 00 15 0D 0A"},
        {"SetHeartBeat", "24 24 49 48 01 00 02 02 0D 0A"},
        {"GetCustomMade", "24 24 56 56 01 00 03 02 0D 0A"},
        {"GetNetState", "24 24 47 52 00 00 15 0D 0A"},
    };
    ParamModel m;
    for (const auto& c : cases) EXPECT_EQ(encode(m, c.name), hex(c.frame)) << c.name;
}

// Each length less 9 is the fresh-model payload size. For example, 199 for SetDataLink is the
// 190-byte payload of freshDataLink, and 69 for SetBaseStation is 60.
TEST(Encoder, EveryCommandNameHasItsCodeAndLength) {
    const struct {
        std::string_view name;
        std::string_view code;
        std::size_t length;  // of a fresh model's frame
    } cases[] = {
        {"SetDeviceParam", "VC", 16},     {"GetDeviceParam", "VC", 9},     {"SetBaseStation", "IB", 69},
        {"GetBaseStation", "IB", 9},      {"SetDataLink", "GC", 199},      {"GetDataLink", "GC", 9},
        {"SetCustomMade", "VV", 18},      {"GetCustomMade", "VV", 10},     {"SetDiffData", "GI", 10},
        {"GetDiffData", "GI", 9},         {"CreateStaticFile", "FC", 19},  {"GetStaticFile", "FC", 9},
        {"SetStaticFileParam", "FJ", 11}, {"GetStaticFileParam", "FJ", 9}, {"StopFileRecord", "FS", 9},
        {"DeleteStaticFile", "FD", 9},    {"ListFileDir", "FM", 12},       {"GetNetState", "GR", 9},
        {"GetDevStorage", "FG", 9},       {"SetHeartBeat", "IH", 10},
    };
    ParamModel m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = encode(m, c.name);
        EXPECT_EQ(frame.size(), c.length);
        // The returned payload is dropped; only the envelope checks inside payloadOf matter here.
        payloadOf(frame, c.code);
    }
}

TEST(Encoder, PayloadsFollowTheModel) {
    // Static so the captureless setup lambdas can name it.
    static const char* const kDeleteNames[] = {"A", "B123"};
    const struct {
        const char* label;
        std::string_view name;
        ModelSetup setup;
        std::string_view code;
        Bytes payload;
    } cases[] = {
        {"device parameters echo the reported bytes", "SetDeviceParam",
         [](ParamModel& m) {
             setWorkMode(m, 1, 1);
             m.deviceByte26 = 0x26;
             m.deviceByte40 = 0x40;
             m.deviceByte42 = 0x42;
         },
         "VC", hex("01 01 01 26 40 42 FF")},
        {"station number cut to 8", "SetCustomMade", [](ParamModel& m) { setStationNumber(m, "ABCDEFGHIJ"); },
         "VV", hex("03 41 42 43 44 45 46 47 48")},
        {"static file without a name", "CreateStaticFile",
         [](ParamModel& m) { setStaticFileName(m, "", 0x1234); }, "FC", hex("FF FF FF FF FF FF FF FF 34 12")},
        {"static file with a name", "CreateStaticFile", [](ParamModel& m) { setStaticFileName(m, "F1", 7); },
         "FC", hex("46 31 00 00 00 00 00 00 07 00")},
        {"static parameters as bytes", "SetStaticFileParam",
         [](ParamModel& m) { setStaticParams(m, 0x101, 2); }, "FJ", hex("01 02")},
        {"list window", "ListFileDir", [](ParamModel& m) { setListRequest(m, 0x1FF, 0x12345); }, "FM",
         hex("FF 45 23")},
        {"delete entries padded with spaces", "DeleteStaticFile",
         [](ParamModel& m) { ASSERT_TRUE(setDeleteList(m, kDeleteNames, 2)); }, "FD",
         text("A       B123    ")},
        {"empty delete list after a full one",
         "DeleteStaticFile",
         [](ParamModel& m) {
             ASSERT_TRUE(setDeleteList(m, kDeleteNames, 2));
             // Passing nullptr with count 0 must clear the earlier list, leaving an empty FD
             // payload.
             ASSERT_TRUE(setDeleteList(m, nullptr, 0));
         },
         "FD",
         {}},
        {"diff mode 0", "SetDiffData", [](ParamModel& m) { setDiffData(m, 0, nullptr, 0); }, "GI", hex("00")},
        {"diff mode 1 ignores data", "SetDiffData",
         [](ParamModel& m) {
             const uint8_t d[] = {0xAA};
             // Mode 1 sends only its mode byte and drops the data given.
             setDiffData(m, 1, d, 1);
         },
         "GI", hex("01")},
        {"diff mode 2 carries the data", "SetDiffData",
         [](ParamModel& m) {
             const uint8_t d[] = {0xAA, 0xBB, 0x00};
             // The zero byte is copied too, so the length comes from the count, not from a
             // terminator.
             setDiffData(m, 2, d, 3);
         },
         "GI", hex("02 AA BB 00")},
        {"diff mode 3 is empty",
         "SetDiffData",
         [](ParamModel& m) {
             const uint8_t d[] = {0xAA};
             // Mode 3 sends no payload at all, not even its mode byte.
             setDiffData(m, 3, d, 1);
         },
         "GI",
         {}},
        // Names are matched exactly and whole; anything else is a bare frame
        // coded by its first two characters.
        {"wrong case", "getDeviceParam", [](ParamModel&) {}, "ge", {}},
        {"trailing character", "GetDeviceParamX", [](ParamModel&) {}, "Ge", {}},
        {"prefix", "SetHeartBea", [](ParamModel&) {}, "Se", {}},
        {"two letters", "GR", [](ParamModel&) {}, "GR", {}},
    };
    // Each case starts from a fresh model, so no setter leaks between cases. The expectations show
    // several rules. Delete names are space-padded to 8 bytes each. SetCustomMade keeps 8 station
    // characters after its 03. An empty file name becomes eight 0xFF bytes, and numeric fields
    // keep only their low bytes: 0x101 gives 01 and 0x12345 gives 45 23.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ParamModel m;
        c.setup(m);
        EXPECT_EQ(payloadOf(encode(m, c.name), c.code), c.payload);
    }
}

TEST(Encoder, ShortUnknownNamesArePaddedWithZeros) {
    // Exactly-sized heap copies, so a read past the name's end is caught by ASan.
    const std::unique_ptr<char[]> one(new char[1]{'G'});
    const struct {
        std::string_view name;
        std::string_view frame;
    } cases[] = {
        {std::string_view(one.get(), 1), "24 24 47 00 00 00 47 0D 0A"},
        {std::string_view(), "24 24 00 00 00 00 00 0D 0A"},
    };
    ParamModel m;
    // A one-byte name gives the code G followed by 00, and with no payload the XOR checksum
    // reduces to that single name byte. An empty name gives a zero code and checksum.
    for (const auto& c : cases) EXPECT_EQ(encode(m, c.name), hex(c.frame)) << c.name.size();
}

TEST(Encoder, BaseStationSendsSettingsInOrder3142AndEchoesReply) {
    ParamModel m;
    setWorkMode(m, 0, 0);
    // Settings 1, 2, 3 and 4 land in payload bytes 3, 5, 2 and 4, which is why bytes 2–5 read 03
    // 01 04 02.
    setBasePosition(m, 3015.5, -12030.0, 1.5, -2.25, 100.0, 1, 2, 3, 4);
    m.baseByte1 = 0xB1;
    m.baseByte46 = 0x46;
    for (uint8_t i = 0; i < 8; ++i) m.baseBlock47[i] = static_cast<uint8_t>(0x70 + i);
    m.baseWord55 = 0x5556;
    m.baseByte57 = 63;
    m.baseByte58 = 0x58;
    m.baseByte59 = 0x59;

    const Bytes p = payloadOf(encode(m, "SetBaseStation"), "IB");
    ASSERT_EQ(p.size(), 60u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), hex("00 B1 03 01 04 02"));
    // The first two doubles are stored as ddmmToRadians of the given values and the other three
    // unchanged. All are little-endian 8-byte values at offsets 6, 14, 22, 30 and 38.
    const double values[] = {ddmmToRadians(3015.5), ddmmToRadians(-12030.0), 1.5, -2.25, 100.0};
    for (std::size_t i = 0; i < 5; ++i) {
        uint64_t bits = 0;
        for (std::size_t b = 0; b < 8; ++b) bits |= uint64_t{p[6 + 8 * i + b]} << (8 * b);  // little-endian
        double v;
        std::memcpy(&v, &bits, sizeof v);
        EXPECT_EQ(v, values[i]) << "double " << i;
    }
    // Echoed fields: byte 46 and the block at 47–54. Then the word 0x5556 stored as 56 55 at
    // 55–56, 63 as 3F at 57, and bytes 58 and 59.
    EXPECT_EQ(Bytes(p.begin() + 46, p.end()), hex("46 70 71 72 73 74 75 76 77 56 55 3F 58 59"));
}

// The data-link payload of a fresh model, to which each case adds its fields.
Bytes freshDataLink() {
    // 190 zero bytes with the default credential text at 59 and the default mount at 89. Each case
    // then overwrites only the bytes its setup changes.
    Bytes p(190, 0);
    std::memcpy(&p[59], "Og==", 4);  // base64 of ":"
    std::memcpy(&p[89], "RTCM 32", 7);
    return p;
}

// Copies the bytes of s over p starting at offset at, adding no terminator.
void put(Bytes& p, std::size_t at, std::string_view s) {
    std::memcpy(&p[at], s.data(), s.size());
}

TEST(Encoder, DataLinkLayout) {
    const std::string longMount(40, 'M');
    const std::string user31(31, 'A'), password31(31, 'B');
    const struct {
        const char* label;
        ModelSetup setup;
        std::function<void(Bytes&)> expect;
    } cases[] = {
        {"fresh model", [](ParamModel&) {}, [](Bytes&) {}},
        {"address and big-endian port",
         [](ParamModel& m) { setCasterSettings(m, "192.168.1.1", 4545, "", "", "RTCM 32", 0); },
         [](Bytes& p) {
             // Port 4545 is 0x11C1, stored high byte first.
             put(p, 6, "\xC0\xA8\x01\x01");
             put(p, 10, "\x11\xC1");
         }},
        {"mount point cut to 30",
         [&](ParamModel& m) { setCasterSettings(m, "", 0, "", "", longMount.c_str(), 0); },
         [](Bytes& p) { put(p, 89, std::string(30, 'M')); }},
        {"credentials of exactly 28 characters stay short",
         [](ParamModel& m) { setCasterSettings(m, "", 0, "abcdefghi", "0123456789", "RTCM 32", 0); },
         [](Bytes& p) { put(p, 59, "YWJjZGVmZ2hpOjAxMjM0NTY3ODk="); }},
        {"credentials of 32 characters take the long form",
         [](ParamModel& m) { setCasterSettings(m, "", 0, "abcdefghijk", "0123456789ab", "RTCM 32", 0); },
         [](Bytes& p) {
             // 11 + 1 + 12 = 24 characters give 32 base64 characters. The first 28 fill bytes
             // 59–86, the pair 00 AA at 87–88 marks the long form, and the last 4 go at 160. By
             // contrast, 9 + 1 + 10 = 20 characters give exactly 28 and take no marker.
             put(p, 59, "YWJjZGVmZ2hpams6MDEyMzQ1Njc4");
             put(p, 87, std::string_view("\x00\xAA", 2));
             put(p, 160, "OWFi");
         }},
        {"longest credentials carry 58 characters",
         [&](ParamModel& m) {
             setCasterSettings(m, "", 0, user31.c_str(), password31.c_str(), "RTCM 32", 0);
         },
         [](Bytes& p) {
             // 31 + 1 + 31 = 63 characters would encode to 84; only the first 58 are sent, 28 at
             // 59 and 30 at 160.
             const std::string_view e =
                 "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQTpCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJC";
             put(p, 59, e.substr(0, 28));
             put(p, 87, std::string_view("\x00\xAA", 2));
             put(p, 160, e.substr(28, 30));
         }},
        {"option and reply echo fields",
         [](ParamModel& m) {
             // Null address, user and password are taken as empty, and option 5 lands in byte 0.
             setCasterSettings(m, nullptr, 0, nullptr, nullptr, "RTCM 32", 5);
             m.linkByte1 = 0x01;
             // Stored little-endian in bytes 2–5, so 0x05040302 appears as 02 03 04 05.
             m.linkWord2 = 0x05040302;
             m.linkByte12 = 0x0C;
             for (uint8_t i = 0; i < 46; ++i) m.linkBlock13[i] = static_cast<uint8_t>(0x80 + i);
             m.linkByte119 = 0x77;
         },
         [](Bytes& p) {
             put(p, 0, "\x05\x01\x02\x03\x04\x05");
             p[12] = 0x0C;
             for (uint8_t i = 0; i < 46; ++i) p[13 + i] = static_cast<uint8_t>(0x80 + i);
             p[119] = 0x77;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ParamModel m;
        c.setup(m);
        Bytes expected = freshDataLink();
        c.expect(expected);
        EXPECT_EQ(payloadOf(encode(m, "SetDataLink"), "GC"), expected);
    }
}

TEST(Encoder, RefusesFramesThatDoNotFitAndWritesNothing) {
    std::vector<std::string> names;
    // Each name takes 8 payload bytes. 510 names give 4080 + 9 = 4089 bytes, within 4096, while
    // 511 give 4088 + 9 = 4097, one too many. setDeleteList accepts both counts; only the encoder
    // refuses.
    for (int i = 0; i < 511; ++i) names.push_back("F" + std::to_string(i));
    std::vector<const char*> pointers;
    for (const auto& n : names) pointers.push_back(n.c_str());

    ParamModel many;
    ASSERT_TRUE(setDeleteList(many, pointers.data(), 511));
    ParamModel fits;
    ASSERT_TRUE(setDeleteList(fits, pointers.data(), 510));
    ParamModel bigDiff;
    const std::vector<uint8_t> data(4096, 0x5A);
    // 4096 data bytes plus the mode byte make a 4097-byte payload and a 4106-byte frame, which
    // fits only the larger buffer, exactly.
    ASSERT_TRUE(setDiffData(bigDiff, 2, data.data(), data.size()));
    const ParamModel fresh;

    const struct {
        const char* label;
        const ParamModel* model;
        std::string_view name;
        std::size_t capacity;
        int32_t result;
    } cases[] = {
        {"511 delete names", &many, "DeleteStaticFile", 4096, -1},
        {"510 delete names", &fits, "DeleteStaticFile", 4096, 4089},
        {"4096 bytes of diff data", &bigDiff, "SetDiffData", 4096, -1},
        {"4096 bytes of diff data, large buffer", &bigDiff, "SetDiffData", 4106, 4106},
        {"one byte short", &fresh, "GetDeviceParam", 8, -1},
        {"exact fit", &fresh, "GetDeviceParam", 9, 9},
        {"no room at all", &fresh, "SetHeartBeat", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The buffer is larger than every capacity used and prefilled with 0xCC. Any byte written
        // past the returned length, or at all on refusal, is therefore caught.
        std::vector<uint8_t> buffer(8192, 0xCC);
        EXPECT_EQ(encodeCommand(*c.model, c.name, buffer.data(), c.capacity), c.result);
        const std::size_t written = c.result < 0 ? 0 : static_cast<std::size_t>(c.result);
        for (std::size_t i = written; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << "byte " << i;
    }
    // A null buffer is refused with -1 even though 4096 bytes of capacity would be enough.
    EXPECT_EQ(encodeCommand(fresh, "GetDeviceParam", nullptr, 4096), -1);
}

}  // namespace
}  // namespace rtk
