// The 64-byte marks the scanner uses to find "$" agree with a plain byte
// comparison, whichever form (vector unit or 64-bit words) this build uses.
#include "protocol/byte_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "byte_marks.h"

namespace {

uint64_t marksByByte(const uint8_t* p, uint8_t c) {
    uint64_t marks = 0;
    for (unsigned i = 0; i < 64; ++i)
        if (p[i] == c) marks |= uint64_t{1} << i;
    return marks;
}

TEST(ByteSearch, SixtyFourByteMarksMatchEveryByte) {
    std::mt19937 random(7);
    // Bytes next to the value searched for and with the high bit set test
    // the borrows of the word form.
    const uint8_t alphabet[] = {'$', '#', '%', 0x00, 0x24 | 0x80, 0xA4, 0xFF, 0x7F, '*', ','};
    std::vector<uint8_t> bytes(64 + 63);
    for (int round = 0; round < 2000; ++round) {
        for (uint8_t& b : bytes)
            b = round % 2 ? alphabet[random() % sizeof alphabet] : static_cast<uint8_t>(random());
        for (std::size_t at = 0; at + 64 <= bytes.size(); at += 1 + round % 7) {
            for (uint8_t c : {uint8_t{'$'}, uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xA4}}) {
                const uint64_t want = marksByByte(bytes.data() + at, c);
                ASSERT_EQ(rtk::bytesEqual64(bytes.data() + at, c), want) << "round " << round << " at " << at;
                ASSERT_EQ(rtk::bytesEqual64Words(bytes.data() + at, c), want) << "round " << round;
            }
        }
    }
    std::vector<uint8_t> all(64, '$');
    EXPECT_EQ(rtk::bytesEqual64(all.data(), '$'), ~uint64_t{0});
    EXPECT_EQ(rtk::bytesEqual64Words(all.data(), '$'), ~uint64_t{0});
}

}  // namespace
