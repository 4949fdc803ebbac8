// Byte order of the wire: loads and stores of little- and big-endian integers
// and of IEEE-754 doubles (little-endian on the wire), whatever the host's own
// order. The one place in the library where multi-byte fields are put
// together or taken apart.
#pragma once

#include <bit>
#include <cstdint>

namespace rtk {

constexpr uint16_t loadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
constexpr uint32_t loadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
constexpr uint64_t loadLe64(const uint8_t* p) {
    return uint64_t{loadLe32(p)} | (uint64_t{loadLe32(p + 4)} << 32);
}
constexpr uint16_t loadBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
constexpr uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

constexpr void storeLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void storeLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void storeLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void storeBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// An IEEE-754 double, eight bytes, least significant byte first.
constexpr double loadDouble(const uint8_t* p) {
    return std::bit_cast<double>(loadLe64(p));
}
constexpr void storeDouble(uint8_t* p, double v) {
    storeLe64(p, std::bit_cast<uint64_t>(v));
}

}  // namespace rtk
