// Looking at eight bytes at once: which bytes of a 64-bit word (loaded least
// significant byte first) equal a given value. Used to find separators and
// line ends in NMEA text without a branch per byte.
#pragma once

#include <bit>
#include <cstdint>

namespace rtk {

inline constexpr uint64_t kEveryByte = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

// 0x80 in each byte of w that equals c, 0 in every other byte (exact: no
// carry from one byte reaches the next).
constexpr uint64_t bytesEqual(uint64_t w, uint8_t c) {
    const uint64_t v = w ^ (kEveryByte * c);
    return ~(((v & ~kHighBits) + ~kHighBits) | v | ~kHighBits);
}

// Index (0 to 7) of the lowest byte marked in a mask from bytesEqual.
constexpr unsigned firstMarked(uint64_t mask) {
    return static_cast<unsigned>(std::countr_zero(mask)) / 8;
}

}  // namespace rtk
