/*
 * Serves a fleet of loopback TCP connections from one thread through epoll: the listener carries
 * tag 0 and connection i carries tag i + 1. Bytes read from a connection go through its own
 * StreamParser. Frames are answered by one shared receiver model, and text lines are matched
 * against the three NMEA output commands. Once a connection has sent all three, it gets the same
 * GGA/GSA/GST burst every interval. Replies and bursts are appended to a per-connection buffer and
 * sent without blocking, and the rest waits for EPOLLOUT. listen() must succeed before serve(),
 * because it creates the shared counters that serve() updates.
 */
#include "bench/support/fleet_receiver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/net.h"
#include "tools/sim/receiver.h"
#include "tools/sim/wire.h"

namespace rtkbench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 4096;
// epoll is level-triggered here, so events beyond 256 in one wait are simply reported again by the
// next wait.
constexpr int kEventsPerWait = 256;
// One read buffer serves every connection; receive() loops until EAGAIN, so a large backlog takes
// several reads.
constexpr std::size_t kReadChunk = 4096;
// Counters grow by three per burst at the moment it is queued, not when the kernel takes it.
constexpr uint64_t kSentencesPerBurst = 3;  // GGA, GSA, GST
// Zero is reserved for the listener, which is why connection tags are offset by one.
constexpr uint64_t kListenerTag = 0;

// The three output commands after which a receiver streams its NMEA.
constexpr std::array<std::string_view, 3> kNmeaCommands = {"log gpgga", "log gpgsa", "log gpgst"};

// One accepted connection, owned by the serving thread.
struct Connection {
    int fd = -1;
    // This is the position in conns, and the tag and counts slot minus one. conns only grows and
    // dropped slots stay null, so maxConnections bounds connections accepted over the whole run.
    int index = 0;
    rtksim::StreamParser parser;
    std::string out;  // bytes the kernel has not taken yet
    // Mirrors whether EPOLLOUT is in this fd's epoll mask, so watch() calls epoll_ctl only on a
    // change.
    bool wantWrite = false;
    bool streaming = false;
    // Each flag is set by a prefix match and never cleared; streaming flips once all three are
    // set.
    std::array<bool, 3> nmeaCommands{};
};

}  // namespace

// Everything both processes see. Atomics of a shared mapping work across
// processes (lock-free on every platform this is built for).
struct FleetReceiver::Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> streamingOn{true};
    std::atomic<bool> stopped{false};
    // Over-limit connections are closed without counting here or in closed.
    std::atomic<int> accepted{0};
    std::atomic<int> closed{0};
    std::atomic<int> streaming{0};
    std::atomic<uint64_t> total{0};
    // serve() copies its local pendingBytes here once per loop, so readers see a value up to one
    // loop old.
    std::atomic<uint64_t> pending{0};
    // Followed by maxConnections atomic<uint64_t>: the per-connection counts.
    std::atomic<uint64_t>* perConnection() {
        // The counts start right after the header; listen() asserts the header size keeps them
        // aligned.
        return reinterpret_cast<std::atomic<uint64_t>*>(reinterpret_cast<unsigned char*>(this) +
                                                        sizeof(Shared));
    }
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);

FleetReceiver::FleetReceiver(FleetOptions options) : options_(options) {
    // At least one slot keeps the mapping non-empty, and an interval of at least 1 ms keeps bursts
    // from spinning.
    if (options_.maxConnections < 1) options_.maxConnections = 1;
    if (options_.intervalMs < 1) options_.intervalMs = 1;
}

FleetReceiver::~FleetReceiver() {
    closeListener();
    if (shared_) munmap(shared_, sharedBytes_);
}

bool FleetReceiver::listen() {
    // The per-connection counts follow the header directly.
    static_assert(sizeof(Shared) % alignof(std::atomic<uint64_t>) == 0);
    // The mapping is made once; a repeated listen() only retries the socket. For example, 1000
    // connections need sizeof(Shared) + 8000 bytes.
    if (!shared_) {
        sharedBytes_ = sizeof(Shared) +
                       sizeof(std::atomic<uint64_t>) * static_cast<std::size_t>(options_.maxConnections);
        // An anonymous shared mapping survives fork(), so parent and child read and write the same
        // atomics.
        void* p = mmap(nullptr, sharedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        shared_ = new (p) Shared();
        auto* counts =
            reinterpret_cast<std::atomic<uint64_t>*>(static_cast<unsigned char*>(p) + sizeof(Shared));
        for (int i = 0; i < options_.maxConnections; ++i) new (counts + i) std::atomic<uint64_t>(0);
    }
    if (listenFd_ < 0) listenFd_ = rtksim::net::listenLoopback(0, port_, kBacklog);
    return listenFd_ >= 0;
}

void FleetReceiver::closeListener() {
    if (listenFd_ >= 0) rtksim::net::closeFd(listenFd_);
    listenFd_ = -1;
}

void FleetReceiver::requestStop() {
    if (shared_) shared_->stop.store(true);
}

void FleetReceiver::setStreaming(bool on) {
    if (shared_) shared_->streamingOn.store(on);
}

int FleetReceiver::accepted() const {
    return shared_ ? shared_->accepted.load() : 0;
}

int FleetReceiver::closed() const {
    return shared_ ? shared_->closed.load() : 0;
}

int FleetReceiver::streaming() const {
    return shared_ ? shared_->streaming.load() : 0;
}

uint64_t FleetReceiver::sentencesSent() const {
    return shared_ ? shared_->total.load() : 0;
}

uint64_t FleetReceiver::sentencesSent(int index) const {
    if (!shared_ || index < 0 || index >= options_.maxConnections) return 0;
    return shared_->perConnection()[index].load();
}

uint64_t FleetReceiver::bytesPending() const {
    return shared_ ? shared_->pending.load() : 0;
}

bool FleetReceiver::stopped() const {
    return shared_ && shared_->stopped.load();
}

void FleetReceiver::serve() {
    // Without a successful listen() this returns at once and never sets stopped.
    if (!shared_ || listenFd_ < 0) return;
    Shared& sh = *shared_;
    std::atomic<uint64_t>* counts = sh.perConnection();

    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        // stopped is still set, so a parent waiting on stopped() does not hang.
        sh.stopped.store(true);
        return;
    }
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.u64 = kListenerTag;
    epoll_ctl(ep, EPOLL_CTL_ADD, listenFd_, &lev);

    // Connection i has epoll tag i + 1.
    std::vector<std::unique_ptr<Connection>> conns;
    rtksim::Receiver receiver(0);  // one model answers all: nothing here changes it
    uint64_t pendingBytes = 0;
    std::vector<rtksim::Received> units;
    std::vector<uint8_t> buf(kReadChunk);

    auto watch = [&](Connection& c, bool write) {
        // Skips the system call when the EPOLLOUT interest is already as wanted.
        if (c.wantWrite == write) return;
        c.wantWrite = write;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0u);
        ev.data.u64 = static_cast<uint64_t>(c.index) + 1;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    };
    auto drop = [&](std::unique_ptr<Connection>& c) {
        if (!c) return;
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        // Unsent bytes leave the pending total with the connection.
        pendingBytes -= c->out.size();
        if (c->streaming) sh.streaming.fetch_sub(1);
        sh.closed.fetch_add(1);
        // The slot stays as a null entry, so a later event carrying this tag is skipped.
        c.reset();
    };
    // Sends what the kernel takes now; the rest waits for EPOLLOUT. False
    // when the connection failed.
    auto flush = [&](Connection& c) {
        while (!c.out.empty()) {
            const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.out.erase(0, static_cast<std::size_t>(n));
                pendingBytes -= static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // A return of 0 or any other error marks the connection as failed.
            return false;
        }
        watch(c, !c.out.empty());
        return true;
    };
    auto queue = [&](std::unique_ptr<Connection>& c, std::string_view bytes) {
        c->out.append(bytes);
        pendingBytes += bytes.size();
        // If an EPOLLOUT wait is already pending, bytes are only appended and go out on that
        // event. A failed flush resets c, so callers must check it afterwards.
        if (!c->wantWrite && !flush(*c)) drop(c);
    };
    auto acceptAll = [&] {
        for (;;) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // EAGAIN, or out of descriptors: try again on the next event
            }
            // The limit is on conns.size(), which never shrinks, so excess connections are closed
            // immediately.
            if (static_cast<int>(conns.size()) >= options_.maxConnections) {
                close(fd);
                continue;
            }
            const int one = 1;
            // Disables Nagle so short replies and bursts are not held back waiting for more data.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->index = static_cast<int>(conns.size());
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = static_cast<uint64_t>(c->index) + 1;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                continue;
            }
            conns.push_back(std::move(c));
            sh.accepted.fetch_add(1);
        }
    };
    auto handleUnits = [&](std::unique_ptr<Connection>& c) {
        for (rtksim::Received& r : units) {
            // queue() may have dropped the connection on an earlier unit.
            if (!c) return;
            if (r.kind == rtksim::Received::Frame) {
                auto reply = receiver.handle(r.name, r.payload, 0);
                if (reply)
                    queue(c, std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
            } else if (r.kind == rtksim::Received::Text && !c->streaming) {
                for (std::size_t k = 0; k < kNmeaCommands.size(); ++k)
                    if (r.name.rfind(kNmeaCommands[k], 0) == 0) c->nmeaCommands[k] = true;
                if (c->nmeaCommands[0] && c->nmeaCommands[1] && c->nmeaCommands[2]) {
                    c->streaming = true;
                    sh.streaming.fetch_add(1);
                }
            }
        }
    };
    auto receive = [&](std::unique_ptr<Connection>& c) {
        for (;;) {
            const ssize_t n = recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                // The parser keeps any partial unit across reads, while units holds only what this
                // read completed.
                units.clear();
                c->parser.feed(buf.data(), static_cast<std::size_t>(n), units);
                handleUnits(c);
                if (!c) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // A return of 0 means the peer closed its end.
            drop(c);  // closed by the peer, or failed
            return;
        }
    };

    const auto interval = std::chrono::milliseconds(options_.intervalMs);
    auto nextBurst = Clock::now() + interval;
    unsigned tick = 0;
    std::array<epoll_event, kEventsPerWait> events{};
    while (!sh.stop.load()) {
        const auto now = Clock::now();
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextBurst - now).count();
        const int ready =
            epoll_wait(ep, events.data(), kEventsPerWait, wait > 0 ? static_cast<int>(wait) : 0);
        for (int i = 0; i < ready; ++i) {
            const uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            const uint32_t what = events[static_cast<std::size_t>(i)].events;
            if (tag == kListenerTag) {
                acceptAll();
                continue;
            }
            std::unique_ptr<Connection>& c = conns[tag - 1];
            if (!c) continue;
            if (what & EPOLLOUT) {
                // Writes are flushed before reading, and a failed write drops the connection
                // before any read.
                if (!flush(*c)) drop(c);
                if (!c) continue;
            }
            if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(c);
        }
        if (Clock::now() >= nextBurst) {
            if (sh.streamingOn.load()) {
                // Every connection gets the same burst: building it once
                // keeps the fleet's own work small.
                const std::string burst = receiver.nmeaBurst("GP", std::chrono::system_clock::now(), tick++);
                for (std::unique_ptr<Connection>& c : conns) {
                    if (!c || !c->streaming) continue;
                    // The index is saved because queue() may reset c.
                    const int index = c->index;
                    queue(c, burst);
                    if (!c) continue;
                    counts[index].fetch_add(kSentencesPerBurst, std::memory_order_relaxed);
                    sh.total.fetch_add(kSentencesPerBurst, std::memory_order_relaxed);
                }
            }
            nextBurst += interval;
            const auto after = Clock::now();
            // After a stall, missed bursts are skipped rather than sent back to back. With a 100
            // ms interval, a burst due at 1000 and a loop reaching 1250 gives 1100, which is not
            // after 1250, so the next burst is set to 1350.
            if (nextBurst <= after) nextBurst = after + interval;
        }
        sh.pending.store(pendingBytes);
    }
    // Connections closed here at shutdown also count in closed.
    for (std::unique_ptr<Connection>& c : conns) drop(c);
    sh.pending.store(0);
    close(ep);
    sh.stopped.store(true);
}

}  // namespace rtkbench
