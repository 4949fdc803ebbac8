// Socket readiness on Windows: WSAPoll over a table of registrations, with a
// loopback datagram socket as the wake-up channel (WSAPoll waits on sockets
// only). WSAPoll takes its array by value, so a change made while a wait is
// in progress wakes that wait, and the next wait uses the new table.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "socket/poller.h"
#include "socket/win/loopback_socket.h"

namespace rtk::os {
namespace {

SOCKET sock(SocketHandle s) {
    return static_cast<SOCKET>(s);
}

SHORT pollEvents(unsigned interest) {
    SHORT e = 0;
    if (interest & kPollReadable) e |= POLLRDNORM;
    if (interest & kPollWritable) e |= POLLWRNORM;
    return e;
}

bool isSocket(SOCKET s) {
    int type = 0;
    int len = sizeof type;
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

class WsaPoller final : public Poller {
  public:
    explicit WsaPoller(SOCKET wakeSocket) : wake_(wakeSocket) {}
    ~WsaPoller() override {
        ::closesocket(wake_);
        cleanup();
    }

    bool add(SocketHandle s, uint64_t key, unsigned interest) override {
        if (!isSocket(sock(s))) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!table_.emplace(s, Entry{key, interest}).second) return false;
            changed_ = true;
        }
        wakeWaiter();
        return true;
    }

    bool modify(SocketHandle s, uint64_t key, unsigned interest) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = table_.find(s);
            if (it == table_.end()) return false;
            it->second = Entry{key, interest};
            changed_ = true;
        }
        wakeWaiter();
        return true;
    }

    void remove(SocketHandle s) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (table_.erase(s) == 0) return;
            changed_ = true;
        }
        wakeWaiter();
    }

    bool wait(std::chrono::nanoseconds timeout, std::vector<PollEvent>& out) override {
        out.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (changed_) rebuild();
            waiting_ = true;
        }
        // Waited in slices: a wake-up byte whose readiness a wait missed
        // (seen under Windows compatibility layers when many threads wake
        // at once) is found by the next slice, which looks at the pending
        // flag first; such a wake-up costs at most one slice, never the
        // whole wait.
        using Clock = std::chrono::steady_clock;
        const bool forever = timeout.count() < 0;
        const auto deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
        int n = 0;
        int error = 0;
        for (;;) {
            int ms = kSliceMs;
            if (pending_.load(std::memory_order_acquire)) {
                ms = 0;
            } else if (!forever) {
                // Rounded up: a timer is never reported early.
                const auto left =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
                const long long up = left.count() <= 0 ? 0 : (left.count() + 999999) / 1000000;
                ms = up < kSliceMs ? static_cast<int>(up) : kSliceMs;
            }
            n = ::WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), ms);
            error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
            if (n != 0 || ms == 0) break;
            if (!forever && Clock::now() >= deadline) break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_ = false;
        }
        if (n == SOCKET_ERROR) return error == WSAEINTR;
        if (n == 0) return true;
        if (fds_[0].revents != 0) drainWake();
        for (std::size_t i = 1; i < fds_.size(); ++i) {
            const SHORT r = fds_[i].revents;
            if (r == 0) continue;
            unsigned flags = kPollNone;
            if (r & POLLRDNORM) flags |= kPollReadable;
            if (r & POLLWRNORM) flags |= kPollWritable;
            if (r & (POLLERR | POLLHUP | POLLNVAL)) flags |= kPollFailed;
            out.push_back({keys_[i], flags});
        }
        return true;
    }

    void wake() override {
        if (pending_.exchange(true, std::memory_order_acq_rel)) return;
        const char b = 1;
        // A full queue already wakes the waiter; any other failure leaves
        // the flag clear so that the next wake-up tries again.
        if (::send(wake_, &b, 1, 0) == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK)
            pending_.store(false, std::memory_order_release);
    }

  private:
    static constexpr int kSliceMs = 1000;

    struct Entry {
        uint64_t key;
        unsigned interest;
    };

    // Only a wait in progress needs waking: the next one reads the table.
    void wakeWaiter() {
        bool waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting = waiting_;
        }
        if (waiting) wake();
    }

    // The array for WSAPoll: the wake-up socket first, then every socket with
    // an interest (a parked one is left out). With mutex_ held.
    void rebuild() {
        fds_.clear();
        keys_.clear();
        WSAPOLLFD w{};
        w.fd = wake_;
        w.events = POLLRDNORM;
        fds_.push_back(w);
        keys_.push_back(0);
        for (const auto& [s, e] : table_) {
            if (e.interest == kPollNone) continue;
            WSAPOLLFD p{};
            p.fd = sock(s);
            p.events = pollEvents(e.interest);
            fds_.push_back(p);
            keys_.push_back(e.key);
        }
        changed_ = false;
    }

    void drainWake() {
        char buf[64];
        while (::recv(wake_, buf, sizeof buf, 0) > 0) {
        }
        // Cleared only after draining (see the epoll poller): a wake-up
        // drained with the others is seen by the caller after this wait.
        pending_.store(false, std::memory_order_release);
    }

    SOCKET wake_;
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::unordered_map<SocketHandle, Entry> table_;
    bool changed_ = true;
    bool waiting_ = false;
    // The waiter's copy of the table (only the waiting thread touches it).
    std::vector<WSAPOLLFD> fds_;
    std::vector<uint64_t> keys_;
};

}  // namespace

std::unique_ptr<Poller> Poller::create() {
    if (!startup()) return nullptr;
    const SOCKET w = openLoopbackWakeSocket();
    if (w == INVALID_SOCKET) {
        cleanup();
        return nullptr;
    }
    return std::make_unique<WsaPoller>(w);
}

}  // namespace rtk::os
