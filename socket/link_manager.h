// The link manager: up to three connections (device, framed, relay slot) and
// their events. It has no thread of its own: its owner calls poll() from one
// polling thread; every event function runs on that thread, inside the step.
// Sends and closes may come from any thread. The device link can instead be
// driven from an event loop (driveOnLoop(), socket/link_loop.cpp): the same
// events, run by the loop's callbacks, with every pause a timer.
//
// The polling thread's loop is poll(id), then waitForStep(id, period), over
// and over. A TCP stream link (kinds 1 and 2) is stepped when its socket has
// something: each step reads everything the socket holds (at most
// kReadBudget bytes, in blocks of kReceiveBlock, one data event per block),
// and a link that received nothing for kIdleDataPeriod raises one data event
// of length 0 instead. A wait ends early when the socket becomes readable,
// the idle event falls due, or a send, configure, close or shutdown wakes it.
// The framed and relay links are stepped once per wait (one receive each).
//
// Safety between threads:
//   - Sends on one connection are serialised and go out whole (a partial send
//     is continued until the whole block is taken). Each send is bounded in
//     time from its call, waiting for an earlier sender included; a block
//     that cannot go out in time breaks the connection (see Connection), so
//     no later sender waits behind it.
//   - A send on the loop thread of a link driven on the loop never waits:
//     what the socket does not take at once is queued on the connection and
//     handed over as the socket becomes writable (sends still go out whole
//     and in call order; see Connection). A send on any other thread waits,
//     within its bound, for that queue to drain before its own block.
//   - A socket is released only when no send or receive uses it any more, so a
//     close racing a step never touches a descriptor that may have been reused.
//   - close() bumps the slot's generation: a step that started earlier raises
//     no further event, its pauses, look-up and connect attempt end early.
//     Called on a host thread, close() also waits for an event already
//     running on another thread to return; inside an event, or on any other
//     library thread (WorkerThread), it does not wait (two library threads
//     could otherwise each wait for the other's event).
//   - The events' bookkeeping is released by RAII, also when the host ends the
//     thread inside an event (a forced unwind).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/event_loop.h"
#include "socket/framed_scanner.h"
#include "socket/poller.h"
#include "socket/socket_primitives.h"
#include "socket/tcp_connector.h"
#include "socket/worker_thread.h"

namespace rtk {

enum class LinkKind : int32_t { None = 0, DeviceTcp = 1, SourceNodeTcp = 2, UdpRelay = 3, FramedTcp = 4 };

// A link id is the number of its kind.
constexpr int32_t linkIdOf(LinkKind kind) {
    return static_cast<int32_t>(kind);
}

using LinkConnectedFn =
    std::function<void(int32_t linkId, const char* address, int32_t port1, int32_t port2)>;
using LinkDataFn =
    std::function<void(int32_t linkId, uint32_t a, uint32_t b, const uint8_t* bytes, int32_t length)>;
using LinkErrorFn = std::function<void(int32_t linkId, const char* message, int32_t code)>;
// A line for the owner's log: raised at once when a connect attempt fails,
// before the pause and the error event ("connect to HOST:PORT failed:
// connection refused").
using LinkLogFn = std::function<void(int32_t linkId, const char* message)>;

inline constexpr std::size_t kReceiveBlock = 4096;
// A TCP stream link that received nothing for this long raises a data event
// of length 0 (subject to the test time scale).
inline constexpr std::chrono::milliseconds kIdleDataPeriod{100};
inline constexpr std::size_t kHostChars = 31;
inline constexpr std::size_t kIdentityChars = 31;
inline constexpr std::size_t kIdentity2Chars = 95;
inline constexpr std::size_t kRelayBufferSize = 8192;
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};
// Relay link: the fixed part of every relay packet, and the longest wait of one
// relay step for a datagram.
inline constexpr std::size_t kRelayHeaderSize = 17;
inline constexpr std::chrono::milliseconds kRelayReceiveWait{100};
// Framed link: header, header + checksum + CR LF, the largest payload a send
// takes (the frame is built in 1024 bytes), the largest frame one receive of
// kReceiveBlock bytes can carry.
inline constexpr std::size_t kFrameHeaderSize = 27;
inline constexpr std::size_t kFrameOverhead = 30;
inline constexpr std::size_t kFramedSendBuffer = 1024;
inline constexpr std::size_t kMaxFramedPayload = kFramedSendBuffer - kFrameOverhead;
inline constexpr std::size_t kMaxFrameSize = kReceiveBlock;

// The first maxChars characters of a text (null: empty).
std::string cutText(const char* text, std::size_t maxChars);

// What the loop thread may queue on one connection: bytes a loop-thread send
// could not hand to the socket at once. A send that would queue more fails
// and breaks the connection, as a send that cannot go out in time does.
inline constexpr std::size_t kSendQueueLimit = 256 * 1024;

// One open socket, shared by the slot and by whoever is using it right now.
// The handle is released when the last user lets go.
//
// A send that fails, or cannot hand its whole block to the socket within its
// bound, breaks the connection: the stream is shut down (the peer never goes
// on reading after half a frame, and the polling step sees the end of the
// stream: a receive failure, then a reconnection) and every later send fails
// at once.
//
// Two ways to send, mixed freely, one order: sendAll() waits for the socket
// (host threads, polling links), sendOrQueue() never waits (the loop thread):
// what the socket does not take at once is queued, each block with its
// deadline (its bound from the call), and flush() hands the queue over as
// the socket becomes writable. sendAll() starts only once the queue is
// empty; sendOrQueue() queues behind a sendAll() under way. The queue goes
// with the connection: shutdown() and every break drop it.
class Connection {
  public:
    using Clock = std::chrono::steady_clock;
    enum class SendOutcome : uint8_t { Sent, Queued, Failed };
    // Drained: nothing queued any more. Pending: the socket took what it
    // could, more waits. Busy: a sendAll() holds the socket; it reports the
    // queue it leaves behind. Failed: the connection is broken.
    enum class FlushOutcome : uint8_t { Drained, Pending, Busy, Failed };

    explicit Connection(SocketHandle s) : socket_(s) {}
    ~Connection() { closeSocket(socket_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SocketHandle socket() const { return socket_; }
    // Breaks the connection (queued bytes dropped, later sends fail) and
    // wakes any call waiting on the socket; the handle stays valid.
    void shutdown() { breakStream(); }
    // Sends the whole block: continues partial sends, waiting for the socket to
    // become writable, until everything is taken or `timeout` (counted from
    // the call, waiting for an earlier sender or the queue included) has
    // passed. Returns the length, or -1. `leftQueued` (optional) is set when
    // a sendOrQueue() queued bytes behind this send meanwhile: the queue's
    // owner flushes them.
    int32_t sendAll(const uint8_t* bytes, std::size_t length, std::chrono::milliseconds timeout,
                    bool* leftQueued = nullptr);
    // Never waits: sends what the socket takes now (nothing while bytes are
    // queued or a sendAll() is under way) and queues the rest, due within
    // `bound` from now. Failed: broken, a send error, or more than `limit`
    // bytes would be queued (which breaks the connection).
    SendOutcome sendOrQueue(const uint8_t* bytes, std::size_t length, std::chrono::milliseconds bound,
                            std::size_t limit = kSendQueueLimit);
    // Hands queued bytes to the socket until it would block.
    FlushOutcome flush();
    // Breaks the connection when the oldest queued block is past its
    // deadline at `now`; returns whether it did.
    bool expireQueue(Clock::time_point now);
    // The deadline of the oldest queued block; time_point::max() when
    // nothing is queued.
    Clock::time_point queueDeadline() const;
    std::size_t queuedBytes() const;
    bool broken() const { return broken_.load(); }

  private:
    struct QueuedBlock {
        std::vector<uint8_t> bytes;
        std::size_t taken = 0;  // handed to the socket already
        Clock::time_point deadline;
    };

    void breakStream();

    SocketHandle socket_;
    mutable std::mutex sendMutex_;  // guards sending_ and the queue
    std::condition_variable sendDone_;
    bool sending_ = false;  // a sendAll() holds the socket
    std::deque<QueuedBlock> queue_;
    std::size_t queuedBytes_ = 0;
    std::atomic<bool> broken_{false};
};

struct LinkSlot {
    int32_t linkId = 0;  // the configured kind, 0 when idle
    uint16_t port = 0;
    bool needsConnect = true;
    std::string host;        // <= 31 characters
    std::string identity1;   // <= 31 characters
    std::string credential;  // <= 31 characters
    std::string identity2;   // <= 95 characters
    uint8_t linkFlag = 0;
    int32_t connectFailures = 0;
    uint64_t generation = 0;  // bumped by every close
    std::shared_ptr<Connection> connection;
    // TCP stream links: when the data event of length 0 is due if nothing
    // arrives (at once on a new connection, as its first step reads).
    std::chrono::steady_clock::time_point idleDue{};

    // Relay slot (kind 3) only.
    uint8_t identity1Number[4] = {};  // most significant byte first
    uint8_t identity2Number[4] = {};
    PeerAddress peerAddress;
    bool loggedIn = false;
    std::vector<uint8_t> diffBuffer;  // accumulator, at most kRelayBufferSize
    // Framed slot (kind 4) only: the stream's scanner, which keeps an
    // incomplete frame for the next block (clear() forgets it).
    FramedScanner carry;
};

class LinkManager {
  public:
    LinkManager();
    ~LinkManager();
    LinkManager(const LinkManager&) = delete;
    LinkManager& operator=(const LinkManager&) = delete;

    void setEvents(LinkConnectedFn connected, LinkDataFn data, LinkErrorFn error);
    // The log event (optional; runs on the polling thread like the others).
    void setLogEvent(LinkLogFn log);
    // Fills the slot of `kind` and returns the kind; 0 for an unknown kind;
    // -1 (nothing stored) for a host name longer than kHostChars, which cut
    // short would name another host. Identity texts are cut to their fields.
    int32_t configure(const char* host, uint16_t port, const char* identity1, const char* credential,
                      const char* identity2, uint8_t linkFlag, int32_t kind);
    // One step of link `linkId`: connect if needed, receive, raise events (a
    // TCP stream link reads everything its socket holds, up to kReadBudget
    // bytes, and raises the data event of length 0 only when it is due; the
    // other kinds receive once). An idle slot is not stepped. Returns 0.
    int32_t poll(int32_t linkId);
    // The polling thread, between two steps of link `linkId`: waits until the
    // link has something for its next step, at most `longest`. For a
    // connected TCP stream link that is bytes or the end of the stream on its
    // socket, or its data event of length 0 falling due; for every link a
    // wake (a send, configure, close, shutdown or wake()). Returns false at
    // once after shutdown().
    bool waitForStep(int32_t linkId, std::chrono::nanoseconds longest);
    // Ends the polling thread's current or next waitForStep() early.
    void wake();
    // Sends the bytes whole on the link. Returns the length; 0 when the link is
    // not configured (nothing sent); -1 when it is not connected or the send
    // failed. Link 3 sends them as one datagram to the relay peer. On the
    // loop thread, for the link driven on the loop, it never waits: the
    // length is returned also when part of the block is queued (see
    // Connection), and a queue not drained within the send bound breaks the
    // link later (a receive failure, then the usual reconnection).
    int32_t send(int32_t linkId, const uint8_t* bytes, std::size_t length);
    // Closes the link (kinds 1 to 4) and makes the slot idle. Returns 0.
    int32_t close(int32_t linkId);
    // Closes every link, ends every pause and connect attempt, and refuses
    // further steps until restart(). Waits for running events as close() does
    // unless `waitForEvents` is false.
    void shutdown(bool waitForEvents = true);
    void restart();

    // Inside an event: false once the link the event belongs to was closed
    // (or the manager shut down) since its step began. What an event goes on
    // delivering should stop then.

    bool eventCurrent() const;

    // A pause inside a step (the owner's event functions use it too): ends
    // early when the stepped link is closed or the manager shut down. Returns
    // true when the full time passed. Durations are subject to the test scale.
    bool pause(std::chrono::milliseconds d);

    // Drives one TCP stream link, the device link (kind 1) or the caster
    // link (kind 2), from `loop` instead of poll() and waitForStep()
    // (socket/link_loop.cpp): connectOnLoop() after configuring the link
    // starts connecting, and every event of the link runs on the loop
    // thread, one turn at a time, its transport lines going to `diagnostics`
    // (with `diagnosticsOwner`; null: printed). Pauses are timers there: none
    // blocks the loop. `owner` (the object that owns this manager) is held
    // while a callback of the link runs; once it is gone no callback does
    // anything. Called once, before connectOnLoop().
    void driveOnLoop(EventLoop& loop, std::weak_ptr<void> owner, DiagnosticFn diagnostics,
                     void* diagnosticsOwner, LinkKind kind = LinkKind::DeviceTcp);
    // Starts connecting the configured link driven on the loop (nothing
    // when it is connected or connecting, or not driven on a loop).
    void connectOnLoop();
    // Forgets the loop after shutdown() (before the loop may go): the link
    // is driven by nothing any more. Not from a callback of the link.
    void detachLoop();
    // Inside an event of a link driven on the loop (on the loop thread):
    // once the event returns, the link reads nothing for `d` (subject to the
    // test time scale), then runs `then` (null: nothing) as a further event
    // of the link, and reads again. A close in between ends the pause early
    // and `then` does not run. False (nothing done) outside such an event:
    // pause() is the way there.
    bool holdReading(std::chrono::milliseconds d, std::function<void()> then);
    // Process exit: closes every link and ends every pause without waiting
    // for anything (a callback may be inside host code).
    void shutdownAtExit();

    void setConnectTimeout(std::chrono::milliseconds t) { connectTimeout_ = t; }
    void setSendTimeout(std::chrono::milliseconds t) { sendTimeout_ = t; }

    // Framed link: wraps a payload in a frame and sends it whole (see
    // framed_link.cpp). Returns 0 when sent; 0 for a link id other than 4
    // (nothing sent); -1 for a payload over kMaxFramedPayload bytes, a link
    // that is not connected, or a failed send.
    int32_t sendFramed(int32_t linkId, uint32_t value, const uint8_t* payload, std::size_t length);
    // Framed link: scans one received block for frames, one data event per
    // frame; an incomplete frame at the end is kept for the next block.
    // Returns 0.
    int32_t parseFramedStream(const uint8_t* bytes, std::size_t count);

    // Relay link: handles one datagram received from the relay peer ("$GL"
    // reply, "$GH", "$GM"; see relay_link.cpp).
    void handleRelayPacket(const uint8_t* packet, std::size_t size);
    std::size_t relayDiffLength();
    bool relayLoggedIn();

    // For tests and diagnostics.
    int32_t connectFailures(int32_t linkId);
    bool connected(int32_t linkId);
    // Bytes queued on the link's connection by sends on the loop thread.
    std::size_t queuedBytes(int32_t linkId);

  private:
    LinkSlot* slotFor(int32_t linkId);  // device 1, relay 2/3, framed 4
    bool stepGone() const;              // called with mutex_ held
    bool mayWaitForEvents() const;      // not on the step's own thread nor on another library thread
    void waitForEvents();
    // Closes every slot and refuses further steps (shutdown() and
    // shutdownAtExit()); `forgetCarry` also drops a framed link's held bytes.
    void closeAllForShutdown(bool forgetCarry);
    bool stale(const LinkSlot& slot, uint64_t generation) const;  // with mutex_ held

    // Event raising: skipped when the slot was closed since the step began.
    bool beginEvent(const LinkSlot& slot, uint64_t generation);
    void endEvent();
    void raiseConnected(LinkSlot& slot, uint64_t generation);
    void raiseData(LinkSlot& slot, uint64_t generation, uint32_t a, uint32_t b, const uint8_t* bytes,
                   int32_t length);
    void raiseError(LinkSlot& slot, uint64_t generation, const char* message, int32_t code);
    void raiseLog(LinkSlot& slot, uint64_t generation, const char* message);

    // What a step starts from: the slot's generation, whether it must
    // connect, and its open connection.
    struct StepState {
        uint64_t generation = 0;
        bool needsConnect = true;
        std::shared_ptr<Connection> connection;
    };
    StepState beginStep(LinkSlot& slot);
    // After a failed receive: pauses 1000 ms, prints "Receive failed(%d)"
    // when asked, and marks the slot for reconnection. False when the link
    // was closed meanwhile (nothing more is to be done or reported).
    bool receiveFailed(LinkSlot& slot, const StepState& step, int32_t result, bool print);

    // What a failed connect does, per link kind: pause, then count, print and
    // report as asked (message null: no event).
    struct ConnectFailure {
        std::chrono::milliseconds pause;
        bool counted;
        bool printed;
        const char* message;
        int32_t code;
    };
    // Connects the slot when the step needs it and raises the connected
    // event. False when the step ends here (failed, or closed meanwhile).
    bool ensureConnected(LinkSlot& slot, StepState& step, const ConnectFailure& failure);

    // A step of the slot chosen for stepSlot_ runs on this thread for the
    // lifetime of the object; its end is marked also when the host ends the
    // thread inside an event.
    struct StepRunning {
        explicit StepRunning(LinkManager& manager);
        ~StepRunning();
        StepRunning(const StepRunning&) = delete;
        StepRunning& operator=(const StepRunning&) = delete;
        LinkManager& m;
    };

    void stepTcp(LinkSlot& slot, int32_t kind);
    void stepRelay(LinkSlot& slot);
    void stepFramed(LinkSlot& slot);
    std::shared_ptr<Connection> connectSlot(LinkSlot& slot, uint64_t generation, bool& cancelled,
                                            std::string* failure = nullptr);
    std::shared_ptr<Connection> openRelay(LinkSlot& slot, uint64_t generation);
    void handleRelay(LinkSlot& slot, uint64_t generation, const uint8_t* packet, std::size_t size);
    int32_t sendRelay(const uint8_t* bytes, std::size_t length);
    // With streamEnded, the stream is over: what still waits is judged (see
    // FramedScanner::finish) and nothing is kept.
    void parseFramed(LinkSlot& slot, uint64_t generation, const uint8_t* bytes, std::size_t count,
                     bool streamEnded = false);

    // The link driven on the loop (socket/link_loop.cpp). With mutex_ held
    // unless said otherwise.
    struct LoopDrive;
    template <class Body>
    void loopTurn(uint64_t generation, Body&& body);  // one callback of the loop
    std::function<void()> loopCallback(uint64_t generation, void (LinkManager::*step)(uint64_t));
    void loopKick();                             // connects soon, unless under way
    void loopRecoverLater(uint64_t generation);  // without mutex_
    void loopRecover(uint64_t generation);
    void loopConnect(uint64_t generation);
    void loopLookupPoll(uint64_t generation);
    void loopLookedUp(uint64_t generation, bool found, std::vector<os::ResolvedAddress> addresses,
                      os::ConnectCause cause, const std::string& host, const std::string& port);
    void loopConnectDone(uint64_t generation, ConnectResult result);
    void loopConnectFailed(uint64_t generation, os::ConnectCause cause);
    void loopConnectReport(uint64_t generation);
    void loopRetry(uint64_t generation);
    void loopRead(uint64_t generation, bool continuing);
    void loopReadTurn(uint64_t generation);
    void loopIdle(uint64_t generation);
    void loopReceiveReport(uint64_t generation);
    void loopAfterEvent(uint64_t generation, bool fromData);
    void loopHoldEnded(uint64_t generation, const std::function<void()>& then, bool fromData);
    void loopReceiveFailed(uint64_t generation);
    void loopRelease(bool wait);  // ends what the loop holds for the link; without mutex_
    // Sends queued on the loop thread (without mutex_ unless said otherwise).
    int32_t loopSend(uint64_t generation, const std::shared_ptr<Connection>& c, const uint8_t* bytes,
                     std::size_t length);
    void loopWatch(uint64_t generation, const std::shared_ptr<Connection>& c);      // with mutex_
    void loopWantFlush(uint64_t generation, const std::shared_ptr<Connection>& c);  // with mutex_
    void loopFlush(uint64_t generation);
    void loopFlushDue(uint64_t generation);
    void loopResumeFlush(const std::shared_ptr<Connection>& c);  // after a host send left bytes queued
    void loopFlushResumed(uint64_t generation);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // What waitForStep() waits on (null when the system refused one: a wait
    // then ends only at the idle event, after `longest`, or at a close or
    // shutdown). The events vector belongs to the polling thread.
    std::unique_ptr<os::Poller> waiter_;
    std::vector<os::PollEvent> ready_;
    LinkSlot device_;
    LinkSlot framed_;
    LinkSlot relay_;
    LinkConnectedFn onConnected_;
    LinkDataFn onData_;
    LinkErrorFn onError_;
    LinkLogFn onLog_;
    bool shutdown_ = false;
    int eventsRunning_ = 0;
    std::atomic<std::thread::id> stepThread_{};
    LinkSlot* stepSlot_ = nullptr;  // slot of the running step (guarded by mutex_)
    uint64_t stepGeneration_ = 0;
    std::chrono::milliseconds connectTimeout_ = kDefaultConnectTimeout;
    std::chrono::milliseconds sendTimeout_ = kDefaultSendTimeout;
    std::unique_ptr<LoopDrive> drive_;
};

// The transport's operations as free functions over a manager. A null manager
// prints "device data is null\n" (sends: "send data is null\n") and gives -1.
LinkManager* createLinkManager();
int32_t setLinkEvents(LinkManager* m, LinkConnectedFn connected, LinkDataFn data, LinkErrorFn error);
int32_t configureLink(LinkManager* m, const char* host, uint16_t port, const char* identity1,
                      const char* credential, const char* identity2, uint8_t linkFlag, int32_t kind);
int32_t pollLink(LinkManager* m, int32_t linkId);
int32_t sendOnLink(LinkManager* m, int32_t linkId, const uint8_t* bytes, std::size_t length);
int32_t closeLink(LinkManager* m, int32_t linkId);
int32_t cleanupLinks(LinkManager* m);
// Framed send on the framed slot (see LinkManager::sendFramed).
int32_t sendFramed(LinkManager* m, int32_t linkId, uint32_t value, const uint8_t* payload,
                   std::size_t length);

// Relay packets, sent with one udpSend to `peer`. The identity fields are the
// relay slot's four-byte numbers, most significant byte first; the second
// identity comes first, as the relay slot stores them. Return udpSend's result.
int32_t sendGLPacket(SocketHandle s, const PeerAddress& peer, const uint8_t identity2[4],
                     const uint8_t identity1[4], uint8_t linkFlag);
int32_t sendGHPacket(SocketHandle s, const PeerAddress& peer, const uint8_t identity2[4],
                     const uint8_t identity1[4], uint8_t linkFlag);

// The relay log-in number of an identity text (configure() kind 3): the
// decimal value of the text, converted like atoi but defined for every input
// (leading blanks, optional sign, digits up to the first other character; no
// digits give 0; a value outside the signed 32-bit range is clamped). The
// library's default identity texts have relay numbers of their own.
enum class RelayIdentity { First, Second };
uint32_t relayIdentityNumber(const char* text, RelayIdentity which);

}  // namespace rtk
