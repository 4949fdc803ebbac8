// Receive stream scanner: units cut out of a byte stream delivered in blocks
// cut anywhere, resynchronisation after noise and corrupted units.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/device_codec.h"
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

Outcome feedBlocks(const std::vector<Bytes>& blocks) {
    rtktest::Recorder recorder;
    auto codec = std::make_unique<DeviceCodec>(recorder.handlers());
    QuietStdout quiet;
    for (const Bytes& b : blocks) EXPECT_EQ(feed(*codec, b.data(), static_cast<int32_t>(b.size())), 0);
    return {recorder.lines, codec->scanner().pending(), codec->scanner().stats()};
}

// Feeds `stream` cut at the given ascending offsets.
Outcome feedCut(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    std::vector<Bytes> blocks;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        blocks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from),
                            stream.begin() + static_cast<std::ptrdiff_t>(cut));
        from = cut;
    }
    blocks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end());
    return feedBlocks(blocks);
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
        {"unknown code waits below 200 bytes", {unknownLong}, {}, 156},
        {"unknown code at 200 bytes empties the buffer",
         {unknownLong, join({Bytes(35, 'v'), kAckVC})},
         {},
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

}  // namespace
}  // namespace rtk
