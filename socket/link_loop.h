// What the event loop holds for a link driven on it (socket/link_loop.cpp).
// Internal to the link manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "socket/event_loop.h"
#include "socket/link_manager.h"
#include "socket/name_lookup.h"
#include "socket/tcp_connector.h"

namespace rtk {

// Ends a running event however the event function is left.
struct EventEnd {
    std::function<void()> end;
    ~EventEnd() { end(); }
};

// Where the kinds of TCP stream link differ on the loop.
struct LoopLinkTraits {
    std::chrono::milliseconds connectPause;  // after a failed connect, before its report
    bool printed;                            // "Connect failed(-1)", "Receive failed(-1)" on standard error
    const char* connectFailed;
    int32_t connectFailedCode;
    const char* receiveFailed;
    int32_t receiveFailedCode;
    uint32_t dataTag;  // the first number of its data events
    bool tuned;        // no delay and a larger send buffer on a new connection
};

// The device link (kind 1), otherwise the caster link (kind 2).
const LoopLinkTraits& loopLinkTraits(LinkKind kind);

struct LinkManager::LoopDrive {
    LoopDrive(EventLoop& l, std::weak_ptr<void> o, DiagnosticFn fn, void* fnOwner, LinkSlot& s, LinkKind k)
        : loop(l),
          owner(std::move(o)),
          diagnostics(fn),
          diagnosticsOwner(fnOwner),
          connector(l),
          slot(s),
          kind(linkIdOf(k)),
          traits(loopLinkTraits(k)) {}

    EventLoop& loop;
    const std::weak_ptr<void> owner;
    const DiagnosticFn diagnostics;
    void* const diagnosticsOwner;
    TcpConnector connector;
    LinkSlot& slot;  // the manager's slot of the link
    const int32_t kind;
    const LoopLinkTraits& traits;

    // What the loop holds for the link (guarded by the manager's mutex_).
    bool connecting = false;
    EventLoop::WatchId watch = EventLoop::WatchId::None;
    std::shared_ptr<Connection> watched;  // open while watched (the watch's socket)
    EventLoop::TimerId idleTimer = EventLoop::TimerId::None;
    EventLoop::TimerId pauseTimer = EventLoop::TimerId::None;  // hold, failure pause, retry or look-up poll
    // The one watch of the socket serves both directions: reading unless
    // held or failed, writing while the connection's send queue waits.
    bool reading = false;
    bool flushing = false;
    EventLoop::TimerId flushTimer = EventLoop::TimerId::None;   // the oldest queued block's deadline
    EventLoop::TimerId resumeTimer = EventLoop::TimerId::None;  // a flush after a host send

    // The name look-up of the connect under way, polled from pauseTimer
    // until it is answered or its bound has passed.
    NameLookup lookup;
    std::string lookupHost;
    std::string lookupPort;
    EventLoop::Clock::time_point lookupDue{};

    // A hold asked for by the event running now.
    bool holdRequested = false;
    std::chrono::milliseconds holdFor{0};
    std::function<void()> holdThen;
};

}  // namespace rtk
