// Reply decoder: recognition by code and size, and what each reply writes
// into the parameter model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "protocol/device_codec.h"
#include "tests/protocol/stream_builder.h"

namespace rtk {
namespace {

using rtktest::Bytes;
using rtktest::dirEntry;
using rtktest::frame;

// Decodes a frame from a zero-filled working copy, as the scanner hands it on.
int32_t decode(ParamModel& m, const Bytes& f) {
    // The working copy is kFrameWorkingCopy zero bytes, so a decoder that reads past the frame
    // sees zeros; the record-file test relies on this.
    std::vector<uint8_t> copy(kFrameWorkingCopy, 0);
    std::memcpy(copy.data(), f.data(), f.size());
    rtktest::QuietStdout quiet;
    // toNumber turns the reply kind into an integer, so cases can list kinds as numbers, with -1
    // for a refused frame.
    return toNumber(decodeReply(m, copy.data(), static_cast<int32_t>(f.size())));
}

std::unique_ptr<ParamModel> freshModel() {
    return std::make_unique<ParamModel>();
}

// VC, GC, VV and FJ give one kind for an empty payload and another for any other size. IB and FC
// give their first kind only for one byte, and the second for any other size, empty included. FD
// accepts only one byte and GR only three. FS, FM and FG take any size. IH, GI and lower-case vc
// are refused.
TEST(Decoder, RecognisesCodeAndSize) {
    const struct {
        const char* code;
        std::size_t payload;
        int32_t kind;
    } cases[] = {
        {"VC", 0, 1},  {"VC", 43, 2}, {"VC", 5, 2},   {"GC", 0, 3},   {"GC", 190, 4}, {"GC", 1, 4},
        {"IB", 1, 5},  {"IB", 60, 6}, {"IB", 0, 6},   {"VV", 0, 7},   {"VV", 9, 8},   {"FJ", 0, 9},
        {"FJ", 2, 10}, {"FC", 1, 11}, {"FC", 17, 12}, {"FC", 0, 12},  {"FS", 0, 13},  {"FS", 7, 13},
        {"FD", 1, 14}, {"FD", 0, -1}, {"FD", 2, -1},  {"FM", 0, 16},  {"FM", 64, 16}, {"FM", 10, 16},
        {"GR", 3, 17}, {"GR", 2, -1}, {"GR", 4, -1},  {"FG", 16, 18}, {"FG", 0, 18},  {"IH", 1, -1},
        {"GI", 0, -1}, {"vc", 0, -1},
    };
    for (const auto& c : cases) {
        auto m = freshModel();
        EXPECT_EQ(decode(*m, frame(c.code, Bytes(c.payload, 0))), c.kind) << c.code << " with " << c.payload;
    }
    auto m = freshModel();
    const Bytes ack = frame("VC", {});
    std::vector<uint8_t> copy(kFrameWorkingCopy, 0);
    std::memcpy(copy.data(), ack.data(), ack.size());
    // Length 8 is one byte short of the 9-byte frame with an empty payload. A length past the
    // working copy is refused even though the bytes are there.
    EXPECT_EQ(decodeReply(*m, copy.data(), 8), ReplyKind::None) << "shorter than a frame";
    EXPECT_EQ(decodeReply(*m, copy.data(), static_cast<int32_t>(kFrameWorkingCopy) + 1), ReplyKind::None)
        << "beyond the copy";
    // Turning the first '$' into '#' makes the frame unrecognised.
    copy[0] = '#';
    EXPECT_EQ(decodeReply(*m, copy.data(), 9), ReplyKind::None) << "no $$";
}

// The values set beforehand show that an empty VC and a refused GR or FD leave the model as it
// was.
TEST(Decoder, ShortFormsAndRejectedSizesLeaveTheModel) {
    auto m = freshModel();
    m->workMode = 7;
    m->netState = 9;
    m->deleteStatus = 4;
    EXPECT_EQ(decode(*m, frame("VC", {})), 1);
    EXPECT_EQ(decode(*m, frame("GR", {1, 2})), -1);
    EXPECT_EQ(decode(*m, frame("FD", {})), -1);
    EXPECT_EQ(m->workMode, 7);
    EXPECT_EQ(m->netState, 9u);
    EXPECT_EQ(m->deleteStatus, 4u);
}

TEST(Decoder, DeviceParameters) {
    // Each payload byte is 0x40 plus its offset, so every field's value shows which offset it came
    // from: the serial number is bytes 0 to 7, '@' to 'G', and the date is bytes 8 to 11 in memory
    // order.
    Bytes p(43);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0x40 + i);
    auto m = freshModel();
    ASSERT_EQ(decode(*m, frame("VC", p)), 2);
    EXPECT_STREQ(m->serialNumber, "@ABCDEFG");
    uint8_t date[4];
    std::memcpy(date, &m->deviceDate, 4);
    EXPECT_EQ(date[0], 0x48);
    EXPECT_EQ(date[3], 0x4B);
    EXPECT_EQ(m->deviceByte12, 0x4Cu);
    EXPECT_EQ(m->deviceByte13, 0x4Du);
    EXPECT_EQ(m->deviceByte14, 0x4Eu);
    EXPECT_EQ(m->deviceByte16, 0x50u);
    EXPECT_EQ(m->workMode, 0x40 + 23);
    EXPECT_EQ(m->linkMedium, 0x40 + 24);
    EXPECT_EQ(m->deviceByte26, 0x40 + 26);
    EXPECT_EQ(m->deviceByte27, 0x40 + 27);
    EXPECT_EQ(m->deviceByte28, 0x40 + 28);
    EXPECT_EQ(m->deviceByte40, 0x40 + 40);
    EXPECT_EQ(m->deviceByte42, 0x40 + 42);
}

// Builds a 190-byte GC payload. It holds the option at 0, a little-endian word at 2 to 5, the
// address bytes at 6 to 9, the port big-endian at 10 and 11 (0x0835, 2101), the credential text at
// 59 and a 30-byte mount point at 89. The long form writes a zero and 0xAA at 87 and 88, over the
// last two of the first field's 30 bytes, and a continuation at 160.
Bytes dataLink(const std::string& first, const std::string& continuation = "", bool longForm = false) {
    Bytes p(190, 0);
    p[0] = 1, p[1] = 0x11, p[2] = 0x78, p[3] = 0x56, p[4] = 0x34, p[5] = 0x12;
    p[6] = 192, p[7] = 168, p[8] = 1, p[9] = 1, p[10] = 0x08, p[11] = 0x35, p[12] = 0x22, p[119] = 0x33;
    for (std::size_t i = 13; i < 59; ++i) p[i] = static_cast<uint8_t>(i);
    std::memcpy(p.data() + 59, first.data(), std::min<std::size_t>(first.size(), 30));
    std::memcpy(p.data() + 89, "MOUNT_POINT_OF_THIRTY_BYTES_XYZ", 30);
    if (longForm) {
        p[87] = 0x00;
        p[88] = 0xAA;
        std::memcpy(p.data() + 160, continuation.data(), std::min<std::size_t>(continuation.size(), 30));
    }
    return frame("GC", p);
}

TEST(Decoder, DataLink) {
    auto m = freshModel();
    ASSERT_EQ(decode(*m, dataLink("dXNlcjpwYXNz")), 4);
    EXPECT_STREQ(m->casterAddressText, "192.168.1.1");
    EXPECT_EQ(m->casterPort, 2101);
    EXPECT_EQ(m->dataLinkOption, 1);
    EXPECT_EQ(m->linkByte1, 0x11);
    EXPECT_EQ(m->linkWord2, 0x12345678u);
    EXPECT_EQ(m->linkByte12, 0x22);
    EXPECT_EQ(m->linkBlock13[0], 13);
    EXPECT_EQ(m->linkBlock13[45], 58);
    EXPECT_EQ(m->linkByte119, 0x33);
    // Only 30 of the constant's 31 characters are copied, so the mount point ends in "XY".
    EXPECT_STREQ(m->mountPoint, "MOUNT_POINT_OF_THIRTY_BYTES_XY");
    // The four address numbers in full range; the address field is cleared first.
    Bytes wide = dataLink("");
    // Frame offset 12 is payload offset 6, since six bytes come before the payload. All four
    // address bytes become 255, giving the longest text, 15 characters, and nothing of the earlier
    // address may remain.
    std::memcpy(wide.data() + 12, "\xFF\xFF\xFF\xFF", 4);
    ASSERT_EQ(decode(*m, wide), 4);
    EXPECT_STREQ(m->casterAddressText, "255.255.255.255");
}

// Each case first puts "old" into both fields, to show they are overwritten even when the text is
// empty or fails to decode. The decoded text is split at its last ':', the long form joins the
// first 28 characters and the continuation, and each part is kept to 31 characters.
TEST(Decoder, Credentials) {
    const struct {
        const char* name;
        std::string first, continuation;
        bool longForm;
        const char *user, *password;
    } cases[] = {
        {"user and password", "dXNlcjpwYXNz", "", false, "user", "pass"},
        {"two colons split at the last", "YTpiOmM=", "", false, "a:b", "c"},
        {"no colon drops the first character", "eHVzZXI=", "", false, "", "user"},
        {"empty", "", "", false, "", ""},
        {"long form joins 28 + continuation", "bG9uZ3VzZXI6bG9uZ3Bhc3N3b3Jk", "MQ==", true, "longuser",
         "longpassword1"},
        {"user cut to 31 characters", "QUFBQUFBQUFBQUFBQUFBQUFBQUFB", "QUFBQUFBQUFBQUFBQUE6cA==", true,
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "p"},
        {"password cut to 31 characters", "cTpCQkJCQkJCQkJCQkJCQkJCQkJC", "QkJCQkJCQkJCQkJCQkJCQg==", true,
         "q", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"},
        {"no marker: only 28 characters are read", "bG9uZ3VzZXI6bG9uZ3Bhc3N3b3JkMQ==", "", false, "longuser",
         "longpassword"},
        {"characters left over: what decodes is kept", "dXNlcjpwYXN", "", false, "user", "p"},
        {"malformed group part-way: what decodes is kept", "dXNlcjpw=XNz", "", false, "user", "p"},
        {"malformed first group", "=XNlcjpw", "", false, "", ""},
    };
    for (const auto& c : cases) {
        auto m = freshModel();
        std::strcpy(m->casterUser, "old");
        std::strcpy(m->casterPassword, "old");
        ASSERT_EQ(decode(*m, dataLink(c.first, c.continuation, c.longForm)), 4) << c.name;
        EXPECT_STREQ(m->casterUser, c.user) << c.name;
        EXPECT_STREQ(m->casterPassword, c.password) << c.name;
    }
}

// Builds a 60-byte IB payload. It holds latitude and longitude as doubles in radians at 6 and 14,
// three doubles at 22, a block at 47, 0x1234 little-endian at 55 and single bytes elsewhere.
Bytes baseStation(double latitude, double longitude) {
    Bytes p(60, 0);
    p[0] = 1, p[1] = 0x11, p[2] = 3, p[3] = 1, p[4] = 4, p[5] = 2;
    std::memcpy(p.data() + 6, &latitude, 8);
    std::memcpy(p.data() + 14, &longitude, 8);
    const double values[3] = {10.5, -20.25, 30.125};
    std::memcpy(p.data() + 22, values, 24);
    p[46] = 0x46;
    for (std::size_t i = 47; i < 55; ++i) p[i] = static_cast<uint8_t>(i);
    p[55] = 0x34, p[56] = 0x12, p[57] = 0x99, p[58] = 0x58, p[59] = 0x59;
    return frame("IB", p);
}

TEST(Decoder, BaseStation) {
    auto m = freshModel();
    m->baseSetting4 = 77;
    // pi/8 radians is 22.5 degrees, reported as degrees and minutes, 2230.0. The result is exact
    // when the input uses the same eight-decimal pi as the decoder.
    ASSERT_EQ(decode(*m, baseStation(3.14159265 / 8, -3.14159265 / 8)), 6);
    EXPECT_EQ(m->reportedLatitude, 2230.0);  // exactly: the receiver's eight-decimal pi
    EXPECT_EQ(m->reportedLongitude, -2230.0);
    // The IB reply also sets workMode, here to 1.
    EXPECT_EQ(m->workMode, 1);
    EXPECT_EQ(m->baseByte1, 0x11);
    EXPECT_EQ(m->baseSetting3, 3);
    EXPECT_EQ(m->baseSetting1, 1);
    EXPECT_EQ(m->baseSetting2, 2);
    EXPECT_EQ(m->baseSetting4, 77) << "payload byte 4 is not read";
    EXPECT_EQ(m->baseValue3, 10.5);
    EXPECT_EQ(m->baseValue4, -20.25);
    EXPECT_EQ(m->baseValue5, 30.125);
    EXPECT_EQ(m->baseByte46, 0x46);
    EXPECT_EQ(m->baseBlock47[7], 54);
    EXPECT_EQ(m->baseWord55, 0x1234);
    EXPECT_EQ(m->baseByte57, 63) << "always '?'";
    EXPECT_EQ(m->baseByte58, 0x58);
    EXPECT_EQ(m->baseByte59, 0x59);

    // With full-precision pi the angle is 22.5 times pi/3.14159265 degrees, about 2.6e-8 degrees
    // or 1.5e-6 minutes more, hence 2230.0000015426.
    ASSERT_EQ(decode(*m, baseStation(std::numbers::pi / 8, 0)), 6);
    EXPECT_NEAR(m->reportedLatitude, 2230.0000015426, 1e-9);
    EXPECT_NE(m->reportedLatitude, 2230.0);
}

// The date word holds the years since 1980 from bit 9, the month from bit 5 and the day below. The
// time word holds the hour from bit 11, the minute from bit 5 and the halved seconds below, so 29
// gives 58. A seconds value above 58 becomes 0. A month outside 1 to 12, or a zero day, becomes 1,
// and an hour above 23 or a minute above 59 becomes 0.
TEST(Decoder, RecordFileAndDateTimeRule) {
    const struct {
        uint16_t date, time;
        const char* text;
    } cases[] = {
        {0x5A21, 0x6C1E, "2025-01-01 13:32:00"},                // seconds field 30 means 60: above 58
        {(45 << 9) | (0 << 5) | 7, 0, "2025-01-07 00:00:00"},   // month 0
        {(45 << 9) | (13 << 5) | 7, 0, "2025-01-07 00:00:00"},  // month 13
        {(45 << 9) | (3 << 5) | 0, 0, "2025-03-01 00:00:00"},   // day 0
        {(45 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, "2025-12-31 23:59:58"},
        {0xFFFF, (24 << 11) | (60 << 5), "2107-01-31 00:00:00"},  // hour 24, minute 60
        {0, 0, "1980-01-01 00:00:00"},
    };
    for (const auto& c : cases) {
        // Each FC payload holds an 8-byte name, one byte, a big-endian word at 9 to 12, the date
        // at 13 and the time at 15.
        Bytes p(17, 0);
        std::memcpy(p.data(), "REC00001", 8);
        p[8] = 0x88, p[9] = 0x01, p[10] = 0x02, p[11] = 0x03, p[12] = 0x04;
        rtktest::putLe(p, 13, c.date, 2);
        rtktest::putLe(p, 15, c.time, 2);
        auto m = freshModel();
        ASSERT_EQ(decode(*m, frame("FC", p)), 12);
        EXPECT_STREQ(m->recordTimeText, c.text);
        EXPECT_STREQ(m->recordFileName, "REC00001");
        EXPECT_EQ(m->recordByte8, 0x88u);
        EXPECT_EQ(m->recordValue, 0x01020304u) << "big-endian";
    }
    // A 9-byte "FC" reads past its end: checksum, CR, LF, then zeros.
    auto m = freshModel();
    ASSERT_EQ(decode(*m, frame("FC", {})), 12);
    EXPECT_STREQ(m->recordFileName, "\x05\r\n");
    // The zero date and time read from the working copy give the earliest possible text.
    EXPECT_STREQ(m->recordTimeText, "1980-01-01 00:00:00");
}

TEST(Decoder, OneByteAndSmallReplies) {
    auto m = freshModel();
    EXPECT_EQ(decode(*m, frame("FC", {0xC3})), 11);
    EXPECT_EQ(m->staticFileStatus, 0xC3u);
    EXPECT_EQ(decode(*m, frame("FD", {0x07})), 14);
    EXPECT_EQ(m->deleteStatus, 7u);
    EXPECT_EQ(decode(*m, frame("GR", {0x01, 0x02, 0x03})), 17);
    // GR keeps only its middle byte as netState.
    EXPECT_EQ(m->netState, 2u);
    EXPECT_EQ(decode(*m, frame("FJ", {0xFE, 0x05})), 10);
    EXPECT_EQ(m->staticParam1, 0xFEu);
    EXPECT_EQ(m->staticParam2, 5u);
    // VV skips its first byte, and the eight after it form the station number.
    EXPECT_EQ(decode(*m, frame("VV", {'x', 'S', 'T', 'A', 'T', 'I', 'O', 'N', '1'})), 8);
    EXPECT_STREQ(m->stationNumber, "STATION1");
    Bytes fg(16);
    rtktest::putLe(fg, 0, 0x1122334455667788ull, 8);
    // The second FG value spans the full 64-bit range, so no sign or width is lost.
    rtktest::putLe(fg, 8, 0xFFFFFFFFFFFFFFFFull, 8);
    EXPECT_EQ(decode(*m, frame("FG", fg)), 18);
    EXPECT_EQ(m->storageValue1, 0x1122334455667788ull);
    EXPECT_EQ(m->storageValue2, 0xFFFFFFFFFFFFFFFFull);
}

std::string listingOf(const ParamModel& m) {
    // fileListLength, not a terminator, gives the text's length here, so an unterminated field
    // would still be compared exactly.
    return std::string(m.fileListText, m.fileListLength);
}

// Each entry becomes the name, '.', the extension, the date text and the size. Trailing spaces are
// dropped from the name but kept in the extension. The size is printed as a signed 32-bit number,
// so 2^31 gives -2147483648 and 2^32 - 1 gives -1.
TEST(Decoder, FileListEntries) {
    const char* const kDate = ",2025-01-01 13:32:00,";
    const struct {
        const char* name;
        Bytes entry;
        std::string text;
    } cases[] = {
        {"eight letters", dirEntry("ABCDEFGH", "TXT", 0x5A21, 0x6C1E, 1234),
         std::string("ABCDEFGH.TXT") + kDate + "1234"},
        {"leading space", dirEntry(" BCDEFGH", "OBS", 0x5A21, 0x6C1E, 1234),
         std::string("00.OBS") + kDate + "1234"},
        {"name padded with spaces", dirEntry("AB", "DAT", 0x5A21, 0x6C1E, 0),
         std::string("AB.DAT") + kDate + "0"},
        {"extension kept with spaces", dirEntry("A", "B", 0x5A21, 0x6C1E, 7),
         std::string("A.B  ") + kDate + "7"},
        {"size 2^31 is negative", dirEntry("BIG", "DAT", 0x5A21, 0x6C1E, 2147483648u),
         std::string("BIG.DAT") + kDate + "-2147483648"},
        {"size 2^32-1", dirEntry("BIG", "DAT", 0x5A21, 0x6C1E, 4294967295u),
         std::string("BIG.DAT") + kDate + "-1"},
    };
    for (const auto& c : cases) {
        auto m = freshModel();
        ASSERT_EQ(decode(*m, frame("FM", c.entry)), 16) << c.name;
        EXPECT_EQ(listingOf(*m), c.text) << c.name;
        EXPECT_EQ(m->fileListLength, c.text.size()) << c.name;
        EXPECT_EQ(m->fileListCount, 1) << c.name;
        // A zero must follow the text at fileListLength.
        EXPECT_EQ(m->fileListText[m->fileListLength], 0) << c.name;
    }
}

// Entries are joined by ';', and leftover bytes that make no whole entry are ignored. A 31-byte
// page is shorter than one entry and leaves an empty list.
TEST(Decoder, FileListPages) {
    Bytes two = dirEntry("ONE", "DAT", 0x5A21, 0x6C1E, 1);
    rtktest::append(two, dirEntry("TWO", "DAT", 0x5A21, 0x6C1E, 2));
    Bytes twoAndPart = two;
    twoAndPart.resize(two.size() + 20, 'z');  // a partial third entry is ignored

    auto m = freshModel();
    ASSERT_EQ(decode(*m, frame("FM", twoAndPart)), 16);
    EXPECT_EQ(listingOf(*m), "ONE.DAT,2025-01-01 13:32:00,1;TWO.DAT,2025-01-01 13:32:00,2");
    EXPECT_EQ(m->fileListCount, 2);

    ASSERT_EQ(decode(*m, frame("FM", Bytes(31, 'x'))), 16) << "shorter than one entry";
    EXPECT_EQ(m->fileListLength, 0u);
    EXPECT_EQ(m->fileListCount, 0);
    EXPECT_EQ(m->fileListText[0], 0);

    // Loading two entries first shows that an empty page clears the whole field, not only the
    // length and count.
    ASSERT_EQ(decode(*m, frame("FM", two)), 16);
    ASSERT_EQ(decode(*m, frame("FM", {})), 16) << "empty page clears the list";
    EXPECT_EQ(m->fileListLength, 0u);
    EXPECT_EQ(m->fileListCount, 0);
    for (char c : m->fileListText) ASSERT_EQ(c, 0);
}

// Each listed entry's date and time also go to standard output, one line each.
TEST(Decoder, FileListPrintsEachEntryDate) {
    Bytes two = dirEntry("ONE", "DAT", 0x5A21, 0x6C1E, 1);
    rtktest::append(two, dirEntry("TWO", "DAT", 0, 0, 2));
    std::vector<uint8_t> copy(kFrameWorkingCopy, 0);
    const Bytes f = frame("FM", two);
    std::memcpy(copy.data(), f.data(), f.size());
    auto m = freshModel();

    // stdout is flushed before fd 1 is pointed at the temporary file, and again before it is
    // restored. Only the decoder's output then lands in the file, and nothing pending is lost.
    std::fflush(stdout);
    const int saved = dup(1);
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    dup2(fileno(captured), 1);
    const int32_t kind = toNumber(decodeReply(*m, copy.data(), static_cast<int32_t>(f.size())));
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);

    std::rewind(captured);
    char text[128] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, captured);
    std::fclose(captured);
    EXPECT_EQ(kind, 16);
    // The second entry's zero date and time print as 1980-01-01 00:00:00. Each line ends in CR LF.
    EXPECT_EQ(std::string(text, n), "2025-01-01 13:32:00\r\n1980-01-01 00:00:00\r\n");
}

// 255 entries (the most a working copy holds) of 44 characters each do not
// fit the 10240-byte field: the text stops after the last whole entry that
// fits with its terminating zero, and the count matches the text.
TEST(Decoder, FileListIsCutAtAWholeEntry) {
    Bytes payload;
    // Each entry's text is 44 characters: 12 for the name and extension, 21 for the date with its
    // commas and 11 for -2147483648.
    for (int i = 0; i < 255; ++i)
        rtktest::append(payload, dirEntry(rtktest::format("N%07d", i), "DAT", 0x5A21, 0x6C1E, 2147483648u));
    auto m = freshModel();
    ASSERT_EQ(decode(*m, frame("FM", payload)), 16);
    const std::string text = listingOf(*m);
    EXPECT_EQ(m->fileListCount, 227);  // 227 * 44 + 226 separators = 10214; one more would need 10259
    EXPECT_EQ(text.size(), 227u * 44 + 226);
    EXPECT_LE(m->fileListLength, sizeof m->fileListText - 1);
    EXPECT_EQ(m->fileListText[m->fileListLength], 0);
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 226);
    // The last entry kept is N0000226, the 227th, preceded by its separator.
    EXPECT_EQ(text.substr(text.size() - 45), ";N0000226.DAT,2025-01-01 13:32:00,-2147483648");
}

}  // namespace
}  // namespace rtk
