// The framed link's stream scanner (see framed_scanner.h).
#include "socket/framed_scanner.h"

#include <algorithm>
#include <cstring>

#include "protocol/byte_order.h"

namespace rtk {
namespace {

constexpr uint8_t kFrameStart[7] = {'K', 'R', 'V', 0x13, 0x00, 0x00, 0x00};  // magic and mark 19
constexpr std::size_t kChecksumFrom = 3;                                     // the magic is not summed
constexpr std::size_t kLengthAt = 23;
constexpr std::size_t kFirstAt = 15;
constexpr std::size_t kSecondAt = 19;
// Once head_ has reached this many bytes and covers at least half of buffer_, consume erases the
// spent front, so the copying stays proportional to the bytes received.
constexpr std::size_t kCompactAt = 4096;

}  // namespace

// With nothing pending, the block is scanned where it lies without copying, and only an unfinished
// frame's bytes are kept in buffer_. Otherwise the block is appended and scanning resumes at
// head_.
void FramedScanner::scan(Sink& sink, const uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) return;
    if (pending() == 0) {
        // Scanned where it is; only an unfinished frame is kept.
        const std::size_t consumed = scanFrames(sink, bytes, length, offset_, false);
        // offset_ counts every byte ever passed, so base + p stays a position in the whole stream,
        // which horizon_ is compared against.
        offset_ += consumed;
        buffer_.assign(bytes + consumed, bytes + length);
        head_ = 0;
        return;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    consume(scanFrames(sink, buffer_.data() + head_, pending(), offset_, false));
}

void FramedScanner::finish(Sink& sink) {
    // final makes a frame still waiting lose only its first byte instead of stopping the scan, so
    // the frames behind it are found.
    if (pending() > 0) consume(scanFrames(sink, buffer_.data() + head_, pending(), offset_, true));
    clear();
}

void FramedScanner::clear() {
    // The dropped bytes still advance offset_, keeping stream positions comparable with horizon_.
    offset_ += pending();
    buffer_.clear();
    head_ = 0;
}

void FramedScanner::consume(std::size_t count) {
    head_ += count;
    offset_ += count;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    } else if (head_ >= kCompactAt && 2 * head_ >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

// Returns how many bytes of d are done with; base is d[0]'s stream offset.
std::size_t FramedScanner::scanFrames(Sink& sink, const uint8_t* d, std::size_t n, uint64_t base,
                                      bool final) {
    std::size_t p = 0;
    while (p < n) {
        if (d[p] != kFrameStart[0]) {
            const void* next = std::memchr(d + p, kFrameStart[0], n - p);
            p = next ? static_cast<std::size_t>(static_cast<const uint8_t*>(next) - d) : n;
            continue;
        }
        const std::size_t available = n - p;
        // With fewer than 7 bytes left, only the bytes present are compared.
        bool frame = std::memcmp(d + p, kFrameStart, std::min(available, sizeof kFrameStart)) == 0;
        std::size_t size = 0;
        if (frame && available < kHeader) {
            if (!final) return p;  // waits for its header
            frame = false;
        }
        if (frame) {
            const uint32_t length = loadLe32(d + p + kLengthAt);
            // The largest length is 4096 - 30 = 4066, so size never exceeds one receive block.
            frame = length <= kLargestFrame - kOverhead;
            size = kOverhead + length;
        }
        if (frame && available < size) {
            if (!final) return p;  // waits for the rest of its claimed length
            frame = false;
        }
        if (frame) {
            // For L = 3, size is 33: checksum at p + 30, CR at p + 31, LF at p + 32.
            const std::size_t sumAt = p + size - 3;
            frame = d[sumAt + 1] == '\r' && d[sumAt + 2] == '\n';
            if (frame) {
                // Checksums of ranges an earlier candidate has covered come
                // from the prefix table, so overlapping candidates cost no
                // byte twice.
                const uint64_t from = base + p + kChecksumFrom, to = base + sumAt;
                const uint8_t sum = from >= horizon_ ? xorChecksum(d + p + kChecksumFrom, d + sumAt)
                                                     : xor_.of(d, base, from, to);
                frame = sum == d[sumAt];
                // A failed candidate extends horizon_ to the end of its range, so later
                // overlapping candidates take their sums from xor_.
                if (!frame) horizon_ = std::max(horizon_, to);
            }
        }
        if (!frame) {
            ++p;  // not a frame: only its first byte goes
            continue;
        }
        sink.onFrame(loadLe32(d + p + kFirstAt), loadLe32(d + p + kSecondAt), d + p + kHeader,
                     size - kOverhead);
        p += size;
    }
    return p;
}

}  // namespace rtk
