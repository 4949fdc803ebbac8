// The XOR checksum that DeviceFrames, NMEA sentences and the framed link's
// frames carry, and the tool the stream scanners use to judge overlapping
// candidates without XORing the same bytes over and over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rtk {

// XOR of the bytes [begin, end), eight at a time.
inline uint8_t xorChecksum(const uint8_t* begin, const uint8_t* end) {
    uint64_t wide = 0;
    for (; end - begin >= 8; begin += 8) {
        uint64_t w;
        std::memcpy(&w, begin, sizeof w);
        wide ^= w;
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    auto x = static_cast<uint8_t>(wide);
    for (; begin != end; ++begin) x = static_cast<uint8_t>(x ^ *begin);
    return x;
}

// XOR of ranges of a byte stream, addressed by stream offset (bytes since the
// stream began). A scanner that gives up a candidate and looks again from its
// next byte asks for ranges that overlap ranges it has already XORed; this
// answers each such range in constant time from a table of prefix XORs that
// grows only forward, so no byte is XORed more than a bounded number of times
// however the candidates overlap. The table is rebuilt from a later start when
// it would exceed kMaxSpan bytes, which keeps its memory bounded.
class RangeXor {
  public:
    static constexpr std::size_t kMaxSpan = 64 * 1024;

    // XOR of the stream bytes [from, to). `data` holds the stream from offset
    // `base` on, at least up to `to`, and base <= from <= to.
    uint8_t of(const uint8_t* data, uint64_t base, uint64_t from, uint64_t to) {
        const uint64_t end = anchor_ + prefix_.size() - 1;
        if (prefix_.empty() || from < anchor_ || from > end || from - anchor_ > kMaxSpan) {
            // Start afresh at `from`: nothing of the old table is of use.
            anchor_ = from;
            prefix_.assign(1, 0);
        }
        const uint64_t known = anchor_ + prefix_.size() - 1;
        for (uint64_t at = known; at < to; ++at)
            prefix_.push_back(static_cast<uint8_t>(prefix_.back() ^ data[at - base]));
        return static_cast<uint8_t>(prefix_[to - anchor_] ^ prefix_[from - anchor_]);
    }

    void clear() {
        prefix_.clear();
        anchor_ = 0;
    }

  private:
    uint64_t anchor_ = 0;
    std::vector<uint8_t> prefix_;  // prefix_[i]: XOR of the stream bytes [anchor_, anchor_ + i)
};

}  // namespace rtk
