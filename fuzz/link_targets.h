// Fuzz entry points of the parsers outside the device protocol, shared by the
// libFuzzer programs in this folder and by the test that replays their seed
// corpus. Each returns 0; a broken invariant aborts with a message.
//
//   runFramed:      the bytes (after the first) are a framed link's stream,
//                   scanned in blocks whose sizes come from the first byte and
//                   again whole; both must hand on the same frames, each
//                   within the largest frame, and leave nothing pending once
//                   the stream has ended.
//   runSourceTable: the bytes (after the first two) are a caster's reply to
//                   the source-table request (status line, headers, perhaps
//                   chunked coding), read in blocks and again whole under a
//                   size bound from the first two bytes; both readings must end
//                   with the same outcome and the same number of records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ntrip/source_table.h"
#include "socket/framed_scanner.h"

namespace rtkfuzz {

inline void requireLink(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

// Block sizes from a generator seeded by `seed`: 1 byte, small, larger, or
// everything at once.
template <class Fn>
void inBlocks(const uint8_t* data, std::size_t size, uint8_t seed, Fn&& take) {
    uint32_t state = 0x9E3779B9u ^ seed;
    const std::size_t spread = (seed & 3) == 0 ? 1 : (seed & 3) == 1 ? 16 : (seed & 3) == 2 ? 300 : size + 1;
    for (std::size_t at = 0; at < size;) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        std::size_t n = 1 + state % spread;
        if (n > size - at) n = size - at;
        take(data + at, n);
        at += n;
    }
}

struct FramedRecord final : rtk::FramedScanner::Sink {
    std::vector<std::string> frames;
    void onFrame(uint32_t first, uint32_t second, const uint8_t* payload, std::size_t length) override {
        requireLink(length <= rtk::FramedScanner::kLargestFrame - rtk::FramedScanner::kOverhead,
                    "frame length");
        std::string f(reinterpret_cast<const char*>(&first), sizeof first);
        f.append(reinterpret_cast<const char*>(&second), sizeof second);
        f.append(reinterpret_cast<const char*>(payload), length);
        frames.push_back(std::move(f));
    }
};

inline int runFramed(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FramedRecord cut, whole;
    rtk::FramedScanner a, b;
    inBlocks(data + 1, size - 1, data[0], [&](const uint8_t* p, std::size_t n) {
        a.scan(cut, p, n);
        requireLink(a.pending() < 2 * rtk::FramedScanner::kLargestFrame, "pending bytes stay bounded");
    });
    a.finish(cut);
    b.scan(whole, data + 1, size - 1);
    b.finish(whole);
    requireLink(a.pending() == 0 && b.pending() == 0, "nothing pends once the stream has ended");
    requireLink(cut.frames == whole.frames, "the same frames whole or in blocks");
    return 0;
}

inline int runSourceTable(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Small bounds too, so that the size limit is met.
    const std::size_t maxBytes = 16 + static_cast<std::size_t>(data[0] | (data[1] << 8)) % 8192;
    const auto end = (data[1] & 0x80) != 0 ? rtk::SourceTableReader::End::IdleTimeout
                                           : rtk::SourceTableReader::End::PeerClosed;
    rtk::SourceTableReader cut(maxBytes), whole(maxBytes);
    inBlocks(data + 2, size - 2, data[0], [&](const uint8_t* p, std::size_t n) { cut.feed(p, n); });
    if (!cut.complete()) cut.finish(end);
    whole.feed(data + 2, size - 2);
    if (!whole.complete()) whole.finish(end);
    requireLink(cut.complete() && whole.complete(), "the reply is complete once its input has ended");
    requireLink(cut.problem() == whole.problem(), "the same outcome whole or in blocks");
    requireLink(cut.records().size() == whole.records().size(), "the same records whole or in blocks");
    return 0;
}

}  // namespace rtkfuzz
