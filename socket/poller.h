// Socket readiness for the event loop: one waiter thread, registrations from
// any thread, and a wake-up that ends a wait early. One implementation per
// platform (epoll and an eventfd on Linux, WSAPoll and a loopback datagram
// socket on Windows), chosen by CMake like the rest of the platform layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "socket/platform.h"

namespace rtk::os {

// What a registration waits for, and what a wait reports (bit set).
enum PollFlags : unsigned {
    kPollNone = 0,
    kPollReadable = 1u << 0,  // data, a pending connection, or end of stream
    kPollWritable = 1u << 1,  // room to send, or a connect that completed
    kPollFailed = 1u << 2,    // error or hang-up (reported whatever the interest)
};

// One ready socket, named by the key it was registered with.
struct PollEvent {
    uint64_t key = 0;
    unsigned flags = kPollNone;
};

class Poller {
  public:
    // A poller with its wake-up channel; null when the system refused one
    // (out of descriptors, no socket library).
    static std::unique_ptr<Poller> create();

    virtual ~Poller() = default;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Registrations: any thread, also while another thread waits (a wait in
    // progress sees the change). One registration per socket; `interest` is a
    // set of kPollReadable and kPollWritable, and none parks the socket (no
    // report at all, not even of a failure, until an interest is set again).
    // `key` names the socket in what wait() reports: any value but 0, which
    // the wake-up channel uses. False when the system refused (a handle that
    // is no socket, a socket already registered).
    virtual bool add(SocketHandle s, uint64_t key, unsigned interest) = 0;
    virtual bool modify(SocketHandle s, uint64_t key, unsigned interest) = 0;
    // Forgets the socket. Call it before the handle is closed.
    virtual void remove(SocketHandle s) = 0;

    // Waits until a registered socket is ready, wake() is called or `timeout`
    // has passed (negative: no limit). It never returns before the time-out
    // unless something happened (a wake-up, a signal). Replaces `out` with
    // what is ready; an empty `out` means time-out, wake-up or signal. One
    // thread waits at a time. False on a system error (`out` is empty then).
    virtual bool wait(std::chrono::nanoseconds timeout, std::vector<PollEvent>& out) = 0;

    // Ends the current or the next wait early. Any thread. A wake-up is a
    // hint, not a count: several are merged into one, and one that comes
    // while a wait is returning may end that wait instead of the next, so
    // the waiter looks for its work after every wait.
    virtual void wake() = 0;

  protected:
    Poller() = default;
};

}  // namespace rtk::os
