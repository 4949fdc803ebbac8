// The receive stream scanner: bytes in, units out. The receiver's byte stream
// mixes binary DeviceFrames with NMEA text and arrives in blocks cut anywhere;
// the scanner keeps what is not yet decided, cuts out complete frames and
// verified GGA, GSA and GST sentences and hands each to a ScanSink. It knows
// nothing of what the units mean (the DeviceCodec is its usual sink).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

  protected:
    ~ScanSink() = default;
};

// Diagnostic counters (never reset by the scanner itself).
struct ScanStats {
    uint64_t frames = 0;        // checksum-verified frames handed on
    uint64_t sentences = 0;     // verified GGA/GSA/GST sentences handed on
    uint64_t badChecksums = 0;  // frames and sentences dropped for their checksum
    uint64_t badTrailers = 0;   // frames and sentences dropped for their trailer
    uint64_t droppedBytes = 0;  // bytes skipped as noise or discarded at a limit
};

class StreamScanner {
  public:
    // Appends a block and hands on every unit it completes. A call made from
    // inside the sink (a handler that feeds again) is scanned after the
    // current block, in order. When the sink throws, what was handed on is
    // consumed, the rest of the block and anything pending is dropped, and the
    // exception propagates.
    void scan(ScanSink& sink, const uint8_t* bytes, std::size_t length);

    // Bytes held for the next block (the start of an unfinished unit).
    std::size_t pending() const { return buffer_.size(); }
    const ScanStats& stats() const { return stats_; }

  private:
    void scanBlock(ScanSink& sink, const uint8_t* bytes, std::size_t length);
    // Scans data[0, n) from its start. Returns the first byte not consumed;
    // sets resume_ for a sentence left unfinished there.
    std::size_t scanUnits(ScanSink& sink, const uint8_t* data, std::size_t n, std::size_t resume);

    std::vector<uint8_t> buffer_;    // pending tail between calls: empty or beginning with "$"
    std::size_t resume_ = 0;         // where the "*" search of the sentence at buffer_[0] goes on
    uint8_t resumeSum_ = 0;          // XOR of that sentence's bytes from "$" (excluded) up to resume_
    std::vector<uint8_t> deferred_;  // blocks fed from inside the sink, scanned after the current one
    bool scanning_ = false;
    ScanStats stats_;
};

}  // namespace rtk
