// Marks of 64 bytes at once with SSE2, which every x86-64 processor has.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace rtk {

// Bit i set where p[i] == c, for the 64 bytes from p.
inline uint64_t bytesEqual64(const uint8_t* p, uint8_t c) {
    const __m128i value = _mm_set1_epi8(static_cast<char>(c));
    uint64_t marks = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const auto bits = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, value)));
        marks |= uint64_t{bits} << (16 * k);
    }
    return marks;
}

}  // namespace rtk
