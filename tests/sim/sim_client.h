// A raw loopback TCP client for the simulator tests: sends bytes and splits
// what comes back into "$$" frames and NMEA sentences.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"
#include "tools/sim/net.h"

namespace simtest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Builds one complete "$$" frame for the two-letter code from code[0] and code[1] and the given
// payload. Only the first two characters of code are read.
inline Bytes frame(const char code[3], const Bytes& payload = {}) {
    Bytes f;
    rtk::appendFrame(f, code[0], code[1], payload.data(), payload.size());
    return f;
}

// A frame is six header bytes ("$$", the two-letter code and a two-byte length), then the payload,
// then three trailing bytes. Anything shorter than the nine bytes of an empty frame yields an
// empty payload.
inline Bytes payloadOf(const Bytes& f) {
    return f.size() < 9 ? Bytes{} : Bytes(f.begin() + 6, f.end() - 3);
}

// The code sits at bytes 2 and 3, right after "$$". A buffer too short to hold it gives an empty
// string.
inline std::string codeOf(const Bytes& f) {
    return f.size() < 4 ? "" : std::string(f.begin() + 2, f.begin() + 4);
}

// Wraps one loopback socket and a receive buffer. Reads happen only while a caller waits
// (nextFrame, nextSentence, closedWithin, drainFor). Each read is split at once into two queues,
// frames and NMEA sentences, which callers then take in arrival order.
class Client {
  public:
    explicit Client(uint16_t port) : fd_(rtksim::net::connectLoopback(port)) {}
    ~Client() { rtksim::net::closeFd(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A negative descriptor means the loopback connect failed.
    bool ok() const { return fd_ >= 0; }

    void send(const Bytes& b) const { sendRaw(b.data(), b.size()); }
    void send(std::string_view s) const { sendRaw(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

    // The next complete "$$" frame, or nothing within the timeout.
    std::optional<Bytes> nextFrame(std::chrono::milliseconds timeout = 3000ms) {
        return waitUnit(frames_, timeout);
    }
    // The next NMEA sentence ("$...*hh\r\n"), or nothing within the timeout.
    std::optional<std::string> nextSentence(std::chrono::milliseconds timeout = 3000ms) {
        // Sentences are queued as bytes and turned into a string only when taken.
        auto s = waitUnit(sentences_, timeout);
        if (!s) return std::nullopt;
        return std::string(s->begin(), s->end());
    }
    bool hasSentence() const { return !sentences_.empty(); }

    // Reads for the given time; true when the peer closed the connection.
    bool closedWithin(std::chrono::milliseconds timeout) {
        // Keeps pumping until the peer closes or time runs out. Units that arrive meanwhile are
        // queued, not dropped.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!eof_ && std::chrono::steady_clock::now() < deadline) pump(deadline);
        return eof_;
    }
    // Reads whatever arrives during the given time.
    void drainFor(std::chrono::milliseconds d) {
        const auto deadline = std::chrono::steady_clock::now() + d;
        while (!eof_ && std::chrono::steady_clock::now() < deadline) pump(deadline);
    }

    // Counts successful non-empty reads. A reply that arrives in several pieces raises this count
    // by more than one.
    std::size_t reads() const { return reads_; }

  private:
    void sendRaw(const uint8_t* p, std::size_t n) const { rtksim::net::sendAll(fd_, p, n); }

    // Returns a unit that is already queued even after end of stream. With a zero timeout the
    // deadline has usually passed already, so only units split by earlier reads are returned.
    std::optional<Bytes> waitUnit(std::deque<Bytes>& q, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (q.empty() && !eof_ && std::chrono::steady_clock::now() < deadline) pump(deadline);
        if (q.empty()) return std::nullopt;
        Bytes b = std::move(q.front());
        q.pop_front();
        return b;
    }

    // Waits at most until the deadline, then reads once. The remaining time is clamped at zero so
    // that a passed deadline becomes a non-blocking poll, not a negative wait.
    void pump(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        bool ready = false;
        // A result of zero or below (timeout or error) leaves the state unchanged. The caller's
        // loop then sees the deadline pass.
        if (rtksim::net::waitReadable(&fd_, &ready, 1,
                                      static_cast<int>(std::max<long long>(0, left.count()))) <= 0)
            return;
        uint8_t tmp[4096];
        const long r = rtksim::net::receiveSome(fd_, tmp, sizeof tmp);
        if (r < 0) return;  // nothing after all
        // A zero-byte read is the peer's orderly close. It sets eof_, which stops every waiting
        // loop.
        if (r == 0) {
            eof_ = true;
            return;
        }
        ++reads_;
        // New bytes are appended after whatever partial unit remains from earlier reads, so a unit
        // split over reads is rebuilt.
        buf_.insert(buf_.end(), tmp, tmp + r);
        split();
    }

    // Scans the buffer from the front. A complete unit is moved to its queue, an incomplete unit
    // stops the scan, and everything before the stopping point is erased.
    void split() {
        std::size_t pos = 0;
        while (pos < buf_.size()) {
            const std::size_t avail = buf_.size() - pos;
            // "$$" starts a frame. A lone '$' at the very end of the buffer falls through to the
            // sentence branch, where it also waits for more bytes.
            if (buf_[pos] == '$' && avail >= 2 && buf_[pos + 1] == '$') {
                if (avail < 6) break;
                // The length is little-endian. For example, bytes 0xBE 0x00 give n = 190, so the
                // frame needs 199 bytes.
                const std::size_t n = buf_[pos + 4] | static_cast<std::size_t>(buf_[pos + 5]) << 8;
                // Nine bytes of framing (six header bytes and three trailing bytes) surround n
                // payload bytes.
                if (avail < n + 9) break;
                frames_.emplace_back(buf_.begin() + static_cast<std::ptrdiff_t>(pos),
                                     buf_.begin() + static_cast<std::ptrdiff_t>(pos + n + 9));
                pos += n + 9;
            } else if (buf_[pos] == '$') {
                std::size_t end = pos;
                while (end + 1 < buf_.size() && !(buf_[end] == '\r' && buf_[end + 1] == '\n')) ++end;
                // No CR LF yet, so the sentence is incomplete and is kept for the next read.
                if (end + 1 >= buf_.size()) break;
                sentences_.emplace_back(buf_.begin() + static_cast<std::ptrdiff_t>(pos),
                                        buf_.begin() + static_cast<std::ptrdiff_t>(end + 2));
                pos = end + 2;
            } else {
                // Bytes that start neither a frame nor a sentence are dropped one at a time until
                // a '$' is found.
                ++pos;  // stray byte
            }
        }
        // Keeps only the unfinished tail, from the first incomplete unit onwards.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
    }

    int fd_ = -1;
    bool eof_ = false;
    std::size_t reads_ = 0;
    Bytes buf_;
    std::deque<Bytes> frames_;
    std::deque<Bytes> sentences_;
};

}  // namespace simtest
