// What the event loop holds for a link driven on it (socket/link_loop.cpp).
// Internal to the link manager.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "socket/event_loop.h"
#include "socket/link_manager.h"
#include "socket/tcp_connector.h"

namespace rtk {

struct LinkManager::LoopDrive {
    LoopDrive(EventLoop& l, std::weak_ptr<void> o, DiagnosticFn fn, void* fnOwner)
        : loop(l), owner(std::move(o)), diagnostics(fn), diagnosticsOwner(fnOwner), connector(l) {}

    EventLoop& loop;
    const std::weak_ptr<void> owner;
    const DiagnosticFn diagnostics;
    void* const diagnosticsOwner;
    TcpConnector connector;

    // What the loop holds for the link (guarded by the manager's mutex_).
    bool connecting = false;
    EventLoop::WatchId watch = EventLoop::WatchId::None;
    std::shared_ptr<Connection> watched;  // open while watched
    EventLoop::TimerId idleTimer = EventLoop::TimerId::None;
    EventLoop::TimerId pauseTimer = EventLoop::TimerId::None;  // hold, failure pause or retry

    // A hold asked for by the event running now.
    bool holdRequested = false;
    std::chrono::milliseconds holdFor{0};
    std::function<void()> holdThen;
};

}  // namespace rtk
