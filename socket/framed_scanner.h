// The receiving side of the framed link (kind 4): cuts LinkFrames out of the
// TCP byte stream, which arrives in blocks cut anywhere.
//
//   0 'K' 'R' 'V' | 3 mark 19 | 7 reserved | 11 constant | 15 first value |
//   19 second value | 23 payload length L | 27 payload (L) |
//   27+L checksum: XOR of bytes 3 .. 26+L | 28+L CR | 29+L LF
//
// 32-bit fields least significant byte first; 30 + L bytes in all, at most
// one receive block (4096 bytes). A frame is found at any position, after any
// noise. Whatever is not a frame (bad magic or mark, a length over the limit,
// a bad checksum, no CR LF) costs only its first byte: scanning goes on from
// the next byte, so a damaged header never hides the frames behind it. A frame
// that has begun is waited for (and the frames behind it with it, to keep
// their order) until its claimed length has arrived; at the end of the stream
// (finish) it is given up and what stands behind it is still found. What is
// found does not depend on how the stream was cut, and the cost stays linear
// in the bytes received however candidates overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/checksum.h"

namespace rtk {

class FramedScanner {
  public:
    static constexpr std::size_t kHeader = 27;          // bytes before the payload
    static constexpr std::size_t kOverhead = 30;        // header, checksum, CR LF
    static constexpr std::size_t kLargestFrame = 4096;  // one receive block

    class Sink {
      public:
        // A frame whose checksum and CR LF are good. The payload is valid
        // during the call only.
        virtual void onFrame(uint32_t first, uint32_t second, const uint8_t* payload, std::size_t length) = 0;

      protected:
        ~Sink() = default;
    };

    // Appends a block and hands on every frame it completes, in order.
    void scan(Sink& sink, const uint8_t* bytes, std::size_t length);
    // The stream has ended: a frame still waiting can never complete; it is
    // given up and every complete frame behind it handed on. Then nothing is
    // pending.
    void finish(Sink& sink);
    // Forgets everything pending (a new stream begins).
    void clear();
    // Bytes held for the next block.
    std::size_t pending() const { return buffer_.size() - head_; }

  private:
    std::size_t scanFrames(Sink& sink, const uint8_t* data, std::size_t n, uint64_t base, bool final);
    void consume(std::size_t count);

    std::vector<uint8_t> buffer_;  // pending bytes are buffer_[head_, end)
    std::size_t head_ = 0;
    uint64_t offset_ = 0;   // stream offset of buffer_[head_] (of the next byte when nothing pends)
    uint64_t horizon_ = 0;  // candidates whose checksum range starts before it use xor_
    RangeXor xor_;
};

}  // namespace rtk
