// Marks of 64 bytes at once, for processors without a vector unit this
// library knows: eight 64-bit words.
#pragma once

#include <cstdint>

#include "protocol/byte_search.h"

namespace rtk {

// Bit i set where p[i] == c, for the 64 bytes from p.
inline uint64_t bytesEqual64(const uint8_t* p, uint8_t c) {
    return bytesEqual64Words(p, c);
}

}  // namespace rtk
