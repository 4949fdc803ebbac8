/*
 * Tests the helpers that fill a ParamModel: ddmm angles to and from radians, a caster address read
 * from dotted text into four bytes, text fields cut to their size and zero-filled, a static file
 * name with an all-0xFF empty form, and a delete list and differential data that refuse input
 * larger than their fields. Each setter test first puts other values into the model, then checks
 * that the next call overwrites or clears them, so leftovers from an earlier call would show.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/device_codec.h"

namespace rtk {
namespace {

TEST(ParamModel, DegreesAndMinutesToRadians) {
    const struct {
        double ddmm;
        double radians;
    } cases[] = {
        {3015.5, 0.5281075428326175},
        {-3015.5, -0.5281075428326175},  // degrees truncated toward zero, not floored
        {0.0, 0.0},
        {-30.0, -0.008726646259971648},  // -30 minutes
        {18000.0, 3.141592653589793},
    };
    // ddmm 3015.5 is 30 degrees plus 15.5 minutes, which is 30.2583 degrees or 0.52811 rad. -30 is
    // -0.5 degrees, and 18000 is 180 degrees, which gives pi.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(ddmmToRadians(c.ddmm), c.radians) << c.ddmm;
}

TEST(ParamModel, RadiansToDegreesAndMinutesUsesTheReceiversPi) {
    constexpr double kReceiverPi = 3.14159265;
    const struct {
        double degrees;
        double ddmm;
    } cases[] = {
        {22.5, 2230.0},
        {-22.5, -2230.0},
        {-0.5, -30.0},
        {120.25, 12015.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(radiansToDdmm(c.degrees / 180.0 * kReceiverPi), c.ddmm, 1e-9) << c.degrees;
    // The two conversions differ only by the receiver's shorter pi.
    EXPECT_NEAR(radiansToDdmm(ddmmToRadians(3015.5)), 3015.5, 1e-4);
}

TEST(ParamModel, CasterAddressIsReadAsDottedNumbers) {
    const struct {
        const char* text;
        uint8_t bytes[4];
    } cases[] = {
        {"192.168.1.1", {192, 168, 1, 1}},
        {"rtk.example.com", {0, 0, 0, 0}},  // no name lookup
        {"10.0.300", {10, 0, 44, 0}},       // low 8 bits; missing numbers stay zero
        {" 8. +8.4.4 rest", {8, 8, 4, 4}},
        {"-1.2.x.4", {255, 2, 0, 0}},
        {"99999999999999999999.1.1.1", {255, 1, 1, 1}},  // no overflow
        {"", {0, 0, 0, 0}},
        {nullptr, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        ParamModel m;
        setCasterSettings(m, "1.2.3.4", 0, "", "", "", 0);
        // The port is written even when the address text gives nothing, as the 2101 check shows.
        setCasterSettings(m, c.text, 2101, "", "", "", 0);
        EXPECT_EQ(std::memcmp(m.casterAddress, c.bytes, 4), 0)
            << int(m.casterAddress[0]) << "." << int(m.casterAddress[1]) << "." << int(m.casterAddress[2])
            << "." << int(m.casterAddress[3]);
        EXPECT_EQ(m.casterPort, 2101);
    }
}

// The field holds exactly `expected` followed by zeros up to its end.
template <std::size_t N>
void expectField(const char (&field)[N], const std::string& expected) {
    // Leaves room for at least one terminating zero.
    ASSERT_LT(expected.size(), N);
    std::vector<char> want(N, 0);
    std::memcpy(want.data(), expected.data(), expected.size());
    EXPECT_EQ(std::vector<char>(field, field + N), want) << expected;
}

TEST(ParamModel, TextsAreClearedAndCutToTheirFields) {
    const std::string long40(40, 'u'), long120(120, 'm');
    ParamModel m;
    setCasterSettings(m, "", 0, "previous-user", "previous-password", "PREVIOUS-MOUNT", 9);
    // A null password empties its field. The user is cut to 31 characters and the mount point to
    // 95. The dataLinkOption of 9 is replaced by 0.
    setCasterSettings(m, "", 0, long40.c_str(), nullptr, long120.c_str(), 0);
    expectField(m.casterUser, std::string(31, 'u'));
    expectField(m.casterPassword, "");
    expectField(m.mountPoint, std::string(95, 'm'));
    EXPECT_EQ(m.dataLinkOption, 0);

    setCasterSettings(m, "", 0, "me", "pw", "RTCM 33", 0);
    expectField(m.casterUser, "me");
    expectField(m.casterPassword, "pw");
    expectField(m.mountPoint, "RTCM 33");

    setStationNumber(m, "123456789");
    // Only 8 characters of the station number are kept.
    expectField(m.stationNumber, "12345678");
    setStationNumber(m, nullptr);
    expectField(m.stationNumber, "");
}

TEST(ParamModel, StaticFileName) {
    const struct {
        const char* name;
        uint8_t bytes[8];
    } cases[] = {
        {"", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {nullptr, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"AB", {'A', 'B', 0, 0, 0, 0, 0, 0}},
        {"ABCDEFGHIJ", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}},
    };
    for (const auto& c : cases) {
        ParamModel m;
        setStaticFileName(m, "", 1);  // start from the 0xFF form
        // Ten characters are cut to 8 with no terminator, and a shorter name is zero-padded.
        setStaticFileName(m, c.name, 42);
        EXPECT_EQ(std::memcmp(m.staticFileName, c.bytes, 8), 0) << (c.name ? c.name : "(null)");
        EXPECT_EQ(m.staticFileValue, 42);
    }
}

TEST(ParamModel, DeleteListRefusesWhatDoesNotFit) {
    const char* const previous[] = {"OLD"};
    const char* const tooLong[] = {"GOOD", "NINECHARS"};
    std::vector<const char*> names1281(1281, "12345678");

    ParamModel m;
    ASSERT_TRUE(setDeleteList(m, previous, 1));
    EXPECT_FALSE(setDeleteList(m, tooLong, 2));
    EXPECT_FALSE(setDeleteList(m, names1281.data(), names1281.size()));
    // A refused call leaves the previous list untouched: the name space-padded to 8 bytes, then
    // zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.deleteList), 9), std::string("OLD     \0", 9));
    EXPECT_EQ(m.deleteListLength, 8u);

    // 1280 names of 8 bytes are exactly 10240 bytes. One more name, or any name over 8 characters,
    // is refused.
    EXPECT_TRUE(setDeleteList(m, names1281.data(), 1280));  // exactly fills the field
    EXPECT_EQ(m.deleteListLength, 10240u);
    EXPECT_EQ(m.deleteList[10239], '8');

    EXPECT_TRUE(setDeleteList(m, nullptr, 0));
    EXPECT_EQ(m.deleteList[0], 0);
    EXPECT_EQ(m.deleteListLength, 0u);
}

TEST(ParamModel, DiffDataRefusesMoreThanItsField) {
    const std::vector<uint8_t> big(4097, 0x11);
    const uint8_t small[] = {0x22, 0x33};
    ParamModel m;
    ASSERT_TRUE(setDiffData(m, 2, big.data(), 4096));
    EXPECT_FALSE(setDiffData(m, 1, big.data(), 4097));
    // The refused 4097-byte call changed neither the mode nor the length.
    EXPECT_EQ(m.diffMode, 2u);
    EXPECT_EQ(m.diffLength, 4096u);

    ASSERT_TRUE(setDiffData(m, 2, small, 2));
    EXPECT_EQ(m.diffLength, 2u);
    EXPECT_EQ(m.diffData[1], 0x33);
    EXPECT_EQ(m.diffData[2], 0);  // the rest is cleared
}

}  // namespace
}  // namespace rtk
