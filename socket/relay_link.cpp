// UDP relay link (kind 3): datagrams with one relay peer.
//
// Every relay packet opens with "$G" and a type letter, then the two identity
// numbers, a length and a protocol value, all most significant byte first:
//
//   0 '$' 'G' type | 3 identity 1 (4) | 7 identity 2 (4) | 11 length (2) |
//   13 reserved (2) | 15 protocol value 400 (2) | 17 type-specific part
//
// The length counts the bytes from offset 15 to the end of the packet.
//   "$GL" (18 bytes): log-in, part = link flag. Sent when the socket opens; the
//         peer answers with a "$GL" of its own.
//   "$GH" (20 bytes): part = link flag, two zero bytes. Our answer to the
//         peer's "$GL".
//   "$GM" (17 + n bytes): n payload bytes from the peer (n from the datagram
//         size, not from the length field). A shorter "$GM" is ignored; a
//         "$GL" or "$GH" is taken at any size from its three type bytes on.
//
// The step opens the socket and logs in, then waits at most kRelayReceiveWait
// for one datagram and hands it to the packet handler; the sender becomes the
// peer that later packets go to.
#include <algorithm>
#include <array>
#include <cstdio>

#include "socket/link_manager.h"

namespace rtk {
namespace {

constexpr uint16_t kRelayProtocolValue = 400;
constexpr std::size_t kGLPacketSize = 18;
constexpr std::size_t kGHPacketSize = 20;
// No datagram is longer than this; anything claiming more is not ours.
constexpr std::size_t kMaxDatagram = 65535;

// Fills the common header of a relay packet of `size` bytes.
void writeHeader(uint8_t* p, std::size_t size, char type, const uint8_t identity2[4],
                 const uint8_t identity1[4]) {
    p[0] = '$';
    p[1] = 'G';
    p[2] = static_cast<uint8_t>(type);
    std::copy(identity1, identity1 + 4, p + 3);
    std::copy(identity2, identity2 + 4, p + 7);
    const auto length = static_cast<uint16_t>(size - 15);
    p[11] = static_cast<uint8_t>(length >> 8);
    p[12] = static_cast<uint8_t>(length);
    p[13] = 0;
    p[14] = 0;
    p[15] = static_cast<uint8_t>(kRelayProtocolValue >> 8);
    p[16] = static_cast<uint8_t>(kRelayProtocolValue & 0xFF);
}

}  // namespace

int32_t sendGLPacket(SocketHandle s, const PeerAddress& peer, const uint8_t identity2[4],
                     const uint8_t identity1[4], uint8_t linkFlag) {
    std::array<uint8_t, kGLPacketSize> p{};
    writeHeader(p.data(), p.size(), 'L', identity2, identity1);
    p[17] = linkFlag;
    return udpSend(s, peer, p.data(), p.size());
}

int32_t sendGHPacket(SocketHandle s, const PeerAddress& peer, const uint8_t identity2[4],
                     const uint8_t identity1[4], uint8_t linkFlag) {
    std::array<uint8_t, kGHPacketSize> p{};
    writeHeader(p.data(), p.size(), 'H', identity2, identity1);
    p[17] = linkFlag;
    return udpSend(s, peer, p.data(), p.size());
}

std::shared_ptr<Connection> LinkManager::openRelay(LinkSlot& slot, uint64_t generation) {
    std::string host;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        host = slot.host;
        port = slot.port;
    }
    PeerAddress peer{};
    const SocketHandle s = udpOpen(host.c_str(), port, peer, [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stale(slot, generation);
    });
    if (s == kNoSocket) return nullptr;
    // Non-blocking: the step waits for readability itself, bounded in time.
    setSocketMode(s, 1);
    auto c = std::make_shared<Connection>(s);
    uint8_t identity1[4];
    uint8_t identity2[4];
    uint8_t flag;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(slot, generation)) return nullptr;  // closed meanwhile; c closes the socket
        slot.connection = c;
        slot.peerAddress = peer;
        slot.needsConnect = false;
        std::copy(slot.identity1Number, slot.identity1Number + 4, identity1);
        std::copy(slot.identity2Number, slot.identity2Number + 4, identity2);
        flag = slot.linkFlag;
    }
    // A failed log-in send is not reported: the peer's silence shows it.
    sendGLPacket(s, peer, identity2, identity1, flag);
    return c;
}

void LinkManager::stepRelay(LinkSlot& slot) {
    StepState step = beginStep(slot);
    const uint64_t generation = step.generation;
    std::shared_ptr<Connection>& conn = step.connection;
    if (step.needsConnect || !conn) conn = openRelay(slot, generation);

    uint8_t buffer[kReceiveBlock] = {};
    PeerAddress from{};
    int32_t n;
    if (!conn) {
        // Opening failed (its line is printed): the receive on no socket fails
        // and prints its own line, and the failure path below reopens.
        n = udpReceive(kNoSocket, from, buffer, sizeof buffer);
    } else if (!os::waitReadable(conn->socket(), kRelayReceiveWait)) {
        n = 0;  // nothing arrived within this step
    } else {
        n = udpReceive(conn->socket(), from, buffer, sizeof buffer);
    }
    if (n > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stale(slot, generation)) return;
            slot.peerAddress = from;  // replies go to whoever sent last
        }
        handleRelay(slot, generation, buffer, static_cast<std::size_t>(n));
        return;
    }
    if (n == 0) return;
    receiveFailed(slot, step, n, true);
}

void LinkManager::handleRelayPacket(const uint8_t* packet, std::size_t size) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = relay_.generation;
    }
    handleRelay(relay_, generation, packet, size);
}

void LinkManager::handleRelay(LinkSlot& slot, uint64_t generation, const uint8_t* packet, std::size_t size) {
    // The type is in the first three bytes; only "$GM" needs the whole header
    // (its payload starts after it).
    if (!packet || size < 3 || size > kMaxDatagram) return;
    if (packet[0] != '$' || packet[1] != 'G') return;
    const int printedSize = static_cast<int>(size);
    switch (packet[2]) {
        case 'L': {
            // The peer's answer to our log-in. We answer with "$GH" to the
            // address the answer came from (the step stored it); the values
            // the peer puts after its header are not needed for that.
            logOut("GL size:%d\n", printedSize);
            std::shared_ptr<Connection> c;
            PeerAddress peer;
            uint8_t identity1[4];
            uint8_t identity2[4];
            uint8_t flag;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stale(slot, generation)) return;
                slot.loggedIn = true;
                c = slot.connection;
                peer = slot.peerAddress;
                std::copy(slot.identity1Number, slot.identity1Number + 4, identity1);
                std::copy(slot.identity2Number, slot.identity2Number + 4, identity2);
                flag = slot.linkFlag;
            }
            if (c) sendGHPacket(c->socket(), peer, identity2, identity1, flag);
            return;
        }
        case 'H':
            logOut("GH size:%d\n", printedSize);
            return;
        case 'M': {
            if (size < kRelayHeaderSize) return;  // no payload: ignored
            const std::size_t n = size - kRelayHeaderSize;
            logOut("GM size:%d\n", static_cast<int>(n));
            raiseData(slot, generation, 0, 0, packet + kRelayHeaderSize, static_cast<int32_t>(n));
            std::size_t held;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stale(slot, generation)) return;
                std::vector<uint8_t>& acc = slot.diffBuffer;
                // Restart from empty when the whole datagram would not fit.
                if (acc.size() + size > kRelayBufferSize) acc.clear();
                if (n <= kRelayBufferSize - acc.size()) {
                    acc.insert(acc.end(), packet + kRelayHeaderSize, packet + size);
                }
                held = acc.size();
            }
            logOut("Diff size:%d\n", static_cast<int>(held));
            return;
        }
        default:
            return;
    }
}

int32_t LinkManager::sendRelay(const uint8_t* bytes, std::size_t length) {
    // Application bytes go out as one datagram, unchanged, to the relay peer.
    std::shared_ptr<Connection> c;
    PeerAddress peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (relay_.linkId != linkIdOf(LinkKind::UdpRelay)) return 0;
        c = relay_.connection;
        peer = relay_.peerAddress;
    }
    if (!c) return -1;
    if (length == 0) return 0;
    if (!bytes) return -1;
    return udpSend(c->socket(), peer, bytes, length);
}

std::size_t LinkManager::relayDiffLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return relay_.diffBuffer.size();
}

bool LinkManager::relayLoggedIn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return relay_.loggedIn;
}

}  // namespace rtk
