// DeviceFrame: "$$", two code letters, 16-bit little-endian payload length N,
// payload, XOR checksum over code, length and payload, CR LF. N + 9 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtk {

inline constexpr std::size_t kFrameOverhead = 9;
inline constexpr std::size_t kMaxPayload = 0xFFFF;

// XOR of the bytes [begin, end).
inline uint8_t xorChecksum(const uint8_t* begin, const uint8_t* end) {
    uint8_t x = 0;
    for (const uint8_t* p = begin; p != end; ++p) x = static_cast<uint8_t>(x ^ *p);
    return x;
}

// Appends one complete frame with the given code and payload to out.
// A payload longer than kMaxPayload is not representable: nothing is appended
// and false is returned.
inline bool appendFrame(std::vector<uint8_t>& out, char c1, char c2, const uint8_t* payload, std::size_t n) {
    if (n > kMaxPayload) return false;
    const std::size_t start = out.size();
    out.push_back('$');
    out.push_back('$');
    out.push_back(static_cast<uint8_t>(c1));
    out.push_back(static_cast<uint8_t>(c2));
    out.push_back(static_cast<uint8_t>(n & 0xFF));
    out.push_back(static_cast<uint8_t>(n >> 8));
    if (n) out.insert(out.end(), payload, payload + n);
    const uint8_t sum = xorChecksum(out.data() + start + 2, out.data() + out.size());
    out.push_back(sum);
    out.push_back('\r');
    out.push_back('\n');
    return true;
}

}  // namespace rtk
