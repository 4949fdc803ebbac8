/*
 * Checks the Base64 encoder and both decoders against known pairs, foreign bytes, misplaced '=',
 * leftover characters and small capacities. base64Encode returns the text length and writes a
 * terminating zero. base64Decode returns the byte count or -1, and base64DecodePrefix returns how
 * many bytes decode from the good start of a text. A refused call leaves its output buffer as it
 * was.
 */
#include "protocol/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace rtk {
namespace {

// The 128-byte buffer fits every vector here. strlen matching the returned count shows the
// terminator sits right after the text, and a failure yields an empty string so the comparison
// fails.
std::string encode(const std::string& bytes) {
    char out[128];
    const int32_t n =
        base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, sizeof out);
    EXPECT_GE(n, 0);
    EXPECT_EQ(std::strlen(out), static_cast<std::size_t>(n));
    return n < 0 ? std::string() : std::string(out, static_cast<std::size_t>(n));
}

// Decoded bytes, or "<error>" for -1.
std::string decode(const std::string& text, std::size_t capacity = 64) {
    // capacity may be set below 64 to test the limit, but must not exceed this 64-byte buffer.
    uint8_t out[64] = {};
    const int32_t n = base64Decode(text.data(), text.size(), out, capacity);
    if (n < 0) return "<error>";
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Each pair is checked both ways. The last two pairs cover zero and high bytes and the '+' and '/'
// characters.
TEST(Base64, RoundTripsKnownVectors) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {":", "Og=="},
        {"user:password", "dXOdmcazLCVlf29zKA=="},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
        {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.bytes), c.text);
        EXPECT_EQ(decode(c.text), c.bytes);
    }
}

// Bytes outside the alphabet, such as CR, LF, space, tab and bytes above 0x7F, are skipped, even
// between '=' signs. An '=' anywhere but the end of a group, or an unfinished group, fails the
// whole call.
TEST(Base64, DecoderSkipsForeignBytesAndRejectsMalformedGroups) {
    const struct {
        std::string text;
        std::string result;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {" Z m 9 v ", "foo"},
        {"Zm\x80\xff"
         "9v",
         "foo"},
        {"Zg\t=\t=", "f"},
        {"=Zm9", "<error>"},   // '=' first
        {"Z=m9", "<error>"},   // '=' second
        {"Zm=v", "<error>"},   // '=' third but not fourth
        {"Zm9vY", "<error>"},  // leftover characters
        {"Zm9", "<error>"},
        {"Zm9vYmFy", "<error>"},  // 6 bytes do not fit a capacity of 5 (see
                                  // below)
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        // Only the last case runs with capacity 5.
        const bool last = i + 1 == std::size(cases);
        EXPECT_EQ(decode(cases[i].text, last ? 5 : 64), cases[i].result);
    }
}

// The good beginning of a text that does not decode as a whole.
TEST(Base64, PrefixKeepsWhatDecodes) {
    // Decoding stops at the first bad group but keeps what came before. A padded group does not
    // stop it, and a capacity below the full length cuts the output there instead of failing: 4 of
    // the 6 bytes here.
    const struct {
        std::string text;
        std::size_t capacity;
        std::string result;
    } cases[] = {
        {"Zm9vYmFy", 64, "foobar"}, {"Zm9vYmF", 64, "foo"},  // leftover characters
        {"Zm9v=mFy", 64, "foo"},                             // '=' first in the second group
        {"Zm9vYm=y", 64, "foo"},                             // '=' third but not fourth
        {"Zg==Zm9v", 64, "ffoo"},                            // a padded group, then more
        {"Zm9vYmFy", 4, "foob"},                             // cut at the capacity
        {"=Zm9", 64, ""},
    };
    for (const auto& c : cases) {
        uint8_t out[64] = {};
        const std::size_t n = base64DecodePrefix(c.text.data(), c.text.size(), out, c.capacity);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), c.result) << c.text;
    }
}

TEST(Base64, RefusedCallsWriteNothing) {
    uint8_t bytes[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(base64Decode("Zm9vYmFy", 8, bytes, sizeof bytes), -1);  // 6 bytes, capacity 5
    EXPECT_EQ(base64Decode("Zm9vYm=y", 8, bytes, sizeof bytes), -1);
    for (uint8_t b : bytes) EXPECT_EQ(b, 0xAA);

    const uint8_t in[3] = {'f', 'o', 'o'};
    char text[5];
    std::memset(text, '#', sizeof text);
    // Three bytes need four characters plus the terminator, so a capacity of 4 is refused and 5
    // succeeds.
    EXPECT_EQ(base64Encode(in, 3, text, 4), -1);  // no room for the terminator
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(base64Encode(in, 3, text, 5), 4);
    EXPECT_STREQ(text, "Zm9v");
}

}  // namespace
}  // namespace rtk
