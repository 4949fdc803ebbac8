// The DeviceFrame, the unit of the receiver's command protocol in both
// directions:
//
//   "$$" | code: two letters | N: payload length, 16 bits little-endian |
//   payload (N bytes) | XOR of code, length and payload | CR LF
//
// N + 9 bytes in all. "GetDeviceParam" is the 9 bytes 24 24 56 43 00 00 15 0D 0A.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/checksum.h"

namespace rtk {

inline constexpr std::size_t kFrameOverhead = 9;
inline constexpr std::size_t kMaxPayload = 0xFFFF;
// Offsets within a frame.
inline constexpr std::size_t kFrameCodeAt = 2;
inline constexpr std::size_t kFrameLengthAt = 4;
inline constexpr std::size_t kFramePayloadAt = 6;

// Appends one complete frame with the given code and payload to out.
// A payload longer than kMaxPayload is not representable: nothing is appended
// and false is returned.
inline bool appendFrame(std::vector<uint8_t>& out, char c1, char c2, const uint8_t* payload, std::size_t n) {
    if (n > kMaxPayload) return false;
    const std::size_t start = out.size();
    uint8_t length[2];
    storeLe16(length, static_cast<uint16_t>(n));
    for (uint8_t b : {uint8_t{'$'}, uint8_t{'$'}, static_cast<uint8_t>(c1), static_cast<uint8_t>(c2),
                      length[0], length[1]})
        out.push_back(b);
    if (n) out.insert(out.end(), payload, payload + n);
    const uint8_t sum = xorChecksum(out.data() + start + kFrameCodeAt, out.data() + out.size());
    out.push_back(sum);
    out.push_back('\r');
    out.push_back('\n');
    return true;
}

}  // namespace rtk
