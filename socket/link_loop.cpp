// A TCP stream link (the device link, or the caster link) driven from an
// event loop: the same events, lines, codes and pauses as a polling step
// (link_manager.cpp), but no thread of its own. The connect runs through a
// TcpConnector, the socket is watched for reading and drained in the
// handler, and every pause is a timer:
//   - a name look-up: polled from a timer (the loop never waits for the
//     system's resolver) until it answers or the connect bound has passed;
//   - a failed connect: the log line at once, the error event after the
//     kind's pause (device: "Connect failed(-1)" printed and 1002 after 3 s;
//     caster: 1012 after 2 s, nothing printed), a new attempt one idle
//     period later;
//   - the end of the stream or a receive error: no reading, then after 1 s
//     the error event (device: "Receive failed(-1)" printed and 1003;
//     caster: 1013, nothing printed), and a new connect one idle period
//     later;
//   - a hold asked for by an event (holdReading): no reading until it ends;
//   - the data event of length 0 after an idle period without data.
// A send on the loop thread never waits for the socket: what it does not take
// at once waits in the connection's queue, the socket's watch adds writing
// until the queue is drained, and a timer breaks the link when the oldest
// queued block is not handed over within the send bound.
// Every callback checks the slot's generation: a close makes everything armed
// before it stale, and it ends the pauses early without a report.
#include "socket/link_loop.h"

#include <cstdio>
#include <string>
#include <vector>

#include "socket/link_manager.h"
#include "socket/stream_reader.h"
#include "socket/timing.h"

namespace rtk {

namespace {
constexpr uint64_t kNoGeneration = ~uint64_t{0};
// How often a name look-up under way is asked for its answer (real time).
constexpr std::chrono::milliseconds kLookupPollPeriod{15};

constexpr LoopLinkTraits kDeviceTraits{
    std::chrono::milliseconds(3000), true, "Connect failed", 1002, "Receive failed", 1003, 1u, true};
constexpr LoopLinkTraits kSourceNodeTraits{std::chrono::milliseconds(2000),
                                           false,
                                           "SourceNode Connect failed",
                                           1012,
                                           "SourceNode Receive failed",
                                           1013,
                                           0u,
                                           false};
}  // namespace

const LoopLinkTraits& loopLinkTraits(LinkKind kind) {
    return kind == LinkKind::DeviceTcp ? kDeviceTraits : kSourceNodeTraits;
}

void LinkManager::driveOnLoop(EventLoop& loop, std::weak_ptr<void> owner, DiagnosticFn diagnostics,
                              void* diagnosticsOwner, LinkKind kind) {
    if (kind != LinkKind::DeviceTcp && kind != LinkKind::SourceNodeTcp) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (drive_) return;
    drive_ = std::make_unique<LoopDrive>(loop, std::move(owner), diagnostics, diagnosticsOwner,
                                         *slotFor(linkIdOf(kind)), kind);
}

// One callback of the loop for the link of `generation` (kNoGeneration: the
// current one), with its owner held (see loopCallback): the callback counts
// as the link's step (eventCurrent(), pause(), close() inside it), and
// nothing runs once the link was closed.
template <class Body>
void LinkManager::loopTurn(uint64_t generation, Body&& body) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation == kNoGeneration) generation = drive_->slot.generation;
        if (stale(drive_->slot, generation) || drive_->slot.linkId != drive_->kind) return;
        stepSlot_ = &drive_->slot;
        stepGeneration_ = generation;
    }
    // A host that ends this thread inside a callback (a forced unwind) cuts
    // the turn short wherever it was: the link is looked at again by the
    // loop's next thread, after the step's mark is gone.
    struct CutShort {
        LinkManager& m;
        uint64_t generation;
        bool finished = false;
        ~CutShort() {
            if (!finished) m.loopRecoverLater(generation);
        }
    } cut{*this, generation};
    const StepRunning running(*this);
    const DiagnosticScope lines(drive_->diagnostics, drive_->diagnosticsOwner);
    runGuarded([&] { body(generation); });
    cut.finished = true;
}

void LinkManager::loopRecoverLater(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drive_ || stale(drive_->slot, generation)) return;
    drive_->loop.after(EventLoop::Clock::duration::zero(),
                       loopCallback(generation, &LinkManager::loopRecover));
}

// After a turn cut short: whatever the turn would have gone on with (reading,
// a hold asked for, a new connect) starts again, unless a pause or a connect
// under way goes on by itself.
void LinkManager::loopRecover(uint64_t generation) {
    LoopDrive& d = *drive_;
    bool reading;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(drive_->slot, generation)) return;
        if (d.pauseTimer != EventLoop::TimerId::None || d.connecting) return;
        if (!drive_->slot.connection) {
            loopKick();
            return;
        }
        reading = d.reading;
    }
    if (reading) {
        loopRead(generation, false);
    } else {
        loopAfterEvent(generation, false);
    }
}

// A callback for the loop: it holds the owner while it runs, and does nothing
// once the owner is gone (the manager with it).
std::function<void()> LinkManager::loopCallback(uint64_t generation, void (LinkManager::*step)(uint64_t)) {
    return [this, owner = drive_->owner, generation, step] {
        const std::shared_ptr<void> keep = owner.lock();
        if (!keep) return;
        loopTurn(generation, [this, step](uint64_t g) { (this->*step)(g); });
    };
}

void LinkManager::loopKick() {
    LoopDrive& d = *drive_;
    if (d.connecting || d.pauseTimer != EventLoop::TimerId::None || d.watched) return;
    if (!drive_->slot.needsConnect || drive_->slot.linkId != d.kind) return;
    const uint64_t generation = drive_->slot.generation;
    d.pauseTimer =
        d.loop.after(EventLoop::Clock::duration::zero(), loopCallback(generation, &LinkManager::loopConnect));
}

void LinkManager::loopConnect(uint64_t generation) {
    LoopDrive& d = *drive_;
    std::string host;
    uint16_t port;
    NameLookup before;  // one of a link closed before: stale
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d.pauseTimer = EventLoop::TimerId::None;
        if (!drive_->slot.needsConnect || d.connecting) return;
        d.connecting = true;
        host = drive_->slot.host;
        port = drive_->slot.port;
        before = std::move(d.lookup);
    }
    before.abandon();
    char portText[8];
    formatText(portText, sizeof portText, "%d", port);
    // A name look-up: an address in numbers is answered at once; a name is
    // polled from a timer until it is answered or the connect bound has
    // passed, and a close gives it up. The loop never waits for it.
    NameLookup lookup = NameLookup::start(host, portText);
    std::vector<os::ResolvedAddress> addresses;
    os::ConnectCause cause = os::ConnectCause::Other;
    const os::LookupState state = lookup.poll(addresses, &cause);
    if (state == os::LookupState::InProgress) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(drive_->slot, generation)) return;
        d.lookup = std::move(lookup);
        d.lookupHost = host;
        d.lookupPort = portText;
        d.lookupDue = EventLoop::Clock::now() + connectTimeout_;
        d.pauseTimer =
            d.loop.after(kLookupPollPeriod, loopCallback(generation, &LinkManager::loopLookupPoll));
        return;
    }
    loopLookedUp(generation, state == os::LookupState::Resolved, std::move(addresses), cause, host, portText);
}

void LinkManager::loopLookupPoll(uint64_t generation) {
    LoopDrive& d = *drive_;
    NameLookup done;
    std::vector<os::ResolvedAddress> addresses;
    os::ConnectCause cause = os::ConnectCause::LookupFailed;  // no answer within the bound
    os::LookupState state;
    std::string host, port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d.pauseTimer = EventLoop::TimerId::None;
        if (stale(drive_->slot, generation) || !d.lookup.active()) return;
        state = d.lookup.poll(addresses, &cause);
        if (state == os::LookupState::InProgress && EventLoop::Clock::now() < d.lookupDue) {
            d.pauseTimer =
                d.loop.after(kLookupPollPeriod, loopCallback(generation, &LinkManager::loopLookupPoll));
            return;
        }
        done = std::move(d.lookup);
        host = std::move(d.lookupHost);
        port = std::move(d.lookupPort);
    }
    done.abandon();
    loopLookedUp(generation, state == os::LookupState::Resolved, std::move(addresses), cause, host, port);
}

void LinkManager::loopLookedUp(uint64_t generation, bool found, std::vector<os::ResolvedAddress> addresses,
                               os::ConnectCause cause, const std::string& host, const std::string& port) {
    LoopDrive& d = *drive_;
    if (!found || addresses.empty()) {
        logOut("incorrect server/peer address, %s, %s\n", host.c_str(), port.c_str());
        loopConnectFailed(generation, cause);
        return;
    }
    std::weak_ptr<void> owner = d.owner;
    d.connector.cancel();  // an attempt of a link closed before: stale
    d.connector.start(std::move(addresses), connectTimeout_, EventLoop::Scale::Real,
                      [this, owner, generation](ConnectResult r) {
                          const std::shared_ptr<void> keep = owner.lock();
                          if (!keep) {
                              if (r.socket != os::kNoSocket) os::closeHandle(r.socket);
                              return;
                          }
                          const os::SocketHandle s = r.socket;
                          bool ran = false;
                          loopTurn(generation, [&](uint64_t g) {
                              ran = true;
                              loopConnectDone(g, std::move(r));
                          });
                          if (!ran && s != os::kNoSocket) os::closeHandle(s);
                      });
}

void LinkManager::loopConnectDone(uint64_t generation, ConnectResult result) {
    LoopDrive& d = *drive_;
    std::string host;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d.connecting = false;
        host = drive_->slot.host;
        port = drive_->slot.port;
    }
    if (result.status != ConnectStatus::Connected) {
        logOut("unable to connect to %s:%u\n", host.c_str(), static_cast<unsigned>(port));
        os::ConnectCause cause = os::ConnectCause::Other;
        if (result.status == ConnectStatus::Refused) {
            cause = os::ConnectCause::Refused;
        } else if (result.status == ConnectStatus::TimedOut) {
            cause = os::ConnectCause::TimedOut;
        } else if (result.error != 0) {
            cause = os::connectCauseOf(result.error);
        }
        loopConnectFailed(generation, cause);
        return;
    }
    const os::SocketHandle s = result.socket;
    logOut("connected to %s:%u\n", host.c_str(), static_cast<unsigned>(port));
    if (d.traits.tuned) {
        os::setNoDelay(s);
        const int sndbuf = os::sendBufferSize(s);
        if (sndbuf >= 0 && sndbuf < 32768) os::setSendBufferSize(s, 32768);
    }
    auto c = std::make_shared<Connection>(s);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(drive_->slot, generation)) return;  // c closes the socket
        drive_->slot.connection = c;
        drive_->slot.needsConnect = false;
        drive_->slot.connectFailures = 0;
        drive_->slot.idleDue = std::chrono::steady_clock::now();  // the first read reports even nothing
    }
    raiseConnected(drive_->slot, generation);
    loopAfterEvent(generation, false);
}

void LinkManager::loopConnectFailed(uint64_t generation, os::ConnectCause cause) {
    LoopDrive& d = *drive_;
    std::string why;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d.connecting = false;
        if (stale(drive_->slot, generation)) return;
        why = connectFailureText(drive_->slot.host, drive_->slot.port, cause);
    }
    raiseLog(drive_->slot, generation, why.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    if (stale(drive_->slot, generation)) return;
    ++drive_->slot.connectFailures;
    // The pause before the report, then a new attempt one idle period later.
    d.pauseTimer =
        d.loop.after(d.traits.connectPause, loopCallback(generation, &LinkManager::loopConnectReport),
                     EventLoop::Scale::Library);
}

void LinkManager::loopConnectReport(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drive_->pauseTimer = EventLoop::TimerId::None;
    }
    const LoopLinkTraits& traits = drive_->traits;
    if (traits.printed) logTo(stderr, "Connect failed(%d)\n", -1);
    raiseError(drive_->slot, generation, traits.connectFailed, traits.connectFailedCode);
    loopRetry(generation);
}

// A new connect one idle period later (as a polling thread's next step).
void LinkManager::loopRetry(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    LoopDrive& d = *drive_;
    if (stale(drive_->slot, generation) || d.pauseTimer != EventLoop::TimerId::None || d.connecting) return;
    d.pauseTimer = d.loop.after(kIdleDataPeriod, loopCallback(generation, &LinkManager::loopConnect),
                                EventLoop::Scale::Library);
}

// After an event that may have asked for a hold: hold, or (go on) reading.
void LinkManager::loopAfterEvent(uint64_t generation, bool fromData) {
    LoopDrive& d = *drive_;
    std::function<void()> then;
    EventLoop::TimerId idle = EventLoop::TimerId::None;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(drive_->slot, generation)) return;
        if (!d.holdRequested) {
            if (d.reading) return;
        } else {
            d.holdRequested = false;
            then = std::move(d.holdThen);
            d.holdThen = nullptr;
            // No reading meanwhile; a send queue goes on draining.
            d.reading = false;
            if (d.watched) loopWatch(generation, d.watched);
            idle = d.idleTimer;
            d.idleTimer = EventLoop::TimerId::None;
            const std::chrono::milliseconds holdFor = d.holdFor;
            d.pauseTimer = d.loop.after(
                holdFor,
                [this, owner = d.owner, generation, then = std::move(then), fromData] {
                    const std::shared_ptr<void> keep = owner.lock();
                    if (!keep) return;
                    loopTurn(generation, [&](uint64_t g) { loopHoldEnded(g, then, fromData); });
                },
                EventLoop::Scale::Library);
            // On the loop thread: this never waits.
            d.loop.cancel(idle);
            return;
        }
    }
    // Not held: read from now on (a connection just made reads at once).
    loopRead(generation, false);
}

void LinkManager::loopHoldEnded(uint64_t generation, const std::function<void()>& then, bool fromData) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drive_->pauseTimer = EventLoop::TimerId::None;
    }
    if (then) {
        if (!beginEvent(drive_->slot, generation)) return;
        const EventEnd end{[this] { endEvent(); }};
        then();
    }
    bool heldAgain;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(drive_->slot, generation)) return;
        heldAgain = drive_->holdRequested;
    }
    if (heldAgain) {
        loopAfterEvent(generation, fromData);
        return;
    }
    // The reading the hold interrupted goes on: a hold inside a data event
    // was within a turn that had received bytes (no idle report for it).
    loopRead(generation, fromData);
}

// One turn of reading: everything the socket holds, up to the budget, one
// data event per block; the data event of length 0 when it is due. Then the
// socket is watched (and the idle timer armed) for the next turn.
void LinkManager::loopRead(uint64_t generation, bool continuing) {
    LoopDrive& d = *drive_;
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(drive_->slot, generation)) return;
        conn = drive_->slot.connection;
    }
    if (!conn) return;
    uint8_t buffer[kReceiveBlock] = {};
    const ReadTurn turn = readAvailable(
        conn->socket(), buffer, sizeof buffer, kReadBudget, [&](const uint8_t* bytes, std::size_t n) {
            raiseData(drive_->slot, generation, d.traits.dataTag, 0, bytes, static_cast<int32_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            return !stale(drive_->slot, generation) && !d.holdRequested;
        });
    switch (turn.end) {
        case ReadEnd::Stopped:
            loopAfterEvent(generation, true);
            return;
        case ReadEnd::Drained:
        case ReadEnd::Budget: {
            const bool hadBytes = turn.bytes > 0 || continuing;
            bool idle;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stale(drive_->slot, generation)) return;
                idle = !hadBytes && std::chrono::steady_clock::now() >= drive_->slot.idleDue;
            }
            if (idle) {
                raiseData(drive_->slot, generation, d.traits.dataTag, 0, buffer, 0);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stale(drive_->slot, generation)) return;
                if (hadBytes || idle)
                    drive_->slot.idleDue = std::chrono::steady_clock::now() + scaled(kIdleDataPeriod);
                if (d.holdRequested) {
                    // the idle event asked for a hold
                } else {
                    if (!d.reading) {
                        d.reading = true;
                        loopWatch(generation, conn);
                    }
                    if (d.idleTimer == EventLoop::TimerId::None) {
                        d.idleTimer =
                            d.loop.at(drive_->slot.idleDue, loopCallback(generation, &LinkManager::loopIdle));
                    }
                    return;
                }
            }
            loopAfterEvent(generation, false);
            return;
        }
        case ReadEnd::Failed:
            logOut("recv() error: %d\n", turn.error);
            break;
        case ReadEnd::Closed:
            break;
    }
    loopReceiveFailed(generation);
}

void LinkManager::loopReadTurn(uint64_t generation) {
    loopRead(generation, false);
}

void LinkManager::loopIdle(uint64_t generation) {
    LoopDrive& d = *drive_;
    bool due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d.idleTimer = EventLoop::TimerId::None;
        if (stale(drive_->slot, generation) || !d.reading) return;
        due = std::chrono::steady_clock::now() >= drive_->slot.idleDue;
        if (!due) {
            d.idleTimer = d.loop.at(drive_->slot.idleDue, loopCallback(generation, &LinkManager::loopIdle));
            return;
        }
    }
    // A turn of reading raises the idle event (the socket holds nothing, or
    // its handler would have run first in this turn of the loop).
    loopRead(generation, false);
}

void LinkManager::loopReceiveFailed(uint64_t generation) {
    LoopDrive& d = *drive_;
    EventLoop::WatchId watch;
    EventLoop::TimerId idle, flushDue, resume;
    std::shared_ptr<Connection> watched;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(drive_->slot, generation)) return;
        resume = d.resumeTimer;
        d.resumeTimer = EventLoop::TimerId::None;
        watch = d.watch;
        d.watch = EventLoop::WatchId::None;
        watched = std::move(d.watched);
        d.reading = false;
        d.flushing = false;
        idle = d.idleTimer;
        d.idleTimer = EventLoop::TimerId::None;
        flushDue = d.flushTimer;
        d.flushTimer = EventLoop::TimerId::None;
        d.pauseTimer = d.loop.after(std::chrono::milliseconds(1000),
                                    loopCallback(generation, &LinkManager::loopReceiveReport),
                                    EventLoop::Scale::Library);
    }
    // On the loop thread: these never wait. The socket stays open until it
    // is no longer watched.
    d.loop.unwatch(watch);
    d.loop.cancel(idle);
    d.loop.cancel(flushDue);
    d.loop.cancel(resume);
    // Bytes still queued can no longer go out: a host send waiting behind
    // them fails now rather than at its bound.
    if (watched && watched->queueDeadline() != Connection::Clock::time_point::max()) watched->shutdown();
}

void LinkManager::loopReceiveReport(uint64_t generation) {
    std::shared_ptr<Connection> old, watched;
    EventLoop::WatchId watch;
    EventLoop::TimerId flushDue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drive_->pauseTimer = EventLoop::TimerId::None;
    }
    const LoopLinkTraits& traits = drive_->traits;
    if (traits.printed) logTo(stderr, "Receive failed(%d)\n", -1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(drive_->slot, generation)) return;
        drive_->slot.needsConnect = true;
        old = std::move(drive_->slot.connection);
        drive_->slot.carry.clear();
        // A send during the pause may have watched the old socket for writing.
        LoopDrive& d = *drive_;
        watch = d.watch;
        d.watch = EventLoop::WatchId::None;
        watched = std::move(d.watched);
        d.flushing = false;
        flushDue = d.flushTimer;
        d.flushTimer = EventLoop::TimerId::None;
    }
    drive_->loop.unwatch(watch);
    drive_->loop.cancel(flushDue);
    watched.reset();
    old.reset();
    raiseError(drive_->slot, generation, traits.receiveFailed, traits.receiveFailedCode);
    loopRetry(generation);
}

// Sends on the loop thread -------------------------------------------------

int32_t LinkManager::loopSend(uint64_t generation, const std::shared_ptr<Connection>& c, const uint8_t* bytes,
                              std::size_t length) {
    switch (c->sendOrQueue(bytes, length, sendTimeout_)) {
        case Connection::SendOutcome::Sent:
            return static_cast<int32_t>(length);
        case Connection::SendOutcome::Failed:
            // The stream is shut down: the read sees its end and reconnects.
            return -1;
        case Connection::SendOutcome::Queued:
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A link closed meanwhile dropped the queue with its connection.
    if (drive_ && !stale(drive_->slot, generation) && drive_->slot.connection == c)
        loopWantFlush(generation, c);
    return static_cast<int32_t>(length);
}

// Sets the socket's watch to what the link needs now: reading unless held,
// writing while the queue waits (a watch of an earlier socket is replaced).
void LinkManager::loopWatch(uint64_t generation, const std::shared_ptr<Connection>& c) {
    LoopDrive& d = *drive_;
    unsigned interest = 0;
    if (d.reading) interest |= static_cast<unsigned>(EventLoop::Interest::Read);
    if (d.flushing) interest |= static_cast<unsigned>(EventLoop::Interest::Write);
    const auto wanted = static_cast<EventLoop::Interest>(interest);
    if (d.watch != EventLoop::WatchId::None && d.watched == c) {
        d.loop.setInterest(d.watch, wanted);
        return;
    }
    const std::shared_ptr<Connection> conn = c;  // `c` may be d.watched itself
    // On the loop thread: this never waits.
    d.loop.unwatch(d.watch);
    d.watch = EventLoop::WatchId::None;
    d.watched.reset();
    if (wanted == EventLoop::Interest::None) return;
    d.watch =
        d.loop.watch(conn->socket(), wanted,
                     [read = loopCallback(generation, &LinkManager::loopReadTurn),
                      flush = loopCallback(generation, &LinkManager::loopFlush)](EventLoop::Readiness r) {
                         // A failure on a socket watched only for writing
                         // is met by the flush's send.
                         if (r.writable || (r.failed && !r.readable)) flush();
                         if (r.readable) read();
                     });
    if (d.watch != EventLoop::WatchId::None) d.watched = conn;
}

// Bytes were queued on `c`: watch for writing, and break the link when the
// oldest of them is still queued at its deadline.
void LinkManager::loopWantFlush(uint64_t generation, const std::shared_ptr<Connection>& c) {
    LoopDrive& d = *drive_;
    if (!d.flushing) {
        d.flushing = true;
        loopWatch(generation, c);
    }
    if (d.flushTimer == EventLoop::TimerId::None) {
        const auto due = c->queueDeadline();
        if (due != Connection::Clock::time_point::max())
            d.flushTimer = d.loop.at(due, loopCallback(generation, &LinkManager::loopFlushDue));
    }
}

void LinkManager::loopFlush(uint64_t generation) {
    LoopDrive& d = *drive_;
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conn = drive_->slot.connection;
    }
    if (!conn) return;
    const Connection::FlushOutcome outcome = conn->flush();
    EventLoop::TimerId flushDue = EventLoop::TimerId::None;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stale(drive_->slot, generation) || drive_->slot.connection != conn) return;
        switch (outcome) {
            case Connection::FlushOutcome::Pending:
                loopWantFlush(generation, conn);
                return;
            case Connection::FlushOutcome::Busy:
                // A host thread's send holds the socket; it asks for the
                // flush again when it is done (loopResumeFlush). The deadline
                // stays armed.
                d.flushing = false;
                loopWatch(generation, conn);
                return;
            case Connection::FlushOutcome::Drained:
            case Connection::FlushOutcome::Failed:
                // Failed: the stream is shut down; the read sees its end.
                d.flushing = false;
                loopWatch(generation, conn);
                flushDue = d.flushTimer;
                d.flushTimer = EventLoop::TimerId::None;
                break;
        }
    }
    d.loop.cancel(flushDue);  // on the loop thread: never waits
}

void LinkManager::loopFlushDue(uint64_t generation) {
    LoopDrive& d = *drive_;
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d.flushTimer = EventLoop::TimerId::None;
        conn = drive_->slot.connection;
    }
    if (!conn) return;
    // Not handed over within its bound: the link breaks as a blocking send
    // that timed out does (the read sees the end of the stream).
    const bool broke = conn->expireQueue(Connection::Clock::now());
    std::lock_guard<std::mutex> lock(mutex_);
    if (stale(drive_->slot, generation) || drive_->slot.connection != conn) return;
    if (broke) {
        d.flushing = false;
        loopWatch(generation, conn);
        return;
    }
    const auto due = conn->queueDeadline();
    if (due != Connection::Clock::time_point::max())
        d.flushTimer = d.loop.at(due, loopCallback(generation, &LinkManager::loopFlushDue));
}

// A timer rather than a posted task: every close path cancels it.
void LinkManager::loopResumeFlush(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drive_ || drive_->slot.connection != c || stale(drive_->slot, drive_->slot.generation)) return;
    LoopDrive& d = *drive_;
    if (d.resumeTimer != EventLoop::TimerId::None) return;
    d.resumeTimer = d.loop.after(EventLoop::Clock::duration::zero(),
                                 loopCallback(d.slot.generation, &LinkManager::loopFlushResumed));
}

void LinkManager::loopFlushResumed(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drive_->resumeTimer = EventLoop::TimerId::None;
    }
    loopFlush(generation);
}

bool LinkManager::holdReading(std::chrono::milliseconds d, std::function<void()> then) {
    if (stepThread_.load() != std::this_thread::get_id()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drive_ || !stepSlot_ || stepSlot_ != &drive_->slot) return false;
    drive_->holdRequested = true;
    drive_->holdFor = d;
    drive_->holdThen = std::move(then);
    return true;
}

// What the loop holds for the link is let go: on the loop thread, or with
// `wait` on a host thread (waiting for a callback of this link that runs),
// at once; otherwise the loop lets go of it in a task of its own, and the
// callbacks, stale by now, do nothing meanwhile.
void LinkManager::loopRelease(bool wait) {
    LoopDrive* drive;
    EventLoop::WatchId watch;
    std::shared_ptr<Connection> watched;
    EventLoop::TimerId idle, pause, flushDue, resume;
    NameLookup lookup;  // given up at once, on any thread
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!drive_) return;
        drive = drive_.get();
        LoopDrive& d = *drive;
        watch = d.watch;
        d.watch = EventLoop::WatchId::None;
        watched = std::move(d.watched);
        d.reading = false;
        d.flushing = false;
        idle = d.idleTimer;
        d.idleTimer = EventLoop::TimerId::None;
        pause = d.pauseTimer;
        d.pauseTimer = EventLoop::TimerId::None;
        flushDue = d.flushTimer;
        d.flushTimer = EventLoop::TimerId::None;
        resume = d.resumeTimer;
        d.resumeTimer = EventLoop::TimerId::None;
        d.connecting = false;
        d.holdRequested = false;
        d.holdThen = nullptr;
        lookup = std::move(d.lookup);
    }
    lookup.abandon();
    EventLoop& loop = drive->loop;
    const auto release = [&loop, watch, idle, pause, flushDue, resume] {
        loop.unwatch(watch);
        loop.cancel(idle);
        loop.cancel(pause);
        loop.cancel(flushDue);
        loop.cancel(resume);
    };
    if (wait || loop.onLoopThread()) {
        drive->connector.cancel();
        release();
        return;
    }
    // A connect under way is left to finish: its result is stale and closed.
    const bool posted = loop.post([release, watched] { release(); });
    // The loop does not run: nothing of it runs either.
    if (!posted) release();
}

void LinkManager::connectOnLoop() {
    EventLoop* loop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!drive_) return;
        loop = &drive_->loop;
    }
    // A loop whose thread a host ended inside a callback (a forced unwind)
    // is stopped; its timers and watches wait for the next thread.
    if (!loop->running() && !loop->onLoopThread()) loop->start();
    std::lock_guard<std::mutex> lock(mutex_);
    if (drive_) loopKick();
}

void LinkManager::detachLoop() {
    loopRelease(!onWorkerThread());
    std::unique_ptr<LoopDrive> drive;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drive = std::move(drive_);
    }
    // The connector's attempt, if any, is abandoned here.
}

void LinkManager::shutdownAtExit() {
    closeAllForShutdown(false);
    // The loop's callbacks are stale now; nothing is waited for, and what the
    // loop holds is kept (the process is ending).
}

}  // namespace rtk
