// Receive stream scanner: units cut out of a byte stream delivered in blocks
// cut anywhere, resynchronisation after noise and corrupted units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/checksum.h"
#include "protocol/device_codec.h"
#include "protocol/frame.h"
#include "tests/protocol/stream_builder.h"

namespace rtk {
namespace {

using rtktest::Bytes;
using rtktest::bytesOf;
using rtktest::frame;
using rtktest::nmea;
using rtktest::QuietStdout;

struct Outcome {
    std::vector<std::string> lines;
    std::size_t pending = 0;
    ScanStats stats;
};

// Feeds the blocks; with `ended`, the stream then ends (endOfStream).
Outcome feedBlocks(const std::vector<Bytes>& blocks, bool ended = false) {
    rtktest::Recorder recorder;
    auto codec = std::make_unique<DeviceCodec>(recorder.handlers());
    QuietStdout quiet;
    for (const Bytes& b : blocks) EXPECT_EQ(feed(*codec, b.data(), static_cast<int32_t>(b.size())), 0);
    if (ended) codec->endOfStream();
    return {recorder.lines, codec->scanner().pending(), codec->scanner().stats()};
}

// Feeds `stream` cut at the given ascending offsets.
Outcome feedCut(const Bytes& stream, const std::vector<std::size_t>& cuts, bool ended = false) {
    std::vector<Bytes> blocks;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        blocks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from),
                            stream.begin() + static_cast<std::ptrdiff_t>(cut));
        from = cut;
    }
    blocks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end());
    return feedBlocks(blocks, ended);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) rtktest::append(out, p);
    return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

const Bytes kAckVC = frame("VC", {});         // results GetDeviceParam
const Bytes kStatusIB = frame("IB", {0x05});  // results GetBaseStation 5
const std::string kGGA = nmea("GPGGA,092750.00,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,");
const std::string kGSA = nmea("GNGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1");
const char* const kAckLine = "results 0 GetDeviceParam 0";
const char* const kStatusLine = "results 0 GetBaseStation 5";
const char* const kGSALine = "gsa A 3 4 0 2.5 1.3 2.1";

// A GST sentence whose two checksum characters are `checksum` and whose XOR
// is `value`: field 2, which the parser does not read, gets two characters
// that make the XOR come out.
std::string sentenceWithChecksum(const std::string& checksum, uint8_t value) {
    const std::string head = "GPGST,1,", tail = ",3,4,5,6.5,7.5,8.5";
    uint8_t x = value;
    for (char c : head + tail) x = static_cast<uint8_t>(x ^ static_cast<uint8_t>(c));
    for (char first = 'A'; first <= 'Z'; ++first) {
        const char second = static_cast<char>(x ^ first);
        if (second >= '0' && second <= 'z')
            return "$" + head + first + second + tail + "*" + checksum + "\r\n";
    }
    ADD_FAILURE() << "no padding found";
    return {};
}

TEST(Scanner, EdgeCases) {
    const Bytes ggaBytes = bytesOf(kGGA);
    Bytes badTrailer = kAckVC;
    badTrailer.back() = 'X';
    Bytes badSum = kAckVC;
    badSum[6] ^= 1;
    Bytes unknownLong = {'$', '$', 'X', 'Y', 0xE8, 0x03};  // N = 1000, a code no reply has
    unknownLong.resize(156, 'u');
    Bytes oversize = {'$', '$', 'F', 'M', 0x28, 0x23, 'a', 'b', 'c'};  // N = 9000 > working copy

    const std::string lowerCase = nmea("GNGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1", true);
    const std::string ggaLostStar = "$GPGGA,092750.00,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,\r\n";

    const struct {
        const char* name;
        std::vector<Bytes> blocks;
        std::vector<std::string> lines;
        std::size_t pending;
    } cases[] = {
        {"two frames in one block", {join({kAckVC, kStatusIB})}, {kAckLine, kStatusLine}, 0},
        {"frame split after its first $", {slice(kAckVC, 0, 1), slice(kAckVC, 1, 9)}, {kAckLine}, 0},
        {"frame split after $$V", {slice(kAckVC, 0, 3), slice(kAckVC, 3, 9)}, {kAckLine}, 0},
        {"first $ alone stays pending", {bytesOf("noise$")}, {}, 1},
        {"$$ and a length byte stay pending", {slice(kAckVC, 0, 5)}, {}, 5},
        {"GGA cut after $GPGG",
         {slice(ggaBytes, 0, 5), slice(ggaBytes, 5, ggaBytes.size())},
         {"gga 092750.00 5321.6802 N 630.3372 W 1 8 1.03 61.7 55.2 0 0",
          "rawgga " + std::to_string(kGGA.size()) + " $GPGGA"},
         0},
        {"GGA cut after $GPGGA",
         {slice(ggaBytes, 0, 6), slice(ggaBytes, 6, ggaBytes.size())},
         {"gga 092750.00 5321.6802 N 630.3372 W 1 8 1.03 61.7 55.2 0 0",
          "rawgga " + std::to_string(kGGA.size()) + " $GPGGA"},
         0},
        {"bad trailer: CR X, then a valid frame", {join({badTrailer, kStatusIB})}, {kStatusLine}, 0},
        {"bad checksum, then a valid frame", {join({badSum, kStatusIB})}, {kStatusLine}, 0},
        {"unknown code longer than 200 bytes is not waited for", {unknownLong}, {}, 0},
        {"unknown code longer than 200 bytes hides nothing behind it",
         {unknownLong, join({Bytes(35, 'v'), kAckVC})},
         {kAckLine},
         0},
        {"known code too long for the working copy is skipped", {join({oversize, kAckVC})}, {kAckLine}, 0},
        {"RMC is not reported",
         {bytesOf(nmea("GPRMC,092750.000,A,5321.6802,N,00630.3372,W,0.02,31.66,280511,,,A"))},
         {},
         0},
        {"GGA that lost its * then a valid GSA", {bytesOf(ggaLostStar + kGSA)}, {kGSALine}, 0},
        {"GGA that lost its *, GSA in the next block",
         {bytesOf(ggaLostStar.substr(0, 30)), bytesOf(ggaLostStar.substr(30) + kGSA)},
         {kGSALine},
         0},
        {"lower-case checksum", {bytesOf(lowerCase)}, {kGSALine}, 0},
        {"checksum 5G reads as 5", {bytesOf(sentenceWithChecksum("5G", 5))}, {"gst 6.5 7.5 8.5"}, 0},
        {"checksum G5 reads as 0", {bytesOf(sentenceWithChecksum("G5", 0))}, {"gst 6.5 7.5 8.5"}, 0},
        {"checksum 5G is not 0x5G", {bytesOf(sentenceWithChecksum("5G", 0x50))}, {}, 0},
        {"sentence with * but no line end waits",
         {bytesOf(kGGA.substr(0, kGGA.size() - 1))},
         {},
         kGGA.size() - 1},
        {"empty block keeps the pending tail", {slice(kAckVC, 0, 4), {}}, {}, 4},
        {"unknown sentence head is dropped at once", {bytesOf("$GPRM")}, {}, 0},
        {"$ then noise", {bytesOf("$XY,1,2\r\n")}, {}, 0},
    };
    for (const auto& c : cases) {
        const Outcome run = feedBlocks(c.blocks);
        EXPECT_EQ(run.lines, c.lines) << c.name;
        EXPECT_EQ(run.pending, c.pending) << c.name;
    }
}

// A short reply read past its end sees its checksum, CR, LF and then zeros,
// never the bytes of an earlier, longer frame.
TEST(Scanner, WorkingCopyIsZeroBehindEachFrame) {
    const Outcome run = feedBlocks({join({frame("GC", Bytes(190, 0x11)), frame("FC", {})})});
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[1], "staticfile [\x05\r\n] 0 0 1980-01-01 00:00:00");
}

TEST(Scanner, NoiseAndOversizeResynchronise) {
    // A sentence head without "*" or line end is given up at 200 bytes, an
    // unknown frame header at 200 pending bytes; what follows is kept.
    const Bytes longLine = join({bytesOf("$GPGGA,"), Bytes(250, 'x'), bytesOf("\r\n" + kGSA)});
    const Bytes bogusFrame = join({Bytes{'$', '$', 'Z', 'Z', 0xFF, 0xFF}, Bytes(300, 'n'), kAckVC});
    const Bytes binaryNoise = [] {
        Bytes b;
        for (int i = 0; i < 5000; ++i)
            b.push_back(static_cast<uint8_t>(i * 131 % 251 == '$' ? 0 : i * 131 % 251));
        return b;
    }();
    const struct {
        const char* name;
        Bytes stream;
        std::vector<std::string> lines;
    } cases[] = {
        {"over-long sentence", longLine, {kGSALine}},
        {"bogus frame header", bogusFrame, {kAckLine}},
        {"binary noise", join({binaryNoise, kAckVC}), {kAckLine}},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < c.stream.size(); ++i) everyByte.push_back(i);
        const Outcome run = feedCut(c.stream, everyByte);
        EXPECT_EQ(run.lines, c.lines) << c.name;
        EXPECT_EQ(run.pending, 0u) << c.name;
        // Pending bytes never grow past the limit while the noise arrives.
    }
    // The over-long sentence in one block is dropped at its line end.
    EXPECT_EQ(feedBlocks({longLine}).lines, std::vector<std::string>{kGSALine});
}

// Every valid unit of a realistic stream is reported exactly once and in
// order, corrupted units never, however the stream is cut into blocks.
class MixedStreamTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { stream_ = new rtktest::MixedStream(rtktest::makeMixedStream(2)); }
    static void TearDownTestSuite() {
        delete stream_;
        stream_ = nullptr;
    }
    static rtktest::MixedStream* stream_;
};
rtktest::MixedStream* MixedStreamTest::stream_ = nullptr;

TEST_F(MixedStreamTest, Whole) {
    const Outcome run = feedBlocks({stream_->bytes});
    EXPECT_EQ(run.lines, stream_->expected);
    EXPECT_EQ(run.pending, 0u);
    // Counters: each round has one unrecognised (heartbeat) frame, two bad
    // checksums and three bad trailers (frame, sentence, sentence without "*").
    EXPECT_EQ(run.stats.frames + run.stats.sentences, stream_->validUnits + 2);
    EXPECT_EQ(run.stats.badChecksums, 4u);
    EXPECT_EQ(run.stats.badTrailers, 6u);
    EXPECT_EQ(stream_->corruptUnits, 10u);
}

TEST_F(MixedStreamTest, ByteByByte) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < stream_->bytes.size(); ++i) cuts.push_back(i);
    const Outcome run = feedCut(stream_->bytes, cuts);
    EXPECT_EQ(run.lines, stream_->expected);
    EXPECT_EQ(run.pending, 0u);
}

TEST_F(MixedStreamTest, TwoBlocksCutAtEveryOffset) {
    for (std::size_t cut = 0; cut <= stream_->bytes.size(); ++cut) {
        const Outcome run = feedCut(stream_->bytes, {cut});
        ASSERT_EQ(run.lines, stream_->expected) << "cut at " << cut;
        ASSERT_EQ(run.pending, 0u) << "cut at " << cut;
    }
}

TEST_F(MixedStreamTest, ThreeBlocksSampled) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> offset(0, stream_->bytes.size());
    for (int i = 0; i < 1500; ++i) {
        std::size_t a = offset(random), b = offset(random);
        if (a > b) std::swap(a, b);
        const Outcome run = feedCut(stream_->bytes, {a, b});
        ASSERT_EQ(run.lines, stream_->expected) << "cuts at " << a << " and " << b;
    }
}

// A listing page of 8 entries is a 265-byte frame; it must survive any cut.
TEST(Scanner, ListingOfEightEntriesSplitAnywhere) {
    Bytes payload;
    std::string text;
    for (int i = 0; i < 8; ++i) {
        rtktest::append(payload, rtktest::dirEntry(rtktest::format("LOG%05d", i), "DAT", 0x5A21, 0x6C1E,
                                                   static_cast<uint32_t>(1000 + i)));
        text += rtktest::format("%sLOG%05d.DAT,2025-01-01 13:32:00,%d", i ? ";" : "", i, 1000 + i);
    }
    const Bytes listing = join({bytesOf(kGGA.substr(40)), frame("FM", payload), kAckVC});
    ASSERT_EQ(frame("FM", payload).size(), 265u);
    const std::vector<std::string> expected = {"list 8 " + std::to_string(text.size()) + " " + text,
                                               kAckLine};
    for (std::size_t cut = 0; cut <= listing.size(); ++cut) {
        const Outcome run = feedCut(listing, {cut});
        ASSERT_EQ(run.lines, expected) << "cut at " << cut;
    }
}

// ---- Stray "$" bytes and bogus headers -------------------------------------------

bool sameStats(const ScanStats& a, const ScanStats& b) {
    return a.frames == b.frames && a.sentences == b.sentences && a.badChecksums == b.badChecksums &&
           a.badTrailers == b.badTrailers && a.abandoned == b.abandoned && a.droppedBytes == b.droppedBytes;
}

// Feeds the stream whole, byte by byte and split in two at every offset; each
// run must report `lines` and leave nothing pending, and all runs must judge
// every candidate alike.
void expectAtEveryCut(const char* name, const Bytes& stream, const std::vector<std::string>& lines,
                      bool ended = false) {
    const Outcome whole = feedBlocks({stream}, ended);
    EXPECT_EQ(whole.lines, lines) << name << ", whole";
    EXPECT_EQ(whole.pending, 0u) << name << ", whole";
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    const Outcome bytes = feedCut(stream, everyByte, ended);
    EXPECT_EQ(bytes.lines, lines) << name << ", byte by byte";
    EXPECT_TRUE(sameStats(bytes.stats, whole.stats)) << name << ", byte by byte";
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        const Outcome split = feedCut(stream, {cut}, ended);
        ASSERT_EQ(split.lines, lines) << name << ", split at " << cut;
        ASSERT_EQ(split.pending, 0u) << name << ", split at " << cut;
        ASSERT_TRUE(sameStats(split.stats, whole.stats)) << name << ", split at " << cut;
    }
}

const std::vector<std::string> kGGALines = {"gga 092750.00 5321.6802 N 630.3372 W 1 8 1.03 61.7 55.2 0 0",
                                            "rawgga " + std::to_string(kGGA.size()) + " $GPGGA"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A header whose checks fail costs only its own "$": scanning goes on from the
// next byte, so the units behind it are found, in order. The noise at the end
// of each stream is long enough for every bogus header to be judged.
TEST(Scanner, HeaderThatFailsCostsOnlyItsDollar) {
    const Bytes gga = bytesOf(kGGA), gsa = bytesOf(kGSA);
    const Bytes noise(1100, '.');
    // A damaged length that makes the frame end exactly on the GGA's CR LF:
    // the trailer is good, the checksum is not.
    Bytes onCrLf = {'$', '$', 'V', 'C', 0, 0};
    storeLe16(onCrLf.data() + 4, static_cast<uint16_t>(kAckVC.size() + gga.size() - 3));
    const struct {
        const char* name;
        Bytes stream;
        std::vector<std::string> lines;
    } cases[] = {
        {"$ before a frame", join({bytesOf("$"), kAckVC, gga, noise}), concat({{kAckLine}, kGGALines})},
        {"$ before a sentence", join({bytesOf("$"), gga, kAckVC, noise}), concat({kGGALines, {kAckLine}})},
        {"$$ before a sentence", join({bytesOf("$$"), gsa, kStatusIB, noise}), {kGSALine, kStatusLine}},
        {"known code whose length runs over later units",
         join({Bytes{'$', '$', 'F', 'M', 0xE8, 0x03}, kAckVC, gga, kStatusIB, noise}),
         concat({{kAckLine}, kGGALines, {kStatusLine}})},
        {"other code whose length runs over later units",
         join({Bytes{'$', '$', 'X', 'Y', 0x40, 0x00}, kAckVC, gsa, noise}),
         {kAckLine, kGSALine}},
        {"damaged length ending on a sentence's CR LF", join({onCrLf, kAckVC, gga, noise}),
         concat({{kAckLine}, kGGALines})},
        {"sentence head before a whole sentence on the same line",
         join({bytesOf("$GPGGA,0927"), gsa, noise}),
         {kGSALine}},
        {"sentence cut after its * by the next sentence",
         join({bytesOf("$GNGST,1,2,3*"), gsa, noise}),
         {kGSALine}},
        {"frame cut short by the next sentence", join({Bytes(kAckVC.begin(), kAckVC.end() - 3), gga, noise}),
         kGGALines},
    };
    for (const auto& c : cases) expectAtEveryCut(c.name, c.stream, c.lines);
}

// True when `wanted` appears in `got` in order, perhaps with other lines
// between.
bool inOrderWithin(const std::vector<std::string>& wanted, const std::vector<std::string>& got) {
    std::size_t i = 0;
    for (const std::string& line : got)
        if (i < wanted.size() && line == wanted[i]) ++i;
    return i == wanted.size();
}

// The property: stray "$" bytes and bogus headers inserted anywhere in a
// stream of valid units leave every valid unit found, in order, however the
// stream is cut, once the stream has ended.
TEST(Scanner, StrayBytesInsertedAnywhereHideNoUnit) {
    struct Unit {
        Bytes bytes;
        std::vector<std::string> lines;
    };
    Bytes gc(190, 0);
    gc[6] = 10, gc[9] = 7, gc[10] = 0x11, gc[11] = 0xC1;
    std::memcpy(gc.data() + 59, "dXNlcjpwYXNz", 12);
    std::memcpy(gc.data() + 89, "RTCM3", 5);
    const std::vector<Unit> units = {
        {kAckVC, {kAckLine}},
        {bytesOf(kGGA), kGGALines},
        {bytesOf(nmea("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00")), {}},
        {bytesOf(kGSA), {kGSALine}},
        {frame("GC", gc), {"caster 10.0.0.7 4545 [user] [pass] [RTCM3] 0"}},
        {kStatusIB, {kStatusLine}},
        {bytesOf(nmea("GNGST,1,2,3,4,5,6.5,7.5,8.5")), {"gst 6.5 7.5 8.5"}},
        {frame("FM", rtktest::dirEntry("A", "B", 0x5A21, 0, 5)), {"list 1 27 A.B  ,2025-01-01 00:00:00,5"}},
        {bytesOf("noise without a dollar\r\n"), {}},
        {frame("GR", {0, 1, 0}), {"net 1"}},
    };
    const std::vector<Bytes> strays = {
        bytesOf("$"),
        bytesOf("$$"),
        bytesOf("$$$"),
        bytesOf("$GP"),
        bytesOf("$GPGGA,"),
        bytesOf("$GNGSA,A,3,04*"),
        Bytes{'$', '$', 'V', 'C', 0x10, 0x00},  // a known code, N = 16
        Bytes{'$', '$', 'F', 'M', 0xE8, 0x03},  // a known code, N = 1000
        Bytes{'$', '$', 'X', 'Y', 0x40, 0x00},  // another code, N = 64
        Bytes{'$', '$', 'F', 'M', 0xFF, 0xFF},  // too long for any reply
        Bytes{'$', '$', 'G', 'C', 0x00},        // a header cut short
    };

    // One stray between every two units, all kinds in turn.
    Bytes dense;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 2 * units.size(); ++i) {
        const Unit& u = units[i % units.size()];
        rtktest::append(dense, strays[i % strays.size()]);
        rtktest::append(dense, u.bytes);
        lines.insert(lines.end(), u.lines.begin(), u.lines.end());
    }
    expectAtEveryCut("a stray before every unit", dense, lines, true);

    // One stray at a time, at every offset of the stream, also inside units:
    // every unit that stays whole is found, in order. (A unit stays whole when
    // the stray goes before or after it, or among the "$" it begins with. A
    // stray that begins a sentence inside another may end in that sentence's
    // checksum by chance, one time in 256, and is then a unit of its own.)
    Bytes base;
    std::vector<std::size_t> starts;
    for (const Unit& u : units) {
        starts.push_back(base.size());
        rtktest::append(base, u.bytes);
    }
    for (const Bytes& stray : strays) {
        // Bytes that XOR to zero ("$$") put inside a sentence leave its
        // checksum right: no checksum can tell, so they are not tried here.
        if (xorChecksum(stray.data(), stray.data() + stray.size()) == 0) continue;
        for (std::size_t at = 0; at <= base.size(); ++at) {
            Bytes stream(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(at));
            rtktest::append(stream, stray);
            stream.insert(stream.end(), base.begin() + static_cast<std::ptrdiff_t>(at), base.end());
            std::vector<std::string> whole;
            for (std::size_t i = 0; i < units.size(); ++i) {
                const Bytes& u = units[i].bytes;
                const std::size_t from = at >= starts[i] + u.size() ? starts[i] : starts[i] + stray.size();
                if (std::equal(u.begin(), u.end(), stream.begin() + static_cast<std::ptrdiff_t>(from)))
                    whole.insert(whole.end(), units[i].lines.begin(), units[i].lines.end());
            }
            const std::string name =
                "stray of " + std::to_string(stray.size()) + " bytes at " + std::to_string(at);
            const Outcome once = feedBlocks({stream}, true);
            ASSERT_TRUE(inOrderWithin(whole, once.lines)) << name << ", whole";
            std::vector<Bytes> single;
            for (uint8_t b : stream) single.push_back({b});
            ASSERT_EQ(feedBlocks(single, true).lines, once.lines) << name << ", byte by byte";
        }
    }
}

// Candidates that overlap: each is judged on its own bytes, and the bytes
// behind the last one are still scanned. Every bogus header below ends on the
// same CR LF (so each one's checksum is computed, over up to 8 KB), every
// sentence head on the same "*hh" CR LF; all are given up, and the frame at
// the end is found, whole or byte by byte.
TEST(Scanner, OverlappingCandidatesAreEachJudgedOnTheirOwnBytes) {
    struct Units final : ScanSink {
        std::vector<std::string> seen;
        void onFrame(const uint8_t* f, std::size_t n) override {
            seen.emplace_back(reinterpret_cast<const char*>(f), n);
        }
        void onSentence(SentenceKind, const char* s, std::size_t n) override { seen.emplace_back(s, n); }
    };
    constexpr std::size_t kHeaders = 1000, kGroup = 8;
    // Groups "$$FM" + N + two bytes that make the group XOR to zero, so every
    // header's checksum is the XOR of the tail alone.
    const std::size_t end = kHeaders * kGroup + 3;  // checksum byte, CR, LF
    Bytes frames;
    for (std::size_t i = 0; i < kHeaders; ++i) {
        const std::size_t n = end - i * kGroup - kFrameOverhead;
        const auto lo = static_cast<uint8_t>(n & 0xFF), hi = static_cast<uint8_t>(n >> 8);
        uint8_t pad2 = 'Z';
        auto pad1 = static_cast<uint8_t>('F' ^ 'M' ^ lo ^ hi ^ pad2);
        if (pad1 == '$') pad2 = 'Y', pad1 = static_cast<uint8_t>('F' ^ 'M' ^ lo ^ hi ^ pad2);
        rtktest::append(frames, Bytes{'$', '$', 'F', 'M', lo, hi, pad1, pad2});
    }
    rtktest::append(frames, Bytes{0x01, '\r', '\n'});  // every checksum is 0, not 1
    // Heads "$GPGGA," on one line (short enough for every "*" to count), then
    // "*" and a checksum none of them has.
    constexpr std::size_t kHeads = 25;
    Bytes heads;
    for (std::size_t i = 0; i < kHeads; ++i) rtktest::append(heads, bytesOf("$GPGGA,"));
    std::vector<uint8_t> sums;
    for (std::size_t q = 0; q < heads.size(); q += 7)
        sums.push_back(xorChecksum(&heads[q + 1], &heads[0] + heads.size()));
    unsigned checksum = 0;
    while (std::find(sums.begin(), sums.end(), checksum) != sums.end()) ++checksum;
    rtktest::append(heads, bytesOf(rtktest::format("*%02X\r\n", checksum)));

    const Bytes stream = join({frames, heads, kAckVC});
    for (bool byteByByte : {false, true}) {
        StreamScanner scanner;
        Units units;
        if (byteByByte) {
            for (uint8_t b : stream) scanner.scan(units, &b, 1);
        } else {
            scanner.scan(units, stream.data(), stream.size());
        }
        EXPECT_EQ(units.seen, std::vector<std::string>{std::string(kAckVC.begin(), kAckVC.end())})
            << byteByByte;
        EXPECT_EQ(scanner.stats().badChecksums, kHeaders + kHeads) << byteByByte;
        EXPECT_EQ(scanner.pending(), 0u) << byteByByte;
    }
}

}  // namespace
}  // namespace rtk
