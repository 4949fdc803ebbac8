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
// The scanner finds frames at any position, after any noise, sliding one byte
// past anything that is not a frame. A frame that has begun but not yet
// arrived whole is kept for the next block; nothing larger than one receive
// block (kMaxFrameSize) is waited for, so the kept bytes stay bounded.
#include <cstdio>
#include <cstring>

#include "socket/link_manager.h"

namespace rtk {
namespace {

constexpr uint8_t kFrameStart[7] = {'K', 'R', 'V', 0x13, 0x00, 0x00, 0x00};
constexpr uint32_t kFramedLinkId = 4;

uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void writeLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint8_t xorOf(const uint8_t* p, std::size_t n) {
    uint8_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x = static_cast<uint8_t>(x ^ p[i]);
    return x;
}

enum class Judgement { Frame, NeedMore, NotAFrame };

// Judges the bytes at p (avail of them) as the start of a frame. On Frame,
// `payload` is L.
Judgement judge(const uint8_t* p, std::size_t avail, std::size_t& payload) {
    const std::size_t known = avail < sizeof kFrameStart ? avail : sizeof kFrameStart;
    if (std::memcmp(p, kFrameStart, known) != 0) return Judgement::NotAFrame;
    if (avail < kFrameHeaderSize) return Judgement::NeedMore;
    const uint32_t length = readLe32(p + 23);
    if (length > kMaxFrameSize - kFrameOverhead) return Judgement::NotAFrame;
    const std::size_t total = kFrameOverhead + length;
    if (avail < total) return Judgement::NeedMore;
    if (p[kFrameHeaderSize + length] != xorOf(p + 3, kFrameHeaderSize - 3 + length))
        return Judgement::NotAFrame;
    if (p[28 + length] != '\r' || p[29 + length] != '\n') return Judgement::NotAFrame;
    payload = length;
    return Judgement::Frame;
}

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

void LinkManager::parseFramed(LinkSlot& slot, uint64_t generation, const uint8_t* bytes, std::size_t count) {
    std::vector<uint8_t> data;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(slot, generation)) return;
        data.swap(slot.carry);
    }
    if (bytes && count > 0) data.insert(data.end(), bytes, bytes + count);

    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t length = 0;
        const Judgement j = judge(data.data() + pos, data.size() - pos, length);
        if (j == Judgement::NeedMore) break;
        if (j == Judgement::NotAFrame) {
            ++pos;
            continue;
        }
        const uint8_t* frame = data.data() + pos;
        raiseData(slot, generation, readLe32(frame + 15), readLe32(frame + 19), frame + kFrameHeaderSize,
                  static_cast<int32_t>(length));
        pos += kFrameOverhead + length;
    }
    // What is left is the start of a frame, shorter than kMaxFrameSize.
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pos));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stale(slot, generation)) slot.carry = std::move(data);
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
    writeLe32(frame + 7, 0);
    writeLe32(frame + 11, 1);
    writeLe32(frame + 15, kFramedLinkId);
    writeLe32(frame + 19, value);
    writeLe32(frame + 23, static_cast<uint32_t>(length));
    if (length > 0) std::memcpy(frame + kFrameHeaderSize, payload, length);
    frame[kFrameHeaderSize + length] = xorOf(frame + 3, kFrameHeaderSize - 3 + length);
    frame[28 + length] = '\r';
    frame[29 + length] = '\n';
    // Whole and serialised with every other send on this connection.
    return c->sendAll(frame, kFrameOverhead + length, sendTimeout_) < 0 ? -1 : 0;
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
