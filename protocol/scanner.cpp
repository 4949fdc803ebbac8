// Receive stream scanner: cuts checksum-verified DeviceFrames and GGA, GSA
// and GST sentences out of the receiver's byte stream, which arrives in blocks
// cut anywhere, and hands each to the sink.
//
// Rules (in stream order, at each "$"):
//   "$$": a frame of N + 9 bytes (N from bytes 4..5). A frame of a known reply
//     code is waited for whole when it fits the working copy and skipped
//     ("$" dropped) when it does not; a frame of another code is waited for
//     only while fewer than 200 bytes of it are pending. A complete frame is
//     decoded when checksum and CR LF are good, removed whole when only the
//     checksum is bad, and removed up to its trailer when the trailer is bad
//     (the two trailer bytes are scanned again).
//   "$" + talker + "GGA"/"GSA"/"GST": a sentence up to "*", two hexadecimal
//     checksum digits (either case) and CR LF. The "*" must come before the
//     end of the line; a line without it is dropped through its line end. A
//     sentence is waited for while fewer than 200 bytes (199 once its "*" has
//     come) are pending; at that limit everything pending is discarded.
//     Checksum and trailer are judged as for frames.
//   Any other "$": dropped; its bytes are then skipped as noise.
// A unit cut by a block boundary, even right after its "$", stays pending and
// the buffer then begins with that "$". Consumed bytes leave the buffer once
// per call, and an unfinished sentence's "*" search goes on where it stopped,
// so the cost is linear in the bytes fed.
#include "protocol/scanner.h"

#include <algorithm>
#include <cstring>

#include "protocol/checksum.h"
#include "protocol/decoder.h"
#include "protocol/frame.h"

namespace rtk {
namespace {

constexpr std::size_t kPendingLimit = 200;           // a pending unit of another code, or a sentence
constexpr std::size_t kPendingLimitAfterStar = 199;  // a sentence whose "*" has come
constexpr std::size_t kSentenceHead = 6;             // "$", talker, three letters
constexpr std::size_t kRetainedCapacity = 256 * 1024;

// Sentence kind from the address field "$ttXXX": 2 GGA, 3 GSA, 4 GST, 0 for
// any other, -1 while its letters have not all arrived and could still be
// one of the three.
int sentenceKind(const uint8_t* s, std::size_t available) {
    if (available >= kSentenceHead) {
        if (s[3] != 'G') return 0;
        if (s[4] == 'G') return s[5] == 'A' ? 2 : 0;
        if (s[4] == 'S') return s[5] == 'A' ? 3 : s[5] == 'T' ? 4 : 0;
        return 0;
    }
    static constexpr char kNames[3][4] = {"GGA", "GSA", "GST"};
    int match = 0;
    for (int kind = 0; kind < 3; ++kind) {
        bool same = true;
        for (std::size_t i = 3; i < kSentenceHead && i < available; ++i)
            if (s[i] != static_cast<uint8_t>(kNames[kind][i - 3])) same = false;
        if (same) match = kind + 2;
    }
    return match == 0 ? 0 : -1;
}

// True when one of the eight bytes of w equals c.
constexpr bool hasByte(uint64_t w, uint8_t c) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    const uint64_t v = w ^ (kOnes * c);
    return ((v - kOnes) & ~v & (kOnes << 7)) != 0;
}

uint8_t fold(uint64_t wide) {
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    return static_cast<uint8_t>(wide);
}

int hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The two checksum characters as a hexadecimal number; reading stops at the
// first character that is not a hexadecimal digit ("G5" gives 0, "5G" 5).
unsigned readHexChecksum(const uint8_t* s) {
    unsigned v = 0;
    for (int i = 0; i < 2; ++i) {
        const int d = hexDigit(s[i]);
        if (d < 0) break;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

}  // namespace

void StreamScanner::scan(ScanSink& sink, const uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) return;
    if (scanning_) {
        // Fed from inside a handler: scanned after the current block, in order.
        deferred_.insert(deferred_.end(), bytes, bytes + length);
        return;
    }
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{scanning_};
    scanning_ = true;
    try {
        scanBlock(sink, bytes, length);
        while (!deferred_.empty()) {
            std::vector<uint8_t> block;
            block.swap(deferred_);
            scanBlock(sink, block.data(), block.size());
        }
    } catch (...) {
        deferred_.clear();
        throw;
    }
}

void StreamScanner::scanBlock(ScanSink& sink, const uint8_t* bytes, std::size_t length) {
    // With nothing pending the block is scanned where it is and only its
    // unfinished tail is kept; otherwise it joins the pending bytes.
    const bool inPlace = buffer_.empty();
    if (!inPlace) {
        const std::size_t needed = buffer_.size() + length;
        if (needed > buffer_.capacity()) buffer_.reserve(std::max(needed, 2 * buffer_.capacity()));
        buffer_.insert(buffer_.end(), bytes, bytes + length);
    }
    const uint8_t* data = inPlace ? bytes : buffer_.data();
    const std::size_t n = inPlace ? length : buffer_.size();
    std::size_t consumed = 0;
    try {
        consumed = scanUnits(sink, data, n, inPlace ? 0 : resume_);
    } catch (...) {
        // A handler threw: what was handed on is consumed, the rest is dropped.
        buffer_.clear();
        resume_ = 0;
        throw;
    }
    if (inPlace) {
        buffer_.assign(data + consumed, data + n);
    } else if (consumed > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    if (buffer_.capacity() > kRetainedCapacity && buffer_.size() < buffer_.capacity() / 4) {
        std::vector<uint8_t>(buffer_).swap(buffer_);  // do not keep a burst's allocation
    }
}

std::size_t StreamScanner::scanUnits(ScanSink& sink, const uint8_t* d, std::size_t n, std::size_t resume) {
    resume_ = 0;
    std::size_t p = 0;
    while (p < n) {
        if (d[p] != '$') {
            const void* next = std::memchr(d + p, '$', n - p);
            const std::size_t q = next ? static_cast<std::size_t>(static_cast<const uint8_t*>(next) - d) : n;
            stats_.droppedBytes += q - p;
            p = q;
            continue;
        }
        const std::size_t available = n - p;
        if (available < 2) break;  // a lone "$": decided by the next byte

        if (d[p + 1] == '$') {
            // ---- Frame ----
            if (available < 6) break;
            const std::size_t size = (d[p + 4] | (d[p + 5] << 8)) + kFrameOverhead;
            const bool known = isReplyCode(d[p + 2], d[p + 3]);
            if (known && size > kFrameWorkingCopy) {
                // Cannot be decoded: its header is noise.
                ++stats_.droppedBytes;
                ++p;
                continue;
            }
            if (available < size) {
                if (!known && available >= kPendingLimit) {
                    stats_.droppedBytes += available;
                    p = n;
                }
                break;
            }
            const std::size_t sumAt = p + size - 3;
            const bool sumGood = d[sumAt] == xorChecksum(d + p + 2, d + sumAt);
            const bool trailerGood = d[sumAt + 1] == '\r' && d[sumAt + 2] == '\n';
            const std::size_t at = p;
            if (sumGood && trailerGood) {
                p += size;
                if (size <= kFrameWorkingCopy) {
                    ++stats_.frames;
                    sink.onFrame(d + at, size);
                } else {
                    stats_.droppedBytes += size;  // another code, too large for the working copy
                }
            } else if (trailerGood) {
                ++stats_.badChecksums;
                stats_.droppedBytes += size;
                p += size;
            } else {
                ++stats_.badTrailers;
                stats_.droppedBytes += size - 2;
                p += size - 2;
            }
            continue;
        }

        // ---- Sentence ----
        const int kind = sentenceKind(d + p, available);
        if (kind < 0) break;  // its address field has not all arrived
        if (kind == 0) {
            ++stats_.droppedBytes;
            ++p;
            continue;
        }
        // Find "*", stopping at the end of the line, and XOR what lies between
        // "$" and "*" on the way. An unfinished sentence at the start of the
        // pending bytes goes on where the last call stopped.
        std::size_t s = p + kSentenceHead;
        uint8_t sum;
        if (p == 0 && resume > s) {
            s = resume;
            sum = resumeSum_;
        } else {
            sum = xorChecksum(d + p + 1, d + s);
        }
        uint64_t wide = 0;  // eight bytes at a time while none can end the search
        for (; n - s >= 8; s += 8) {
            uint64_t w;
            std::memcpy(&w, d + s, 8);
            if (hasByte(w, '*') || hasByte(w, '\r') || hasByte(w, '\n')) break;
            wide ^= w;
        }
        sum = static_cast<uint8_t>(sum ^ fold(wide));
        for (; s < n; ++s) {
            const uint8_t c = d[s];
            if (c == '*' || c == '\r' || c == '\n') break;
            sum = static_cast<uint8_t>(sum ^ c);
        }
        if (s == n) {
            if (available >= kPendingLimit) {
                stats_.droppedBytes += available;
                p = n;
            } else {
                resume_ = n - p;
                resumeSum_ = sum;
            }
            break;
        }
        if (d[s] != '*') {
            // The line ended without "*": drop it through its line end.
            ++stats_.badTrailers;
            stats_.droppedBytes += s + 1 - p;
            p = s + 1;
            continue;
        }
        if (s + 4 >= n) {
            if (available >= kPendingLimitAfterStar) {
                stats_.droppedBytes += available;
                p = n;
            } else {
                resume_ = s - p;
                resumeSum_ = sum;
            }
            break;
        }
        const bool sumGood = readHexChecksum(d + s + 1) == sum;
        const bool trailerGood = d[s + 3] == '\r' && d[s + 4] == '\n';
        const std::size_t at = p;
        if (sumGood && trailerGood) {
            p = s + 5;
            ++stats_.sentences;
            sink.onSentence(static_cast<SentenceKind>(kind), reinterpret_cast<const char*>(d + at), p - at);
        } else if (trailerGood) {
            ++stats_.badChecksums;
            stats_.droppedBytes += s + 5 - p;
            p = s + 5;
        } else {
            ++stats_.badTrailers;
            stats_.droppedBytes += s + 3 - p;
            p = s + 3;
        }
    }
    if (p >= n) resume_ = 0;
    return p;
}

}  // namespace rtk
