// Small fixtures of the event loop tests: a connected loopback TCP pair, a
// wait for a condition, and a barrier that lets the loop catch up.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "socket/event_loop.h"
#include "socket/platform.h"
#include "tools/sim/net.h"

namespace rtktest {

// A connected TCP pair on 127.0.0.1: `local` (non-blocking) is the end the
// loop watches, `peer` the end the test drives.
struct LoopbackPair {
    int local = -1;
    int peer = -1;

    LoopbackPair() {
        namespace net = rtksim::net;
        uint16_t port = 0;
        const int listener = net::listenLoopback(0, port);
        peer = net::connectLoopback(port);
        bool ready = false;
        if (listener >= 0 && peer >= 0 && net::waitReadable(&listener, &ready, 1, 10000) == 1)
            local = net::acceptClient(listener);
        net::closeFd(listener);
        if (local >= 0) rtk::os::setNonBlocking(local, true);
    }
    ~LoopbackPair() {
        closeLocal();
        rtksim::net::closeFd(peer);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return local >= 0 && peer >= 0; }
    rtk::os::SocketHandle handle() const { return local; }
    bool send(const std::string& bytes) const {
        return rtksim::net::sendAll(peer, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    void closeLocal() {
        rtksim::net::closeFd(local);
        local = -1;
    }
};

// Waits until pred() holds, checking every millisecond; false after `limit`.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Three round trips through the loop, each a turn after the one before:
// every readiness that was there before the call has been dispatched by the
// time it returns (the second turn's wait began after it, and that turn's
// handlers ran before the third round trip's task).
inline void settle(rtk::EventLoop& loop) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.runAndWait([] {}));
}

}  // namespace rtktest
