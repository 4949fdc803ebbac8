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

// The marks of bytesEqual as eight bits: bit i for byte i.
constexpr unsigned markBits(uint64_t mask) {
    return static_cast<unsigned>(((mask >> 7) * 0x0102040810204080ull) >> 56);
}

// Bit i set where p[i] == c, for the 64 bytes from p, eight at a time.
inline uint64_t bytesEqual64Words(const uint8_t* p, uint8_t c) {
    uint64_t marks = 0;
    for (unsigned k = 0; k < 8; ++k) {
        uint64_t w = 0;
        for (unsigned b = 0; b < 8; ++b) w |= uint64_t{p[8 * k + b]} << (8 * b);
        marks |= uint64_t{markBits(bytesEqual(w, c))} << (8 * k);
    }
    return marks;
}

// Index (0 to 7) of the lowest byte marked in a mask from bytesEqual.
constexpr unsigned firstMarked(uint64_t mask) {
    return static_cast<unsigned>(std::countr_zero(mask)) / 8;
}

}  // namespace rtk
