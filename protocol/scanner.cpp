// Receive stream scanner: cuts checksum-verified DeviceFrames and GGA, GSA
// and GST sentences out of the receiver's byte stream, which arrives in blocks
// cut anywhere, and hands each to the sink.
//
// Rules, at each "$" in stream order (anything before a "$" is noise):
//   "$$" + code + N: a frame of N + 9 bytes. It is waited for while it is
//     incomplete, provided it could be accepted at all: a reply code the
//     decoder knows allows up to kFrameWorkingCopy bytes, any other code up to
//     kOtherCodeLimit. Complete, it is accepted when its CR LF and its
//     checksum are good.
//   "$" + talker + "GGA"/"GSA"/"GST" (the talker is not examined): a
//     sentence, accepted when "*" comes before any CR or LF within its first
//     kStarWindow bytes, and the two hexadecimal digits after "*" (either
//     case; reading stops at a non-digit, so "5G" reads as 5) equal the XOR of
//     the bytes between "$" and "*", followed by CR LF. At most
//     kSentenceLimit bytes from "$" through LF.
//   "$" + anything else, or a sentence kind the sink does not want: not a
//     unit.
// Whatever is not accepted costs one byte, its "$": scanning goes on from the
// next byte. So a stray "$" or a bogus header never hides a valid unit
// behind it, and, because every decision rests on the bytes of the candidate
// alone, the units found do not depend on how the stream was cut into blocks.
// A candidate waits at most until its limit's worth of bytes has come; units
// behind it are handed on, in order, once it is decided.
//
// Cost. Each byte is examined a bounded number of times: a complete unit is
// checked once and consumed; the bytes behind a given-up candidate are looked
// at again, but their checksums then come from a prefix-XOR table (RangeXor)
// and sentence ends from the last search, instead of being XORed and searched
// again. A waiting unit is extended by each block without rescanning it;
// pending bytes are compacted once enough have been consumed, not per call.
#include "protocol/scanner.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "byte_marks.h"
#include "protocol/byte_order.h"
#include "protocol/byte_search.h"
#include "protocol/decoder.h"
#include "protocol/frame.h"

namespace rtk {
namespace {

constexpr std::size_t kOtherCodeLimit = 200;             // longest frame of a code no reply has
constexpr std::size_t kSentenceLimit = 199;              // longest sentence, "$" through LF
constexpr std::size_t kStarWindow = kSentenceLimit - 4;  // "*" must stand before this offset
constexpr std::size_t kSentenceHead = 6;                 // "$", talker, three letters
constexpr std::size_t kCompactAt = 4096;                 // consumed bytes kept before compaction
constexpr std::size_t kRetainedCapacity = 256 * 1024;    // a burst's allocation is not kept

constexpr uint64_t kOnes = kEveryByte;
constexpr uint64_t kHighs = kHighBits;

constexpr uint64_t terminators(uint64_t w) {
    return bytesEqual(w, '*') | bytesEqual(w, '\r') | bytesEqual(w, '\n');
}

constexpr bool isTerminator(uint8_t c) {
    return c == '*' || c == '\r' || c == '\n';
}

uint8_t fold(uint64_t wide) {
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    return static_cast<uint8_t>(wide);
}

// The first "*", CR or LF in d[from, end), or end. With `sum`, the bytes
// before it are XORed into *sum on the way.
std::size_t findTerminator(const uint8_t* d, std::size_t from, std::size_t end, uint8_t* sum) {
    std::size_t s = from;
    uint64_t wide = 0;
    for (; end - s >= 8; s += 8) {
        const uint64_t w = loadLe64(d + s);
        // "*", CR and LF are below "+": most words of NMEA text have no such
        // byte and need no closer look.
        if (((w - kOnes * '+') & ~w & kHighs) == 0) {
            wide ^= w;
            continue;
        }
        if (const uint64_t hits = terminators(w)) {
            const unsigned before = firstMarked(hits);
            wide ^= w & ((uint64_t{1} << (8 * before)) - 1);
            if (sum) *sum = static_cast<uint8_t>(*sum ^ fold(wide));
            return s + before;
        }
        wide ^= w;
    }
    uint8_t x = fold(wide);
    for (; s < end && !isTerminator(d[s]); ++s) x = static_cast<uint8_t>(x ^ d[s]);
    if (sum) *sum = static_cast<uint8_t>(*sum ^ x);
    return s;
}

bool hasTerminator(const uint8_t* d, std::size_t n) {
    return findTerminator(d, 0, n, nullptr) < n;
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

// Sentence kind from the address field "$ttXXX": GGA, GSA or GST; 0 for any
// other; -1 while its letters have not all arrived and could still be one of
// the three.
int sentenceKind(const uint8_t* s, std::size_t available) {
    if (available >= kSentenceHead) {
        if (s[3] != 'G') return 0;
        if (s[4] == 'G') return s[5] == 'A' ? static_cast<int>(SentenceKind::Gga) : 0;
        if (s[4] == 'S')
            return s[5] == 'A'   ? static_cast<int>(SentenceKind::Gsa)
                   : s[5] == 'T' ? static_cast<int>(SentenceKind::Gst)
                                 : 0;
        return 0;
    }
    static constexpr char kNames[3][4] = {"GGA", "GSA", "GST"};
    for (const char* name : kNames) {
        bool same = true;
        for (std::size_t i = 3; i < available; ++i)
            if (s[i] != static_cast<uint8_t>(name[i - 3])) same = false;
        if (same) return -1;
    }
    return 0;
}

// The first "$" in d[from, n), or n.
inline std::size_t nextDollar(const uint8_t* d, std::size_t from, std::size_t n) {
    if (from >= n) return n;
    const void* next = std::memchr(d + from, '$', n - from);
    return next ? static_cast<std::size_t>(static_cast<const uint8_t*>(next) - d) : n;
}

// The "$" of a run of sentences passed over, found 64 bytes at a time: the
// marks of the last 64 bytes looked at serve the searches that follow
// (about one "$" in 70 bytes of NMEA). The last bytes of d, fewer than 64,
// go to nextDollar.
class DollarSearch {
  public:
    DollarSearch(const uint8_t* d, std::size_t n) : d_(d), n_(n) {}

    // The first "$" in d[from, n), or n.
    std::size_t next(std::size_t from) {
        for (;;) {
            if (from >= n_) return n_;
            if (from - start_ >= kSpan) {  // (also when from < start_)
                if (n_ - from < kSpan) return nextDollar(d_, from, n_);
                start_ = from;
                marks_ = bytesEqual64(d_ + from, '$');
            }
            const uint64_t ahead = marks_ & (~uint64_t{0} << (from - start_));
            if (ahead != 0) return start_ + static_cast<std::size_t>(std::countr_zero(ahead));
            from = start_ + kSpan;
        }
    }

  private:
    static constexpr std::size_t kSpan = 64;
    const uint8_t* d_;
    std::size_t n_;
    std::size_t start_ = static_cast<std::size_t>(-1) - kSpan;  // nothing looked at yet
    uint64_t marks_ = 0;
};

std::size_t frameSize(const uint8_t* header) {
    return loadLe16(header + kFrameLengthAt) + kFrameOverhead;
}

// The longest frame waited for with this code, and so the longest accepted.
std::size_t frameLimit(const uint8_t* header) {
    return isReplyCode(header[kFrameCodeAt], header[kFrameCodeAt + 1]) ? kFrameWorkingCopy : kOtherCodeLimit;
}

}  // namespace

// ---- Blocks ---------------------------------------------------------------------

void StreamScanner::scanBlocks(ScanSink& sink, const uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) return;
    if (scanning_) {
        // Fed from inside the sink: scanned after the current block, in order.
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
        while (!deferred_.empty() && !stopRequested_) {
            std::vector<uint8_t> block;
            block.swap(deferred_);
            scanBlock(sink, block.data(), block.size());
        }
        if (finishRequested_ && !stopRequested_) finishNow(sink);
    } catch (...) {
        // The sink threw: what was handed on is consumed, the rest is dropped.
        dropAll();
        throw;
    }
    if (stopRequested_) dropAll();
    noteExtension();
}

// How the waiting unit can take single bytes on the fast path (takeByte).
void StreamScanner::noteExtension() {
    extension_ = Extension::None;
    extendLimit_ = 0;
    const std::size_t have = pending();
    if (have == 0) return;
    const uint8_t* h = buffer_.data() + head_;
    if (have < kSentenceHead) {
        extension_ = Extension::Head;
        extendLimit_ = kSentenceHead;
    } else if (h[1] == '$') {
        extension_ = Extension::Frame;
        extendLimit_ = frameSize(h);
    } else if (resume_.at == offset_ && !search_.found && search_.to == offset_ + have) {
        extension_ = Extension::Sentence;
        extendLimit_ = kStarWindow;
    } else if (resume_.at == offset_ && search_.found && search_.to >= offset_ &&
               search_.to < offset_ + have && h[search_.to - offset_] == '*') {
        extension_ = Extension::Trailer;
        extendLimit_ = static_cast<std::size_t>(search_.to - offset_) + 5;
    }
}

void StreamScanner::finish(ScanSink& sink) {
    if (scanning_) {
        finishRequested_ = true;
        return;
    }
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{scanning_};
    scanning_ = true;
    try {
        finishNow(sink);
        while (!deferred_.empty() && !stopRequested_) {
            std::vector<uint8_t> block;
            block.swap(deferred_);
            scanBlock(sink, block.data(), block.size());
            finishNow(sink);
        }
    } catch (...) {
        dropAll();
        throw;
    }
    if (stopRequested_) dropAll();
    noteExtension();
}

void StreamScanner::finishNow(ScanSink& sink) {
    finishRequested_ = false;
    if (pending() > 0) scanPending(sink, true);
}

void StreamScanner::reset() {
    if (scanning_) {
        stopRequested_ = true;
        return;
    }
    dropAll();
    noteExtension();
}

void StreamScanner::dropAll() {
    stats_.droppedBytes += pending();
    offset_ += pending();
    buffer_.clear();
    head_ = 0;
    deferred_.clear();
    stopRequested_ = false;
    finishRequested_ = false;
    // Offsets only grow, so what search_, resume_, horizon_ and xor_ recall
    // lies before every later candidate and is never used again.
}

void StreamScanner::scanBlock(ScanSink& sink, const uint8_t* bytes, std::size_t length) {
    if (pending() == 0) {
        scanFresh(sink, bytes, length);
        return;
    }
    if (extendPending(bytes, length)) return;
    // Give the waiting unit only the bytes it needs to be decided; once
    // nothing waits, the rest of the block is scanned where it is.
    while (length > 0 && pending() > 0 && !stopRequested_) {
        const std::size_t k = bytesToJudge(bytes, length);
        append(bytes, k);
        bytes += k;
        length -= k;
        scanPending(sink, false);
    }
    if (length > 0 && !stopRequested_) scanFresh(sink, bytes, length);
}

void StreamScanner::scanFresh(ScanSink& sink, const uint8_t* bytes, std::size_t length) {
    const std::size_t consumed = scanUnits(sink, bytes, length, offset_, false);
    if (stopRequested_) return;
    offset_ += consumed;
    if (consumed < length) {
        buffer_.assign(bytes + consumed, bytes + length);
        head_ = 0;
    }
}

void StreamScanner::scanPending(ScanSink& sink, bool final) {
    const std::size_t consumed = scanUnits(sink, buffer_.data() + head_, pending(), offset_, final);
    if (stopRequested_) return;
    head_ += consumed;
    offset_ += consumed;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
        if (buffer_.capacity() > kRetainedCapacity) std::vector<uint8_t>().swap(buffer_);
    } else if (head_ >= kCompactAt && 2 * head_ >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void StreamScanner::append(const uint8_t* bytes, std::size_t length) {
    buffer_.insert(buffer_.end(), bytes, bytes + length);
}

// The waiting unit takes the whole block when the block can neither complete
// it nor bring it to a limit: a frame still short of its size, or a sentence
// with no "*", CR or LF in the block and still inside its window. True when
// the block was taken.
bool StreamScanner::extendPending(const uint8_t* bytes, std::size_t length) {
    const uint8_t* h = buffer_.data() + head_;
    const std::size_t have = pending();
    if (have < kSentenceHead) return false;
    if (h[1] == '$') {
        // Only a frame that can be accepted waits (see judgeFrame).
        if (have + length >= frameSize(h)) return false;
        append(bytes, length);
        return true;
    }
    if (resume_.at != offset_ || search_.found || search_.to != offset_ + have) return false;
    if (have + length >= kStarWindow || hasTerminator(bytes, length)) return false;
    resume_.sum = static_cast<uint8_t>(resume_.sum ^ xorChecksum(bytes, bytes + length));
    search_.to += length;
    append(bytes, length);
    return true;
}

// How many bytes of the block the waiting unit needs before it can be
// decided (at least one).
std::size_t StreamScanner::bytesToJudge(const uint8_t* bytes, std::size_t length) const {
    const uint8_t* h = buffer_.data() + head_;
    const std::size_t have = pending();
    std::size_t need = length;
    if (have < kSentenceHead) {
        need = kSentenceHead - have;
    } else if (h[1] == '$') {
        const std::size_t size = frameSize(h);
        if (size > have) need = size - have;
    } else if (search_.found && search_.to >= offset_ && search_.to - offset_ < have) {
        need = search_.to - offset_ + 5 - have;  // "*", two digits, CR LF
    } else if (have < kStarWindow) {
        const std::size_t window = std::min(length, kStarWindow - have);
        const std::size_t t = findTerminator(bytes, 0, window, nullptr);
        if (t < window)
            need = bytes[t] == '*' ? t + 5 : t + 1;
        else
            need = window;
    }
    return std::clamp<std::size_t>(need, 1, length);
}

// ---- Units --------------------------------------------------------------------------

std::size_t StreamScanner::scanUnits(ScanSink& sink, const uint8_t* d, std::size_t n, uint64_t base,
                                     bool final) {
    std::size_t p = 0;
    asked_ = 0;
    while (p < n) {
        if (d[p] != '$') {
            const std::size_t q = nextDollar(d, p, n);
            stats_.droppedBytes += q - p;
            p = q;
            continue;
        }
        // A sentence of a kind never taken or not wanted now (RMC, GSV, ...:
        // most "$" of a stream) is noise from its "$" to the next "$". Its
        // second byte is no "$", so the search starts at its third.
        Judgement j{Verdict::Wait};
        if (n - p >= kSentenceHead && d[p + 1] != '$') {
            int kind = takenKind(sink, d + p);
            if (kind == 0) {
                std::size_t dropped = 0;
                DollarSearch dollars(d, n);
                do {
                    const std::size_t q = dollars.next(p + 2);
                    dropped += q - p;
                    p = q;
                } while (n - p >= kSentenceHead && d[p + 1] != '$' && (kind = takenKind(sink, d + p)) == 0);
                stats_.droppedBytes += dropped;
                if (kind == 0) continue;  // at the end, or at a "$" the general path takes
            }
            j = judgeSentence(d, p, n, base, static_cast<SentenceKind>(kind));
        } else if (n - p >= 2) {
            if (d[p + 1] == '$') {
                j = judgeFrame(d, p, n, base);
            } else if (sentenceKind(d + p, n - p) == 0) {
                j.verdict = Verdict::NotAUnit;  // a short head that can no more become a sentence
            }
        }
        if (j.verdict == Verdict::Wait) {
            if (!final) return p;
            j.verdict = Verdict::Abandon;  // the stream ended: it can never complete
        }
        switch (j.verdict) {
            case Verdict::Frame:
                ++stats_.frames;
                sink.onFrame(d + p, j.size);
                asked_ = 0;  // the handler may have changed what the sink wants
                if (stopRequested_) return n;
                p += j.size;
                continue;
            case Verdict::Sentence:
                ++stats_.sentences;
                resume_.at = UINT64_MAX;
                sink.onSentence(j.kind, reinterpret_cast<const char*>(d + p), j.size);
                asked_ = 0;
                if (stopRequested_) return n;
                p += j.size;
                continue;
            case Verdict::BadChecksum:
                ++stats_.badChecksums;
                break;
            case Verdict::BadTrailer:
                ++stats_.badTrailers;
                break;
            case Verdict::Abandon:
                ++stats_.abandoned;
                break;
            default:
                break;
        }
        // Not a unit: its "$" goes, the bytes behind it are scanned again,
        // from the next "$" (the next byte only in a "$$").
        std::size_t q = p + 1;
        if (q < n && d[q] != '$') q = nextDollar(d, q, n);
        stats_.droppedBytes += q - p;
        p = q;
    }
    return p;
}

StreamScanner::Judgement StreamScanner::judgeFrame(const uint8_t* d, std::size_t p, std::size_t n,
                                                   uint64_t base) {
    const std::size_t available = n - p;
    if (available < kFramePayloadAt) return {Verdict::Wait};
    const std::size_t size = frameSize(d + p);
    if (size > frameLimit(d + p)) return {Verdict::Abandon};
    if (available < size) return {Verdict::Wait};
    const std::size_t sumAt = p + size - 3;
    if (d[sumAt + 1] != '\r' || d[sumAt + 2] != '\n') return {Verdict::BadTrailer};
    const uint64_t at = base + p;
    if (rangeXor(d, base, at + kFrameCodeAt, base + sumAt) != d[sumAt]) {
        horizon_ = std::max(horizon_, at + size);
        return {Verdict::BadChecksum};
    }
    return {Verdict::Frame, size};
}

StreamScanner::Judgement StreamScanner::judgeSentence(const uint8_t* d, std::size_t p, std::size_t n,
                                                      uint64_t base, SentenceKind kind) {
    // Find "*", CR or LF from the end of the address field, within the
    // window; a search that an earlier candidate began goes on from where it
    // stopped.
    const uint64_t at = base + p;
    const uint64_t first = at + kSentenceHead;
    const uint64_t end = base + n;
    const uint64_t stop = std::min(end, at + kStarWindow);
    const bool direct = at >= horizon_;  // else the checksum comes from xor_
    uint8_t sum = 0;
    uint64_t from = first;
    if (search_.from <= first && first <= search_.to) {
        from = search_.to;
        if (direct) sum = resume_.at == at ? resume_.sum : xorChecksum(d + p + 1, d + (from - base));
    } else {
        search_ = {first, first, false};
        if (direct) {
            // The talker is not examined: the XOR starts after "$", the
            // search after the address field.
            sum = static_cast<uint8_t>(d[p + 1] ^ d[p + 2] ^ d[p + 3] ^ d[p + 4] ^ d[p + 5]);
        }
    }
    if (!search_.found && from < stop) {
        const std::size_t s = findTerminator(d, static_cast<std::size_t>(from - base),
                                             static_cast<std::size_t>(stop - base), direct ? &sum : nullptr);
        search_.to = base + s;
        search_.found = search_.to < stop;
    }
    if (!search_.found || search_.to >= at + kStarWindow) {
        if (stop == at + kStarWindow) {
            horizon_ = std::max(horizon_, stop);
            return {Verdict::Abandon};  // no "*" early enough
        }
        if (direct) resume_ = {at, sum};
        return {Verdict::Wait};
    }
    const std::size_t s = static_cast<std::size_t>(search_.to - base);
    if (d[s] != '*') {
        horizon_ = std::max(horizon_, search_.to + 1);
        return {Verdict::BadTrailer};  // the line ended before "*"
    }
    if (s + 5 > n) {
        if (direct) resume_ = {at, sum};
        return {Verdict::Wait};
    }
    Verdict verdict = Verdict::Sentence;
    if (d[s + 3] != '\r' || d[s + 4] != '\n') {
        verdict = Verdict::BadTrailer;
    } else {
        if (!direct) sum = rangeXor(d, base, at + 1, search_.to);
        if (readHexChecksum(d + s + 1) != sum) verdict = Verdict::BadChecksum;
    }
    if (verdict != Verdict::Sentence) {
        horizon_ = std::max(horizon_, search_.to + 1);
        return {verdict};
    }
    return {Verdict::Sentence, s + 5 - p, kind};
}

bool StreamScanner::wanted(ScanSink& sink, SentenceKind kind) {
    const unsigned bit = 1u << (static_cast<unsigned>(kind) & 31u);
    if ((asked_ & bit) == 0) {
        asked_ |= bit;
        wanted_ = sink.wants(kind) ? wanted_ | bit : wanted_ & ~bit;
    }
    return (wanted_ & bit) != 0;
}

// The kind the complete address field at s ("$ttXXX") names when the sink
// takes it now, else 0.
int StreamScanner::takenKind(ScanSink& sink, const uint8_t* s) {
    const int kind = sentenceKind(s, kSentenceHead);
    return kind != 0 && wanted(sink, static_cast<SentenceKind>(kind)) ? kind : 0;
}

// XOR of the stream bytes [from, to) of data (which starts at `base`):
// directly for a range beyond everything already judged, else from the
// table.
uint8_t StreamScanner::rangeXor(const uint8_t* d, uint64_t base, uint64_t from, uint64_t to) {
    if (from >= horizon_) return xorChecksum(d + (from - base), d + (to - base));
    return xor_.of(d, base, from, to);
}

}  // namespace rtk
