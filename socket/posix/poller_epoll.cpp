// Socket readiness on Linux: epoll (level-triggered) with an eventfd as the
// wake-up channel.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "socket/poller.h"

namespace rtk::os {
namespace {

// The wake-up channel's key; the loop's keys start at 1.
constexpr uint64_t kWakeKey = 0;
constexpr int kMaxEvents = 256;

uint32_t epollEvents(unsigned interest) {
    uint32_t e = 0;
    if (interest & kPollReadable) e |= EPOLLIN;
    if (interest & kPollWritable) e |= EPOLLOUT;
    return e;
}

class EpollPoller final : public Poller {
  public:
    EpollPoller(int epoll, int wakeFd) : epoll_(epoll), wakeFd_(wakeFd) {}
    ~EpollPoller() override {
        ::close(wakeFd_);
        ::close(epoll_);
    }

    bool add(SocketHandle s, uint64_t key, unsigned interest) override {
        // A parked socket is not in the epoll set at all: epoll reports
        // errors and hang-ups whatever the interest, and level-triggered
        // that would wake every wait.
        if (interest == kPollNone) return true;
        return control(EPOLL_CTL_ADD, s, key, interest);
    }

    bool modify(SocketHandle s, uint64_t key, unsigned interest) override {
        if (interest == kPollNone) {
            remove(s);
            return true;
        }
        if (control(EPOLL_CTL_MOD, s, key, interest)) return true;
        return errno == ENOENT && control(EPOLL_CTL_ADD, s, key, interest);
    }

    void remove(SocketHandle s) override {
        epoll_event ev{};
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, static_cast<int>(s), &ev);
    }

    bool wait(std::chrono::nanoseconds timeout, std::vector<PollEvent>& out) override {
        out.clear();
        epoll_event events[kMaxEvents];
        const int n = waitFor(events, timeout);
        if (n < 0) return errno == EINTR;  // a signal: the caller looks again
        for (int i = 0; i < n; ++i) {
            const epoll_event& e = events[i];
            if (e.data.u64 == kWakeKey) {
                drainWake();
                continue;
            }
            unsigned flags = kPollNone;
            if (e.events & EPOLLIN) flags |= kPollReadable;
            if (e.events & EPOLLOUT) flags |= kPollWritable;
            if (e.events & (EPOLLERR | EPOLLHUP)) flags |= kPollFailed;
            out.push_back({e.data.u64, flags});
        }
        return true;
    }

    void wake() override {
        if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
        const uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

  private:
    bool control(int op, SocketHandle s, uint64_t key, unsigned interest) {
        epoll_event ev{};
        ev.events = epollEvents(interest);
        ev.data.u64 = key;
        return ::epoll_ctl(epoll_, op, static_cast<int>(s), &ev) == 0;
    }

    void drainWake() {
        uint64_t count = 0;
        while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        // Cleared only after the read: a wake() that came in between was
        // read with the others (its work is picked up after this wait), and
        // the flag cannot stay set with nothing left to read, which would
        // swallow every later wake-up.
        wakePending_.store(false, std::memory_order_release);
    }

    int waitFor(epoll_event* events, std::chrono::nanoseconds timeout) {
#ifdef SYS_epoll_pwait2
        // Nanosecond time-outs where the kernel has them (5.11 and later).
        if (precise_.load(std::memory_order_relaxed)) {
            timespec ts{};
            timespec* limit = nullptr;
            if (timeout.count() >= 0) {
                ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
                ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
                limit = &ts;
            }
            const long n = ::syscall(SYS_epoll_pwait2, epoll_, events, kMaxEvents, limit, nullptr, 0);
            if (n >= 0 || errno != ENOSYS) return static_cast<int>(n);
            precise_.store(false, std::memory_order_relaxed);
        }
#endif
        // Milliseconds, rounded up: a timer is never reported early.
        int ms = -1;
        if (timeout.count() >= 0) {
            const long long up = (timeout.count() + 999999) / 1000000;
            ms = up > INT_MAX ? INT_MAX : static_cast<int>(up);
        }
        return ::epoll_wait(epoll_, events, kMaxEvents, ms);
    }

    int epoll_;
    int wakeFd_;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> precise_{true};
};

}  // namespace

std::unique_ptr<Poller> Poller::create() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return nullptr;
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (wakeFd < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
        if (wakeFd >= 0) ::close(wakeFd);
        ::close(ep);
        return nullptr;
    }
    return std::make_unique<EpollPoller>(ep, wakeFd);
}

}  // namespace rtk::os
