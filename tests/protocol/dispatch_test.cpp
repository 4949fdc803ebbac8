// Dispatch of decoded replies and parsed sentences to the handler table,
// through feed(), and the codec's locking around handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/device_codec.h"
#include "tests/protocol/stream_builder.h"

namespace rtk {
namespace {

using rtktest::Bytes;
using rtktest::frame;

// Builds a fresh Recorder and codec for each stream, so no scanner state or recorded line carries
// over between cases. The whole stream goes through one feed call while the handlers' printing is
// silenced, and the lines the recorder collected are returned.
std::vector<std::string> linesOf(const Bytes& stream) {
    rtktest::Recorder recorder;
    auto codec = std::make_unique<DeviceCodec>(recorder.handlers());
    {
        rtktest::QuietStdout quiet;
        feed(*codec, stream.data(), static_cast<int32_t>(stream.size()));
    }
    return recorder.lines;
}

// Wraps a 43-byte VC payload. The serial text sits in bytes 0–7, century, year, month and day in
// bytes 8–11, and the flag at byte 12. Distinct fixed values at 13, 14, 16, 23, 24, 27 and 28 each
// show up in the printed mainframe line.
Bytes deviceParams(uint8_t century, uint8_t year, uint8_t month, uint8_t day, uint8_t byte12) {
    Bytes p(43, 0);
    std::memcpy(p.data(), "SN123456", 8);
    p[8] = century, p[9] = year, p[10] = month, p[11] = day;
    p[12] = byte12, p[13] = 13, p[14] = 14, p[16] = 16, p[23] = 2, p[24] = 1, p[27] = 3, p[28] = 255;
    return frame("VC", p);
}

// Each reply kind calls exactly one handler, with its arguments.
TEST(Dispatch, EveryKindToItsHandler) {
    Bytes gc(190, 0);
    gc[0] = 5, gc[6] = 10, gc[9] = 7, gc[10] = 0x11, gc[11] = 0xC1;
    std::memcpy(gc.data() + 59, "dXNlcjpwYXNz", 12);
    std::memcpy(gc.data() + 89, "RTCM3", 5);
    // The four IB settings are read from bytes 3, 5, 2 and 4 in that order. So bytes 2, 3 and 5
    // set to 3, 1 and 2, with byte 4 left zero, print as 1 2 3 0. The double at offset 38 is the
    // fifth value printed.
    Bytes ib(60, 0);
    ib[2] = 3, ib[3] = 1, ib[5] = 2;
    const double value = 1.5;
    std::memcpy(ib.data() + 38, &value, 8);
    // FC payload: file name in bytes 0–7, 9 at byte 8, 1 at byte 12, and a little-endian 16-bit
    // word at 13 that the expected line prints as 2025-01-01 00:00:00.
    Bytes fc(17, 0);
    std::memcpy(fc.data(), "FILE0001", 8);
    fc[8] = 9, fc[12] = 1;
    rtktest::putLe(fc, 13, 0x5A21, 2);
    Bytes fg(16, 0);
    fg[0] = 1, fg[8] = 2;

    // An empty query reply reports through results with the command's name and status 0. A
    // one-byte reply reports that byte as an unsigned status, so 0xF0 gives 240. A code with no
    // decoder, or a size the GR decoder rejects, calls no handler at all.
    const struct {
        const char* name;
        Bytes frame;
        std::vector<std::string> lines;
    } cases[] = {
        {"1 empty VC", frame("VC", {}), {"results 0 GetDeviceParam 0"}},
        {"2 full VC", deviceParams(20, 25, 6, 15, 1), {"mainframe 2 1 SN123456 1 13 14 16 20250615 3 255"}},
        {"3 empty GC", frame("GC", {}), {"results 0 GetDataLink 0"}},
        {"4 full GC", frame("GC", gc), {"caster 10.0.0.7 4545 [user] [pass] [RTCM3] 5"}},
        {"5 one-byte IB", frame("IB", {0x05}), {"results 0 GetBaseStation 5"}},
        {"5 status byte above 127", frame("IB", {0xF0}), {"results 0 GetBaseStation 240"}},
        {"6 full IB", frame("IB", ib), {"location 0.000000 0.000000 0 0 1.5 1 2 3 0"}},
        {"7 empty VV", frame("VV", {}), {"results 0 GetCustomMade 0"}},
        {"8 full VV", frame("VV", {3, '1', '2', '3', '4', '5', '6', '7', '8'}), {"station [12345678]"}},
        {"9 empty FJ", frame("FJ", {}), {"results 0 GetStaticFileParam 0"}},
        {"10 full FJ", frame("FJ", {30, 200}), {"staticparam 30 200"}},
        {"11 one-byte FC", frame("FC", {0x02}), {"results 0 GetStaticFile 2"}},
        {"12 full FC", frame("FC", fc), {"staticfile [FILE0001] 9 1 2025-01-01 00:00:00"}},
        {"13 FS", frame("FS", {}), {"results 0 StopFileRecord 0"}},
        {"14 FD", frame("FD", {0x01}), {"results 0 DeleteStaticFile 1"}},
        {"16 empty FM", frame("FM", {}), {"list 0 0 "}},
        {"16 FM",
         frame("FM", rtktest::dirEntry("A", "B", 0x5A21, 0, 5)),
         {"list 1 27 A.B  ,2025-01-01 00:00:00,5"}},
        {"17 GR", frame("GR", {9, 1, 9}), {"net 1"}},
        {"18 FG", frame("FG", fg), {"storage 1 2"}},
        {"unrecognised code", frame("IH", {2}), {}},
        {"rejected size", frame("GR", {1, 1}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(linesOf(c.frame), c.lines) << c.name;
}

// Going by the expected lines, a date from 1970 through 2999 is kept and any other year gives
// 1970. A month outside 1–12 or a day outside 1–31 becomes 01 on its own, so 1969-06-32 prints
// 19700601. The flag column is 1 only when byte 12 is exactly 1; 0, 2 and 255 all give 0.
TEST(Dispatch, DeviceDateAndFlag) {
    const struct {
        uint8_t century, year, month, day, byte12;
        const char* line;
    } cases[] = {
        {20, 24, 13, 0, 1, "mainframe 2 1 SN123456 1 13 14 16 20240101 3 255"},
        {0, 0, 0, 0, 1, "mainframe 2 1 SN123456 1 13 14 16 19700101 3 255"},
        {29, 99, 12, 31, 2, "mainframe 2 1 SN123456 0 13 14 16 29991231 3 255"},
        {30, 0, 1, 1, 0, "mainframe 2 1 SN123456 0 13 14 16 19700101 3 255"},
        {19, 69, 6, 32, 255, "mainframe 2 1 SN123456 0 13 14 16 19700601 3 255"},
        {19, 70, 1, 1, 1, "mainframe 2 1 SN123456 1 13 14 16 19700101 3 255"},
        {255, 255, 255, 255, 1, "mainframe 2 1 SN123456 1 13 14 16 19700101 3 255"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linesOf(deviceParams(c.century, c.year, c.month, c.day, c.byte12)),
                  std::vector<std::string>{c.line});
}

TEST(Dispatch, SentencesToTheirSlots) {
    // Fix field 4 is passed as 4, and the station field 0123 arrives as the integer 123.
    const std::string gga = rtktest::nmea("GNGGA,1,2,N,3,E,4,12,0.9,45.3,M,1,M,,0123");
    // The satellite field 40000 is expected back as -25536, that is 40000 − 65536, so satellite
    // numbers pass through a signed 16-bit value. -1 stays -1, and an empty field gives 0.
    const std::string gsa = rtktest::nmea("GPGSA,,3,40000,-1,,,,,,,,,,,1,2,3");
    const std::string gst = rtktest::nmea("BDGST,1,2,3,4,5,6,7,8");
    std::vector<std::string> seen;
    HandlerTable h;
    h.gga = [&](const char* utc, double, const char*, double, const char*, int32_t fix, int32_t, float,
                double, double, int32_t,
                int32_t station) { seen.push_back(rtktest::format("gga %s %d %d", utc, fix, station)); };
    h.rawGga = [&](const char* raw, uint64_t length) {
        EXPECT_EQ(std::string(raw), gga);
        seen.push_back(rtktest::format("raw %llu", static_cast<unsigned long long>(length)));
    };
    // Mode and fix arrive as one-character strings; the terminator checks come before their first
    // characters are printed.
    h.gsa = [&](const char* mode, const char* fix, const int32_t* sats, double, double, double vdop) {
        EXPECT_EQ(mode[1], 0);
        EXPECT_EQ(fix[1], 0);
        seen.push_back(
            rtktest::format("gsa %c %c %d %d %d %g", mode[0], fix[0], sats[0], sats[1], sats[2], vdop));
    };
    // GST reports only its last three fields, so 1 to 8 yields 6 7 8.
    h.gst = [&](double a, double b, double c) { seen.push_back(rtktest::format("gst %g %g %g", a, b, c)); };
    auto codec = std::make_unique<DeviceCodec>(h);
    const std::string stream = gga + gsa + gst;
    feed(*codec, reinterpret_cast<const uint8_t*>(stream.data()), static_cast<int32_t>(stream.size()));
    // The raw text is reported right after the parsed GGA, with the full sentence length. GSA's
    // last argument is its final field, 3.
    const std::vector<std::string> expected = {"gga 1 4 123", rtktest::format("raw %zu", gga.size()),
                                               "gsa , 3 -25536 -1 0 3", "gst 6 7 8"};
    EXPECT_EQ(seen, expected);
}

// A sentence slot that is set but not active (its host callback is not
// registered) is skipped, and its sentences are not even parsed; the others
// go on as before, the raw GGA text also without the parsed GGA.
TEST(Dispatch, InactiveSentenceSlotsAreSkipped) {
    // Static so the captureless slot-active lambda can read it; each case stores its mask before
    // building its codec.
    static uint32_t activeSlots = 0;
    const std::string stream = rtktest::nmea("GNGGA,1,2,N,3,E,4,12,0.9,45.3,M,1,M,,0123") +
                               rtktest::nmea("GPGSA,A,3,01,,,,,,,,,,,,1,2,3") +
                               rtktest::nmea("BDGST,1,2,3,4,5,6,7,8");
    // As the expected lists show, bits 1 to 4 stand for the GGA, raw GGA, GSA and GST slots. Bit 2
    // alone still delivers the raw text with no parsed GGA.
    const struct {
        uint32_t active;  // bit per slot number
        std::vector<std::string> seen;
    } cases[] = {
        {1u << 1 | 1u << 2 | 1u << 3 | 1u << 4, {"gga", "raw", "gsa", "gst"}},
        {1u << 1, {"gga"}},
        {1u << 2, {"raw"}},
        {1u << 3 | 1u << 4, {"gsa", "gst"}},
        {0, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        HandlerTable h;
        h.gga = [&](const char*, double, const char*, double, const char*, int32_t, int32_t, float, double,
                    double, int32_t, int32_t) { seen.push_back("gga"); };
        h.rawGga = [&](const char*, uint64_t) { seen.push_back("raw"); };
        h.gsa = [&](const char*, const char*, const int32_t*, double, double, double) {
            seen.push_back("gsa");
        };
        h.gst = [&](double, double, double) { seen.push_back("gst"); };
        activeSlots = c.active;
        h.sentenceSlotActive = [](HandlerSlot slot) {
            return (activeSlots >> static_cast<int>(slot) & 1) != 0;
        };
        auto codec = std::make_unique<DeviceCodec>(h);
        feed(*codec, reinterpret_cast<const uint8_t*>(stream.data()), static_cast<int32_t>(stream.size()));
        EXPECT_EQ(seen, c.seen) << c.active;
    }
}

// A raw GGA text longer than its 512-byte field is cut, never written past.
TEST(Dispatch, RawSentenceCutToItsField) {
    // 600 zero characters in the last field push the sentence well past the 512-byte raw field.
    const std::string gga = rtktest::nmea("GPGGA,1,2,N,3,E,4,12,0.9,45.3,M,1,M,," + std::string(600, '0'));
    uint64_t rawLength = 0;
    HandlerTable h;
    h.rawGga = [&](const char* raw, uint64_t length) {
        rawLength = length;
        EXPECT_EQ(std::strlen(raw), length);
    };
    auto codec = std::make_unique<DeviceCodec>(h);
    // Calls handleSentence directly, bypassing the scanner, so the whole oversized sentence
    // reaches the raw handler.
    codec->handleSentence(SentenceKind::Gga, gga.data(), gga.size());
    // 511 characters plus the terminator fill the 512-byte field. The strlen check shows the cut
    // text is still terminated.
    EXPECT_EQ(rawLength, 511u);
}

// Handlers run with no lock held: they may encode and use the model, and see
// the reply they report already in the model.
TEST(Dispatch, HandlersMayEncodeAndUseTheModel) {
    // Declared before the table so the handler can capture it by reference; it is only assigned
    // after the codec is built from that table.
    std::unique_ptr<DeviceCodec> codec;
    std::vector<uint8_t> sent;
    HandlerTable h;
    h.mainframe = [&](uint32_t, uint32_t, const char*, uint8_t, uint32_t, uint32_t, uint32_t, const char*,
                      double, double) {
        uint8_t out[64] = {};
        const int32_t n = codec->encode("SetDeviceParam", out, sizeof out);
        ASSERT_GT(n, 0);
        sent.assign(out, out + n);
        codec->withModel([](ParamModel& m) { m.workMode = 4; });
        EXPECT_EQ(codec->snapshot().workMode, 4);
    };
    codec = std::make_unique<DeviceCodec>(h);
    // The reply's bytes 26, 40 and 42 are stored in the model. SetDeviceParam's 7-byte payload
    // carries them at payload bytes 3–5, which are frame bytes 9–11 after the 6-byte header; 16 =
    // 6 + 7 + 3.
    Bytes p(43, 0);
    p[26] = 0x26, p[40] = 0x40, p[42] = 0x42;
    const Bytes reply = frame("VC", p);
    feed(*codec, reply.data(), static_cast<int32_t>(reply.size()));
    ASSERT_EQ(sent.size(), 16u);
    EXPECT_EQ(sent[9], 0x26) << "echoes the reply just decoded";
    EXPECT_EQ(sent[10], 0x40);
    EXPECT_EQ(sent[11], 0x42);
}

// Host threads set and encode while the polling thread decodes: the model
// lock keeps them apart (this test matters under ThreadSanitizer).
TEST(Dispatch, HostThreadEncodesWhileRepliesAreDecoded) {
    rtktest::Recorder recorder;
    auto codec = std::make_unique<DeviceCodec>(recorder.handlers());
    const rtktest::MixedStream stream = rtktest::makeMixedStream(3);
    std::atomic<bool> done{false};
    // Until the feeding side is done, the host thread keeps rewriting caster and work-mode
    // settings under withModel and encoding two setting commands from them.
    std::thread host([&] {
        uint8_t out[4096];
        while (!done.load()) {
            codec->withModel([](ParamModel& m) {
                setCasterSettings(m, "10.0.0.1", 2101, "user", "password", "MOUNT", 0);
                setWorkMode(m, 1, 1);
            });
            EXPECT_GT(codec->encode("SetDataLink", out, sizeof out), 0);
            EXPECT_GT(codec->encode("SetBaseStation", out, sizeof out), 0);
        }
    });
    {
        rtktest::QuietStdout quiet;
        for (int i = 0; i < 20; ++i) {
            // 512-byte slices make frames and sentences straddle feed calls. Twenty passes must
            // yield exactly twenty times the stream's expected lines.
            for (std::size_t at = 0; at < stream.bytes.size(); at += 512) {
                const std::size_t n = std::min<std::size_t>(512, stream.bytes.size() - at);
                feed(*codec, stream.bytes.data() + at, static_cast<int32_t>(n));
            }
        }
    }
    done = true;
    host.join();
    EXPECT_EQ(recorder.lines.size(), 20 * stream.expected.size());
}

// Bytes fed from inside a handler are scanned after the current block.
TEST(Dispatch, FeedFromAHandlerIsScannedAfterTheBlock) {
    std::unique_ptr<DeviceCodec> codec;
    std::vector<std::string> seen;
    const Bytes nested = frame("FD", {1});
    HandlerTable h;
    h.results = [&](int32_t, const char* name, int32_t) {
        seen.emplace_back(name);
        // Only the first results call feeds. The expected order puts DeleteStaticFile after
        // GetDataLink, the outer block's second frame.
        if (seen.size() == 1) feed(*codec, nested.data(), static_cast<int32_t>(nested.size()));
    };
    codec = std::make_unique<DeviceCodec>(h);
    Bytes block = frame("VC", {});
    rtktest::append(block, frame("GC", {}));
    feed(*codec, block.data(), static_cast<int32_t>(block.size()));
    EXPECT_EQ(seen, (std::vector<std::string>{"GetDeviceParam", "GetDataLink", "DeleteStaticFile"}));
}

// A handler may end the stream or forget it (a host that disconnects from a
// callback): what the block still holds is then judged as the end of the
// stream, or dropped, once the handler has returned, and the codec goes on
// with the next block.
TEST(Dispatch, HandlerMayEndOrResetTheStream) {
    // After the acknowledgement: a bogus header claiming 1000 bytes, then a
    // status reply it would hold back.
    Bytes block = frame("VC", {});
    // 0xE8 0x03 read little-endian is 1000, so the scanner would wait for 1000 payload bytes and
    // hold back the IB frame behind them.
    rtktest::append(block, Bytes{'$', '$', 'F', 'M', 0xE8, 0x03});
    rtktest::append(block, frame("IB", {7}));
    // With endOfStream, the IB reply is still reported; with reset, it is lost. Either way nothing
    // stays pending, and the next FD frame decodes normally.
    for (const bool reset : {false, true}) {
        std::unique_ptr<DeviceCodec> codec;
        std::vector<std::string> seen;
        HandlerTable h;
        h.results = [&](int32_t, const char* name, int32_t) {
            seen.emplace_back(name);
            if (seen.size() != 1) return;
            if (reset) {
                codec->scanner().reset();
            } else {
                codec->endOfStream();
            }
        };
        codec = std::make_unique<DeviceCodec>(h);
        feed(*codec, block.data(), static_cast<int32_t>(block.size()));
        const std::vector<std::string> expected =
            reset ? std::vector<std::string>{"GetDeviceParam"}
                  : std::vector<std::string>{"GetDeviceParam", "GetBaseStation"};
        EXPECT_EQ(seen, expected) << (reset ? "reset" : "end of stream");
        EXPECT_EQ(codec->scanner().pending(), 0u);
        const Bytes next = frame("FD", {1});
        feed(*codec, next.data(), static_cast<int32_t>(next.size()));
        EXPECT_EQ(seen.back(), "DeleteStaticFile");
    }
}

// Empty slots are skipped; a handler that throws loses only what was pending.
TEST(Dispatch, EmptySlotsAndThrowingHandlers) {
    // A codec built with no handlers must still consume a whole mixed stream and leave nothing
    // pending.
    auto empty = std::make_unique<DeviceCodec>();
    const rtktest::MixedStream stream = rtktest::makeMixedStream(1);
    {
        rtktest::QuietStdout quiet;
        feed(*empty, stream.bytes.data(), static_cast<int32_t>(stream.bytes.size()));
    }
    EXPECT_EQ(empty->scanner().pending(), 0u);

    int calls = 0;
    HandlerTable h;
    h.results = [&](int32_t, const char*, int32_t) {
        // The first call, for the VC reply, throws out through feed, and the GC frame behind it is
        // not reported. Feeding both frames again gives two more calls, three in all.
        if (++calls == 1) throw std::runtime_error("host failure");
    };
    auto codec = std::make_unique<DeviceCodec>(h);
    const Bytes two = [] {
        Bytes b = frame("VC", {});
        rtktest::append(b, frame("GC", {}));
        return b;
    }();
    EXPECT_THROW(feed(*codec, two.data(), static_cast<int32_t>(two.size())), std::runtime_error);
    feed(*codec, two.data(), static_cast<int32_t>(two.size()));
    EXPECT_EQ(calls, 3) << "the scanner keeps working after a throw";
}

}  // namespace
}  // namespace rtk
