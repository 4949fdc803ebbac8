// Framed TCP link (kind 4): a TCP client whose byte stream is cut into frames.
//
// Frame of 30 + L bytes, 32-bit fields least significant byte first:
//
//   0 'K' 'R' 'V' | 3 mark 19 | 7 reserved 0 | 11 constant 1 | 15 first value |
//   19 second value | 23 payload length L | 27 payload (L) |
//   27+L checksum: XOR of bytes 3 .. 26+L | 28+L CR | 29+L LF
//
// For example the payload "abc" with second value 7 is sent as
//   4B 52 56 13 00 00 00 00 00 00 00 01 00 00 00 04 00 00 00 07 00 00 00
//   03 00 00 00 61 62 63 72 0D 0A
//
// The receiving side is FramedScanner (framed_scanner.h): frames are found at
// any position, after any noise, and whatever is not a frame costs only its
// first byte. A frame that has begun is kept for the next block, at most one
// receive block (kMaxFrameSize) of it. When the stream ends (the receive
// fails or the peer closes), what still waits is judged on what has arrived,
// so the frames held behind a damaged header are delivered before the link
// starts afresh.
#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/byte_order.h"
#include "protocol/checksum.h"
#include "socket/link_manager.h"

namespace rtk {
namespace {

constexpr uint8_t kFrameStart[7] = {'K', 'R', 'V', 0x13, 0x00, 0x00, 0x00};
constexpr uint32_t kFramedLinkId = static_cast<uint32_t>(LinkKind::FramedTcp);
constexpr std::size_t kChecksumFrom = 3;  // the magic letters are not summed

static_assert(FramedScanner::kHeader == kFrameHeaderSize && FramedScanner::kOverhead == kFrameOverhead &&
                  FramedScanner::kLargestFrame == kMaxFrameSize,
              "the sending and the receiving side agree on the frame layout");

}  // namespace

void LinkManager::stepFramed(LinkSlot& slot) {
    StepState step = beginStep(slot);
    const uint64_t generation = step.generation;
    // A failed connect of this kind is printed but neither counted nor raised.
    if (!ensureConnected(slot, step, {std::chrono::milliseconds(3000), false, true, nullptr, 0})) return;
    std::shared_ptr<Connection>& conn = step.connection;

    uint8_t buffer[kReceiveBlock] = {};
    const int32_t n = tcpReceive(conn->socket(), buffer, sizeof buffer);
    if (n > 0) {
        parseFramed(slot, generation, buffer, static_cast<std::size_t>(n));
        return;
    }
    if (n == 0) return;
    // The stream is over: deliver what waited behind an unfinished frame.
    parseFramed(slot, generation, nullptr, 0, true);
    receiveFailed(slot, step, n, true);
}

int32_t LinkManager::parseFramedStream(const uint8_t* bytes, std::size_t count) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = framed_.generation;
    }
    parseFramed(framed_, generation, bytes, count);
    return 0;
}

void LinkManager::parseFramed(LinkSlot& slot, uint64_t generation, const uint8_t* bytes, std::size_t count,
                              bool streamEnded) {
    // One data event per frame, raised with no lock held.
    class Events final : public FramedScanner::Sink {
      public:
        Events(LinkManager& m, LinkSlot& s, uint64_t g) : manager_(m), slot_(s), generation_(g) {}
        void onFrame(uint32_t first, uint32_t second, const uint8_t* payload, std::size_t length) override {
            manager_.raiseData(slot_, generation_, first, second, payload, static_cast<int32_t>(length));
        }

      private:
        LinkManager& manager_;
        LinkSlot& slot_;
        uint64_t generation_;
    } events(*this, slot, generation);

    FramedScanner scanner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(slot, generation)) return;
        scanner = std::move(slot.carry);
        slot.carry.clear();
    }
    if (streamEnded) {
        scanner.finish(events);
    } else {
        scanner.scan(events, bytes, count);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stale(slot, generation)) slot.carry = std::move(scanner);
}

int32_t LinkManager::sendFramed(int32_t linkId, uint32_t value, const uint8_t* payload, std::size_t length) {
    if (linkId != static_cast<int32_t>(kFramedLinkId)) return 0;
    if (length > kMaxFramedPayload || (length > 0 && !payload)) return -1;
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (framed_.linkId == static_cast<int32_t>(kFramedLinkId)) c = framed_.connection;
    }
    if (!c) return -1;

    uint8_t frame[kFramedSendBuffer] = {};
    std::memcpy(frame, kFrameStart, sizeof kFrameStart);
    storeLe32(frame + 7, 0);
    storeLe32(frame + 11, 1);
    storeLe32(frame + 15, kFramedLinkId);
    storeLe32(frame + 19, value);
    storeLe32(frame + 23, static_cast<uint32_t>(length));
    if (length > 0) std::memcpy(frame + kFrameHeaderSize, payload, length);
    frame[kFrameHeaderSize + length] = xorChecksum(frame + kChecksumFrom, frame + kFrameHeaderSize + length);
    frame[28 + length] = '\r';
    frame[29 + length] = '\n';
    // Whole and serialised with every other send on this connection.
    const int32_t sent = c->sendAll(frame, kFrameOverhead + length, sendTimeout_);
    wake();
    return sent < 0 ? -1 : 0;
}

int32_t sendFramed(LinkManager* m, int32_t linkId, uint32_t value, const uint8_t* payload,
                   std::size_t length) {
    if (!m) {
        logOut("device data is null\n");
        return -1;
    }
    return m->sendFramed(linkId, value, payload, length);
}

}  // namespace rtk
