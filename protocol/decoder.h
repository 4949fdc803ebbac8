// The reply decoder: recognises a verified DeviceFrame by its code and size,
// copies what it carries into the parameter model and names the reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/param_model.h"

namespace rtk {

// What a reply was. Each code has a short form (the acknowledgement of a
// setting command: an empty or one-byte payload) and a long form (the answer
// to a reading command), told apart by the frame size alone. The numbers are
// the dispatch's; 15 is not used.
enum class ReplyKind : int32_t {
    None = -1,              // nothing to dispatch: unknown code or a size the code does not have
    DeviceParamAck = 1,     // "VC", 9 bytes
    DeviceParams = 2,       // "VC", any other size
    DataLinkAck = 3,        // "GC", 9 bytes
    DataLink = 4,           // "GC", any other size
    BaseStationStatus = 5,  // "IB", 10 bytes: a status byte
    BaseStation = 6,        // "IB", any other size
    StationNumberAck = 7,   // "VV", 9 bytes
    StationNumber = 8,      // "VV", any other size
    StaticParamsAck = 9,    // "FJ", 9 bytes
    StaticParams = 10,      // "FJ", any other size
    StaticFileStatus = 11,  // "FC", 10 bytes: a status byte
    StaticFile = 12,        // "FC", any other size: the recording record
    StopRecordAck = 13,     // "FS", any size
    DeleteStatus = 14,      // "FD", 10 bytes: a status byte
    FileList = 16,          // "FM", any size (9 bytes: an empty page)
    NetState = 17,          // "GR", 12 bytes
    DevStorage = 18,        // "FG", any size
};

inline constexpr int32_t kLargestReplyKind = 18;

constexpr int32_t toNumber(ReplyKind k) {
    return static_cast<int32_t>(k);
}

// The decoder reads a frame from a working copy of this many bytes, zero
// behind the frame: a reply shorter than its layout reads its checksum, CR,
// LF and then zeros where its payload would go on. Replies of known codes are
// at most this long.
inline constexpr std::size_t kFrameWorkingCopy = 8192;

// True when "$$" c1 c2 opens a reply that decodeReply() knows.
bool isReplyCode(uint8_t c1, uint8_t c2);

// `frame` points at a zero-filled kFrameWorkingCopy-byte buffer holding the
// frame at its start; `size` is N + 9.
ReplyKind decodeReply(ParamModel& m, const uint8_t* frame, int32_t size);

}  // namespace rtk
