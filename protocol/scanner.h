// The receive stream scanner: bytes in, units out. The receiver's byte stream
// mixes binary DeviceFrames with NMEA text and arrives in blocks cut anywhere;
// the scanner keeps what is not yet decided, cuts out complete frames and
// verified GGA, GSA and GST sentences and hands each to a ScanSink. It knows
// nothing of what the units mean (the DeviceCodec is its usual sink).
//
// What a unit is (the full rules are in scanner.cpp): at each "$",
//   "$$": a frame of N + 9 bytes (N from bytes 4..5), waited for whole when
//     its code is a reply the decoder knows (up to the decoder's working copy)
//     or, for any other code, when it is at most 200 bytes long;
//   "$" + talker + "GGA"/"GSA"/"GST": a sentence up to "*", two hexadecimal
//     checksum digits and CR LF, at most 199 bytes from "$" through LF;
//   anything else is noise.
// A candidate whose checks fail (length, checksum, CR LF, or a limit it
// cannot meet) costs only its first byte: scanning goes on from the next
// byte, so every valid unit behind it is still found, in stream order. What
// is found does not depend on where the stream was cut into blocks, and the
// cost stays linear in the bytes fed however candidates overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/checksum.h"
#include "protocol/nmea.h"

namespace rtk {

// Where the scanner hands its units, in stream order, on the scanning thread.
class ScanSink {
  public:
    // A frame whose checksum and CR LF are good: N + 9 bytes from its first
    // "$". The bytes are valid during the call only.
    virtual void onFrame(const uint8_t* frame, std::size_t size) = 0;
    // A sentence whose checksum and CR LF are good, from its "$" through LF.
    virtual void onSentence(SentenceKind kind, const char* sentence, std::size_t length) = 0;
    // Whether sentences of this kind are wanted now. One that is not is not
    // verified either: like any other sentence, it is passed over as noise.
    virtual bool wants(SentenceKind) { return true; }

  protected:
    ~ScanSink() = default;
};

// Diagnostic counters (never reset by the scanner itself).
struct ScanStats {
    uint64_t frames = 0;        // checksum-verified frames handed on
    uint64_t sentences = 0;     // verified GGA/GSA/GST sentences handed on
    uint64_t badChecksums = 0;  // candidates given up for their checksum
    uint64_t badTrailers = 0;   // candidates given up for their trailer (no CR LF, no "*" in the line)
    uint64_t abandoned = 0;     // candidates given up for their length or at a limit
    uint64_t droppedBytes = 0;  // bytes that were no part of a unit handed on
};

class StreamScanner {
  public:
    // Appends a block and hands on every unit it completes. A call made from
    // inside the sink (a handler that feeds again) is scanned after the
    // current block, in order. When the sink throws, what was handed on is
    // consumed, the rest of the block and anything pending is dropped, and the
    // exception propagates.
    void scan(ScanSink& sink, const uint8_t* bytes, std::size_t length) {
        // Byte by byte, most bytes are noise or extend the unit that waits.
        if (length == 1 && bytes != nullptr && !scanning_ && takeByte(*bytes)) return;
        scanBlocks(sink, bytes, length);
    }

    // The stream has ended (its connection closed): nothing pending can
    // complete any more. Each unfinished candidate is given up as if its
    // checks had failed, so every complete unit behind it is still handed on;
    // then nothing is pending. Called from inside the sink, it takes effect
    // when the current scan ends.
    void finish(ScanSink& sink);

    // Forgets everything pending; the next byte begins a new stream. Called
    // from inside the sink, the rest of the current block and every deferred
    // block are dropped when the sink returns.
    void reset();

    // Bytes held for the next block (the start of an unfinished unit and what
    // follows it).
    std::size_t pending() const { return buffer_.size() - head_; }
    const ScanStats& stats() const { return stats_; }

  private:
    enum class Verdict { Wait, Frame, Sentence, NotAUnit, BadChecksum, BadTrailer, Abandon };
    struct Judgement {
        Verdict verdict;
        std::size_t size = 0;  // Frame, Sentence: the unit's length
        SentenceKind kind = SentenceKind::Gga;
    };

    void scanBlocks(ScanSink& sink, const uint8_t* bytes, std::size_t length);
    void scanBlock(ScanSink& sink, const uint8_t* bytes, std::size_t length);
    // One byte that decides nothing: noise with nothing pending, or a byte
    // that extends the waiting unit without completing it. False for any
    // other byte (the general path takes it).
    bool takeByte(uint8_t b) {
        if (head_ == buffer_.size()) {
            if (b == '$') return false;
            ++stats_.droppedBytes;
            ++offset_;
            return true;
        }
        if (buffer_.size() - head_ + 1 >= extendLimit_) return false;
        switch (extension_) {
            case Extension::Head:
                if (b == '$') return false;
                break;
            case Extension::Sentence:
                if (b == '*' || b == '\r' || b == '\n') return false;
                resume_.sum = static_cast<uint8_t>(resume_.sum ^ b);
                ++search_.to;
                break;
            case Extension::None:
                return false;
            default:
                break;
        }
        buffer_.push_back(b);
        return true;
    }
    void noteExtension();
    void scanFresh(ScanSink& sink, const uint8_t* bytes, std::size_t length);
    void scanPending(ScanSink& sink, bool final);
    bool extendPending(const uint8_t* bytes, std::size_t length);
    std::size_t bytesToJudge(const uint8_t* bytes, std::size_t length) const;
    void append(const uint8_t* bytes, std::size_t length);
    void dropAll();
    void finishNow(ScanSink& sink);

    // Scans data[0, n), the stream from offset `base`, and returns how many
    // leading bytes are decided (the rest begins with a waiting candidate).
    // `final`: the stream ends after data[n - 1]; nothing waits.
    std::size_t scanUnits(ScanSink& sink, const uint8_t* data, std::size_t n, uint64_t base, bool final);
    Judgement judgeFrame(const uint8_t* data, std::size_t p, std::size_t n, uint64_t base);
    // A sentence of a kind the sink wants, its address field complete.
    Judgement judgeSentence(const uint8_t* data, std::size_t p, std::size_t n, uint64_t base,
                            SentenceKind kind);
    uint8_t rangeXor(const uint8_t* data, uint64_t base, uint64_t from, uint64_t to);
    // Whether the sink wants sentences of this kind, asked once per kind
    // until the next unit is handed on (its handler may change the answer).
    bool wanted(ScanSink& sink, SentenceKind kind);
    int takenKind(ScanSink& sink, const uint8_t* head);

    // Pending bytes are buffer_[head_, end); buffer_[head_] is at stream
    // offset offset_ (the offset of the next byte fed when nothing pends).
    std::vector<uint8_t> buffer_;
    std::size_t head_ = 0;
    uint64_t offset_ = 0;

    // Candidates that start before horizon_ lie in bytes that a given-up
    // candidate has already XORed or searched: their checksums come from
    // xor_ instead of being XORed again.
    uint64_t horizon_ = 0;
    RangeXor xor_;

    // The last search for a sentence's end: no "*", CR or LF in the stream
    // bytes [from, to); with `found`, one at `to`. A candidate whose search
    // starts inside that range goes on from `to`.
    struct Search {
        uint64_t from = 0;
        uint64_t to = 0;
        bool found = false;
    } search_;
    // The sentence waiting at stream offset `at` (judged directly): the XOR
    // of its bytes from after "$" up to search_.to.
    struct Resume {
        uint64_t at = UINT64_MAX;
        uint8_t sum = 0;
    } resume_;

    // While the waiting unit holds fewer than extendLimit_ - 1 bytes, a byte
    // extends it without deciding anything: a head not yet six bytes long
    // (unless the byte is a "$"), a frame short of its size, a sentence before
    // its end (the byte goes into resume_ and search_), or a sentence after its
    // "*" short of its trailer.
    enum class Extension { None, Head, Frame, Sentence, Trailer };
    Extension extension_ = Extension::None;
    std::size_t extendLimit_ = 0;

    // Bits by SentenceKind: asked_ the kinds asked since the last unit handed
    // on (and the start of the scan), wanted_ the answers.
    unsigned asked_ = 0;
    unsigned wanted_ = 0;

    std::vector<uint8_t> deferred_;  // blocks fed from inside the sink, scanned after the current one
    bool scanning_ = false;
    bool stopRequested_ = false;    // reset() from inside the sink
    bool finishRequested_ = false;  // finish() from inside the sink
    ScanStats stats_;
};

}  // namespace rtk
