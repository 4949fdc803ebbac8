/*
 * Drives the links a caller configures: a device stream, a relay slot shared by the source-node
 * stream and the relay datagram link, and a framed stream, each held in a slot guarded by mutex_.
 * The caller sets the events, configures a link, then calls poll() again and again, with
 * waitForStep() between calls; each step connects if needed, reads, and raises events. Each slot
 * carries a generation that close(), shutdown and a transport change raise, so any step, connect
 * or event started under an older generation sees itself stale and stops. Connection serialises
 * sends: callers block in sendAll(), while the loop queues with sendOrQueue() and drains with
 * flush(), and breakStream() ends the stream on failure.
 */
#include "socket/link_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket/link_loop.h"
#include "socket/stream_reader.h"
#include "socket/timing.h"

namespace rtk {

// Copies at most maxChars characters, stopping at the first NUL, so text need not be terminated
// within maxChars: "abcdef" with 3 gives "abc", and null gives an empty string.
std::string cutText(const char* text, std::size_t maxChars) {
    if (!text) return {};
    std::size_t n = 0;
    while (n < maxChars && text[n] != '\0') ++n;
    return std::string(text, n);
}
namespace {

// Most significant byte first: 0x01020304 is stored as 01 02 03 04.
void storeBigEndian(uint8_t out[4], uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// Relay log-in numbers of the library's default identity texts. They are the
// numbers the relay peer knows that identity by (the log-in packet carries
// 00 98 BE 7D and 01 31 4C 47); they are not the decimal values of the texts,
// the second of which does not even fit 32 bits.
struct RelayAccount {
    const char* text;
    RelayIdentity which;
    uint32_t number;
};
constexpr RelayAccount kRelayAccounts[] = {
    {"76697388", RelayIdentity::First, 10010237u},
    {"6163140266", RelayIdentity::Second, 20008007u},
};

}  // namespace

// The table applies only when both the text and the identity match, so a table text given for the
// other identity gets the generic reading below; null gives 0.
uint32_t relayIdentityNumber(const char* text, RelayIdentity which) {
    if (!text) return 0;
    for (const RelayAccount& a : kRelayAccounts) {
        if (a.which == which && std::strcmp(a.text, text) == 0) return a.number;
    }
    // atoi's reading of the text, without its undefined overflow.
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    // Only one sign is taken; a second sign ends the digits and leaves the value at 0.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{1} << 31;  // |INT32_MIN|
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > kLimit) value = kLimit;  // saturates; keeps reading digits
    }
    // Worked through: "-2147483649" saturates at 2^31, then negates to INT32_MIN; "99999999999"
    // also saturates at 2^31, then is clamped to INT32_MAX.
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    // A negative value comes out as its two's-complement bit pattern, so "-1" gives 0xFFFFFFFF.
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// The broken flag is set and the queue is emptied under the lock, so no flush or queueing that
// starts later sees stale blocks. The notify after the lock lets a sendAll() waiting for its turn
// see broken_ and return -1.
void Connection::breakStream() {
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        broken_.store(true);
        queue_.clear();
        queuedBytes_ = 0;
    }
    sendDone_.notify_all();
    // Half a block on the wire would corrupt the peer's stream, and a stream
    // that takes nothing holds every later command: end it. The polling step
    // (or the loop's read) then sees the end of the stream and reconnects.
    os::shutdownBoth(socket_);
}

// Returns length once every byte is out, and -1 if the turn did not come before the deadline, the
// stream was already broken, or the socket failed or stalled past the deadline. The same deadline
// covers both the wait for the turn and the sending.
int32_t Connection::sendAll(const uint8_t* bytes, std::size_t length, std::chrono::milliseconds timeout,
                            bool* leftQueued) {
    const auto deadline = Clock::now() + timeout;
    {
        // One sender at a time, behind whatever the loop queued; waiting
        // counts against this send's bound, and a broken stream ends the
        // wait at once.
        std::unique_lock<std::mutex> lock(sendMutex_);
        if (!sendDone_.wait_until(lock, deadline,
                                  [&] { return (!sending_ && queue_.empty()) || broken_.load(); }))
            return -1;
        if (broken_.load()) return -1;
        sending_ = true;
    }
    // Runs on every exit after the turn was taken, so sending_ is always cleared. It also tells
    // the caller whether the loop queued blocks during the send, because those blocks can only be
    // flushed once sending_ is false again.
    struct Done {
        Connection& c;
        bool* leftQueued;
        ~Done() {
            {
                std::lock_guard<std::mutex> lock(c.sendMutex_);
                c.sending_ = false;
                if (leftQueued) *leftQueued = !c.queue_.empty();
            }
            c.sendDone_.notify_all();
        }
    } done{*this, leftQueued};
    std::size_t sent = 0;
    while (sent < length) {
        const int32_t n = tcpSend(socket_, bytes + sent, length - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const auto now = Clock::now();
        // A result of 0 means the socket took nothing this time, and that is retried until the
        // deadline. A stall at the deadline breaks the stream instead of leaving a block half
        // sent.
        if (n < 0 || now >= deadline) {
            breakStream();
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Waits in slices of at most 100 ms: with 250 ms left, the waits are 100, 100, then 50 ms.
        os::waitWritable(socket_, std::min(left, std::chrono::milliseconds(100)));
    }
    return static_cast<int32_t>(length);
}

// For the loop thread, which never blocks: it sends what the socket takes and queues the rest with
// a deadline of now plus bound. Queueing past limit breaks the stream and returns Failed.
Connection::SendOutcome Connection::sendOrQueue(const uint8_t* bytes, std::size_t length,
                                                std::chrono::milliseconds bound, std::size_t limit) {
    std::unique_lock<std::mutex> lock(sendMutex_);
    if (broken_.load()) return SendOutcome::Failed;
    std::size_t sent = 0;
    // Sends directly only when no sendAll() holds the socket and nothing is queued, so bytes never
    // overtake earlier bytes.
    if (!sending_ && queue_.empty()) {
        // The socket is free: what it takes now goes out at once.
        while (sent < length) {
            const int32_t n = tcpSend(socket_, bytes + sent, length - sent);
            if (n == 0) break;
            if (n < 0) {
                lock.unlock();
                breakStream();
                return SendOutcome::Failed;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (sent == length) return SendOutcome::Sent;
    }
    const std::size_t rest = length - sent;
    // Example: with limit 1000 and 900 bytes queued, a remainder of 200 gives 1100, which breaks
    // the stream instead of growing the queue.
    if (queuedBytes_ + rest > limit) {
        lock.unlock();
        breakStream();
        return SendOutcome::Failed;
    }
    queue_.push_back({std::vector<uint8_t>(bytes + sent, bytes + length), 0, Clock::now() + bound});
    queuedBytes_ += rest;
    return SendOutcome::Queued;
}

Connection::FlushOutcome Connection::flush() {
    std::unique_lock<std::mutex> lock(sendMutex_);
    if (broken_.load()) return FlushOutcome::Failed;
    // A blocking sender owns the socket; its Done guard reports the queue so a flush can be
    // resumed afterwards.
    if (sending_) return FlushOutcome::Busy;
    while (!queue_.empty()) {
        QueuedBlock& b = queue_.front();
        const int32_t n = tcpSend(socket_, b.bytes.data() + b.taken, b.bytes.size() - b.taken);
        // A partly taken front block keeps its offset in taken, so the next flush continues
        // mid-block.
        if (n == 0) return FlushOutcome::Pending;
        if (n < 0) {
            lock.unlock();
            breakStream();
            return FlushOutcome::Failed;
        }
        b.taken += static_cast<std::size_t>(n);
        queuedBytes_ -= static_cast<std::size_t>(n);
        if (b.taken == b.bytes.size()) queue_.pop_front();
    }
    lock.unlock();
    sendDone_.notify_all();  // a sendAll() waiting for the queue goes on
    return FlushOutcome::Drained;
}

// Blocks are appended in order, so the front holds the earliest deadline, and only that block
// needs checking. The check is under the lock, but breakStream() takes the lock itself, so it is
// called after the lock is released.
bool Connection::expireQueue(Clock::time_point now) {
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (broken_.load() || queue_.empty() || queue_.front().deadline > now) return false;
    }
    breakStream();
    return true;
}

std::size_t Connection::queuedBytes() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return queuedBytes_;
}

Connection::Clock::time_point Connection::queueDeadline() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // With an empty queue the deadline is time_point::max(), meaning no flush deadline.
    return queue_.empty() ? Clock::time_point::max() : queue_.front().deadline;
}

namespace {
// The key of the one socket waitForStep() watches at a time.
constexpr uint64_t kSteppedSocket = 1;
}  // namespace

// A failed startup is only logged. waiter_ may be null, and both wake() and waitForStep() allow
// for that.
LinkManager::LinkManager() {
    if (!os::startup()) logOut("WSAStartup failed\n");
    waiter_ = os::Poller::create();
}

LinkManager::~LinkManager() {
    shutdown();
}

void LinkManager::setEvents(LinkConnectedFn connected, LinkDataFn data, LinkErrorFn error) {
    std::lock_guard<std::mutex> lock(mutex_);
    onConnected_ = std::move(connected);
    onData_ = std::move(data);
    onError_ = std::move(error);
}

void LinkManager::setLogEvent(LinkLogFn log) {
    std::lock_guard<std::mutex> lock(mutex_);
    onLog_ = std::move(log);
}

// The source-node and relay kinds share relay_, and configure() reopens it when the kind changes.
// An unknown id gives null, and the public calls then return 0.
LinkSlot* LinkManager::slotFor(int32_t linkId) {
    switch (linkId) {
        case linkIdOf(LinkKind::DeviceTcp):
            return &device_;
        case linkIdOf(LinkKind::SourceNodeTcp):
        case linkIdOf(LinkKind::UdpRelay):
            return &relay_;
        case linkIdOf(LinkKind::FramedTcp):
            return &framed_;
        default:
            return nullptr;
    }
}

// Returns 0 for an unknown kind, -1 for an over-long host, and otherwise the kind. When the kind
// is unchanged the open connection is kept, so configuring again does not reconnect.
int32_t LinkManager::configure(const char* host, uint16_t port, const char* identity1, const char* credential,
                               const char* identity2, uint8_t linkFlag, int32_t kind) {
    LinkSlot* slot = slotFor(kind);
    if (!slot) return 0;
    // A host name cut to the field would name another host: refused whole.
    if (host && cutText(host, kHostChars + 1).size() > kHostChars) return -1;
    std::shared_ptr<Connection> replaced;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot == &relay_ && slot->linkId != 0 && slot->linkId != kind) {
        // Kinds 2 and 3 share the slot but not the transport: a TCP stream is
        // no datagram socket (and the reverse). The next step opens anew.
        replaced = std::move(slot->connection);
        slot->needsConnect = true;
        // Raising the generation makes a step still running on the old transport stale. The old
        // connection is released only when this function returns, after the lock.
        ++slot->generation;
        changed_.notify_all();
    }
    slot->linkId = kind;
    slot->port = port;
    slot->host = cutText(host, kHostChars);
    slot->linkFlag = linkFlag;
    switch (kind) {
        case linkIdOf(LinkKind::DeviceTcp):
            slot->identity1 = cutText(identity1, kIdentityChars);
            slot->credential = cutText(credential, kIdentityChars);
            break;
        case linkIdOf(LinkKind::SourceNodeTcp):
            slot->identity1 = cutText(identity1, kIdentityChars);
            slot->credential = cutText(credential, kIdentityChars);
            slot->identity2 = cutText(identity2, kIdentity2Chars);
            slot->diffBuffer.clear();
            break;
        case linkIdOf(LinkKind::UdpRelay):
            // The relay kind keeps its identities as 4-byte big-endian numbers instead of texts.
            storeBigEndian(slot->identity1Number, relayIdentityNumber(identity1, RelayIdentity::First));
            storeBigEndian(slot->identity2Number, relayIdentityNumber(identity2, RelayIdentity::Second));
            slot->diffBuffer.clear();
            slot->diffBuffer.reserve(kRelayBufferSize);
            break;
        case linkIdOf(LinkKind::FramedTcp):
            slot->identity1 = cutText(identity1, kIdentityChars);
            slot->credential = cutText(credential, kIdentityChars);
            break;
        default:
            break;
    }
    wake();  // a polling thread waiting for this slot steps it now
    return kind;
}

// Callers must hold mutex_. Shutdown makes every slot stale at once.
bool LinkManager::stale(const LinkSlot& slot, uint64_t generation) const {
    return shutdown_ || slot.generation != generation;
}

// Called with mutex_ held, from pause()'s wait predicate. It is false when no step is running.
bool LinkManager::stepGone() const {
    return stepSlot_ && stale(*stepSlot_, stepGeneration_);
}

// Records the stepping thread, so pause() can tell that it is inside a step and close() knows not
// to wait for that thread's events.
LinkManager::StepRunning::StepRunning(LinkManager& manager) : m(manager) {
    m.stepThread_.store(std::this_thread::get_id());
}

LinkManager::StepRunning::~StepRunning() {
    m.stepThread_.store(std::thread::id{});
    std::lock_guard<std::mutex> lock(m.mutex_);
    m.stepSlot_ = nullptr;
}

// Steps the link once on the calling thread and always returns 0. Nothing is stepped after
// shutdown or when the slot now holds another kind.
int32_t LinkManager::poll(int32_t linkId) {
    LinkSlot* slot = slotFor(linkId);
    if (!slot) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutdown_ || slot->linkId != linkId) return 0;
        stepSlot_ = slot;
        stepGeneration_ = slot->generation;
    }
    const StepRunning running(*this);
    switch (linkId) {
        case linkIdOf(LinkKind::DeviceTcp):
        case linkIdOf(LinkKind::SourceNodeTcp):
            stepTcp(*slot, linkId);
            break;
        case linkIdOf(LinkKind::UdpRelay):
            stepRelay(*slot);
            break;
        case linkIdOf(LinkKind::FramedTcp):
            stepFramed(*slot);
            break;
        default:
            break;
    }
    return 0;
}

// True only while a step is running for the slot's current generation.
bool LinkManager::eventCurrent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stepSlot_ && !stale(*stepSlot_, stepGeneration_);
}

// Returns true if the whole scaled delay passed. It returns false early on shutdown, or when the
// stepping thread's slot is closed or reconfigured, so a pausing step can stop at once.
bool LinkManager::pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool inStep = stepThread_.load() == std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + scaled(d);
    return !changed_.wait_until(lock, deadline, [&] { return shutdown_ || (inStep && stepGone()); });
}

// Host and port are copied under the lock so the connect runs unlocked, and tcpConnect polls
// isCancelled so a close can end it.
std::shared_ptr<Connection> LinkManager::connectSlot(LinkSlot& slot, uint64_t generation, bool& cancelled,
                                                     std::string* failure) {
    std::string host;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        host = slot.host;
        port = slot.port;
    }
    auto isCancelled = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stale(slot, generation);
    };
    ConnectCause cause = ConnectCause::Other;
    const SocketHandle s = tcpConnect(host.c_str(), port, connectTimeout_, isCancelled, &cause);
    if (s == kNoSocket) {
        cancelled = isCancelled();
        if (failure) *failure = connectFailureText(host, port, cause);
        return nullptr;
    }
    setSocketMode(s, 1);
    auto c = std::make_shared<Connection>(s);
    std::lock_guard<std::mutex> lock(mutex_);
    // A close during the connect wins: the new connection is not stored, and cancelled makes the
    // caller raise no failure events.
    if (stale(slot, generation)) {
        cancelled = true;
        return nullptr;
    }
    slot.connection = c;
    slot.needsConnect = false;
    slot.connectFailures = 0;
    slot.idleDue = std::chrono::steady_clock::now();  // the first step reports even nothing
    return c;
}

// Counts the event as running only for the current generation. That count is what waitForEvents()
// waits to reach zero.
bool LinkManager::beginEvent(const LinkSlot& slot, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stale(slot, generation)) return false;
    ++eventsRunning_;
    return true;
}

void LinkManager::endEvent() {
    std::lock_guard<std::mutex> lock(mutex_);
    --eventsRunning_;
    changed_.notify_all();
}

// Each raise copies the callback under the lock but calls it without the lock, because mutex_ is a
// plain std::mutex and a callback that calls back into the manager would otherwise deadlock.
// EventEnd decrements the count on every exit, including a throw.
void LinkManager::raiseConnected(LinkSlot& slot, uint64_t generation) {
    if (!beginEvent(slot, generation)) return;
    const EventEnd end{[this] { endEvent(); }};
    LinkConnectedFn fn;
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn = onConnected_;
        id = slot.linkId;
    }
    if (fn) fn(id, "127.0.0.1", 8080, 8080);
}

void LinkManager::raiseData(LinkSlot& slot, uint64_t generation, uint32_t a, uint32_t b, const uint8_t* bytes,
                            int32_t length) {
    if (!beginEvent(slot, generation)) return;
    const EventEnd end{[this] { endEvent(); }};
    LinkDataFn fn;
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn = onData_;
        id = slot.linkId;
    }
    if (fn) fn(id, a, b, bytes, length);
}

void LinkManager::raiseLog(LinkSlot& slot, uint64_t generation, const char* message) {
    if (!beginEvent(slot, generation)) return;
    const EventEnd end{[this] { endEvent(); }};
    LinkLogFn fn;
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn = onLog_;
        id = slot.linkId;
    }
    if (fn) fn(id, message);
}

void LinkManager::raiseError(LinkSlot& slot, uint64_t generation, const char* message, int32_t code) {
    if (!beginEvent(slot, generation)) return;
    const EventEnd end{[this] { endEvent(); }};
    LinkErrorFn fn;
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn = onError_;
        id = slot.linkId;
    }
    if (fn) fn(id, message, code);
}

// Takes a snapshot so the step works with one connection and flag even if the slot changes
// underneath it.
LinkManager::StepState LinkManager::beginStep(LinkSlot& slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The generation poll() saw when it decided to step the link: a close in
    // between makes the whole step stale.
    return {stepGeneration_, slot.needsConnect, slot.connection};
}

// Pauses 1000 ms before reconnecting and returns false if the pause was cut short or the slot went
// stale.
bool LinkManager::receiveFailed(LinkSlot& slot, const StepState& step, int32_t result, bool print) {
    if (!pause(std::chrono::milliseconds(1000))) return false;
    if (print) logTo(stderr, "Receive failed(%d)\n", result);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stale(slot, step.generation)) return false;
    slot.needsConnect = true;
    // The slot is cleared only if it still holds this step's connection, so a newer connection
    // installed meanwhile survives.
    if (slot.connection == step.connection) slot.connection.reset();
    slot.carry.clear();  // bytes of the old stream belong to no frame of the next
    return true;
}

// The failure order is: log text, count, pause, print, error event. A close during the pause
// suppresses the print and the error event.
bool LinkManager::ensureConnected(LinkSlot& slot, StepState& step, const ConnectFailure& failure) {
    if (!step.needsConnect && step.connection) return true;
    bool cancelled = false;
    std::string why;
    step.connection = connectSlot(slot, step.generation, cancelled, &why);
    if (step.connection) {
        raiseConnected(slot, step.generation);
        return true;
    }
    if (cancelled) return false;
    raiseLog(slot, step.generation, why.c_str());
    if (failure.counted) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++slot.connectFailures;
    }
    if (!pause(failure.pause)) return false;
    if (failure.printed) logTo(stderr, "Connect failed(%d)\n", -1);
    if (failure.message) raiseError(slot, step.generation, failure.message, failure.code);
    return false;
}

// The device kind reports data with first number 1 and pauses 3000 ms after a failed connect. The
// source-node kind reports with 0, pauses 2000 ms and prints nothing.
void LinkManager::stepTcp(LinkSlot& slot, int32_t kind) {
    const bool device = kind == linkIdOf(LinkKind::DeviceTcp);
    StepState step = beginStep(slot);
    const uint64_t generation = step.generation;
    const ConnectFailure failure =
        device
            ? ConnectFailure{std::chrono::milliseconds(3000), true, true, "Connect failed", 1002}
            : ConnectFailure{std::chrono::milliseconds(2000), true, false, "SourceNode Connect failed", 1012};
    if (!ensureConnected(slot, step, failure)) return;
    std::shared_ptr<Connection>& conn = step.connection;
    const uint32_t a = device ? 1u : 0u;

    // Everything the socket holds, up to the budget, one data event per
    // block; an event that closed the link ends the reading.
    uint8_t buffer[kReceiveBlock] = {};
    // The callback's result continues the read: false, meaning the data event closed the link,
    // ends reading with Stopped.
    const ReadTurn turn = readAvailable(conn->socket(), buffer, sizeof buffer, kReadBudget,
                                        [&](const uint8_t* bytes, std::size_t n) {
                                            raiseData(slot, generation, a, 0, bytes, static_cast<int32_t>(n));
                                            std::lock_guard<std::mutex> lock(mutex_);
                                            return !stale(slot, generation);
                                        });
    switch (turn.end) {
        case ReadEnd::Stopped:
            return;
        case ReadEnd::Drained:
        case ReadEnd::Budget: {
            bool idle;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stale(slot, generation)) return;
                // An empty read raises a zero-length data event once idleDue has passed. Because
                // connectSlot() sets idleDue to now, the first step after a connect always
                // reports.
                idle = turn.bytes == 0 && std::chrono::steady_clock::now() >= slot.idleDue;
            }
            if (idle) raiseData(slot, generation, a, 0, buffer, 0);
            // An empty read before idleDue changes nothing. A read that got bytes, or an idle
            // report, moves idleDue one period ahead.
            if (turn.bytes == 0 && !idle) return;
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stale(slot, generation))
                slot.idleDue = std::chrono::steady_clock::now() + scaled(kIdleDataPeriod);
            return;
        }
        case ReadEnd::Failed:
            logOut("recv() error: %d\n", turn.error);
            break;
        case ReadEnd::Closed:
            break;
    }
    // The end of the stream, or a receive error.
    constexpr int32_t kFailed = -1;
    // The connection is dropped only after receiveFailed(), so a close during its pause raises no
    // error.
    if (!receiveFailed(slot, step, kFailed, device)) return;
    conn.reset();
    raiseError(slot, generation, device ? "Receive failed" : "SourceNode Receive failed",
               device ? 1003 : 1013);
}

// Returns false only on shutdown. The wait ends at the earliest of longest, the stream's idleDue,
// readable data, a wake() or a close.
bool LinkManager::waitForStep(int32_t linkId, std::chrono::nanoseconds longest) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    auto until = now + longest;
    std::shared_ptr<Connection> watched;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutdown_) return false;
        const bool stream =
            linkId == linkIdOf(LinkKind::DeviceTcp) || linkId == linkIdOf(LinkKind::SourceNodeTcp);
        LinkSlot* slot = slotFor(linkId);
        if (stream && slot && slot->linkId == linkId && !slot->needsConnect && slot->connection) {
            watched = slot->connection;
            // A stream link also waits no longer than its idle deadline, so poll() can raise the
            // idle report on time.
            until = std::min(until, slot->idleDue);
        }
    }
    if (until <= now) return true;
    if (!waiter_) {
        // No poller: the old rhythm, a step per idle period; a close or
        // shutdown still ends the wait.
        std::unique_lock<std::mutex> lock(mutex_);
        // Every close raises a generation, so a change in this sum signals a close on any slot.
        const uint64_t closes = device_.generation + relay_.generation + framed_.generation;
        changed_.wait_until(lock, until, [&] {
            return shutdown_ || device_.generation + relay_.generation + framed_.generation != closes;
        });
        return !shutdown_;
    }
    // The connection is held during the wait: its socket stays open (a
    // close shuts it down, which makes it readable, and wakes the waiter).
    const bool added = watched && waiter_->add(watched->socket(), kSteppedSocket, os::kPollReadable);
    waiter_->wait(until - now, ready_);
    if (added) waiter_->remove(watched->socket());
    return true;
}

void LinkManager::wake() {
    if (waiter_) waiter_->wake();
}

// Returns 0 for an unknown or unconfigured id or for zero length, -1 with no connection or null
// bytes, and otherwise what the send returned.
int32_t LinkManager::send(int32_t linkId, const uint8_t* bytes, std::size_t length) {
    if (linkId == linkIdOf(LinkKind::UdpRelay)) {
        const int32_t sent = sendRelay(bytes, length);  // one datagram, relay_link.cpp
        wake();
        return sent;
    }
    LinkSlot* slot = slotFor(linkId);
    if (!slot) return 0;
    std::shared_ptr<Connection> c;
    bool onLoop;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot->linkId != linkId) return 0;
        c = slot->connection;
        onLoop = drive_ && &drive_->slot == slot && drive_->loop.onLoopThread();
        generation = slot->generation;
    }
    if (!c) return -1;
    if (length == 0) return 0;
    if (!bytes) return -1;
    // The loop thread never waits for a socket: every session shares it.
    if (onLoop) return loopSend(generation, c, bytes, length);
    bool leftQueued = false;
    const int32_t sent = c->sendAll(bytes, length, sendTimeout_, &leftQueued);
    // Blocks the loop queued during this send could not flush while it ran, so the loop is asked
    // to flush them.
    if (leftQueued) loopResumeFlush(c);
    wake();  // the polling thread looks at the link again (a failed send broke it)
    return sent;
}

// Raising the generation makes every step, connect and event in flight for this slot stale. The
// socket is shut down outside the lock.
int32_t LinkManager::close(int32_t linkId) {
    LinkSlot* slot = slotFor(linkId);
    if (!slot) return 0;
    std::shared_ptr<Connection> old;
    bool driven;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        driven = drive_ && &drive_->slot == slot;
        slot->linkId = 0;
        slot->needsConnect = true;
        ++slot->generation;
        old = std::move(slot->connection);
        slot->carry.clear();
        changed_.notify_all();
    }
    if (old) old->shutdown();
    old.reset();
    wake();
    // Waiting is skipped on the stepping thread or the worker thread, because an event running
    // there would wait for itself.
    const bool wait = mayWaitForEvents();
    if (driven) loopRelease(wait);
    if (wait) waitForEvents();
    return 0;
}

bool LinkManager::mayWaitForEvents() const {
    return stepThread_.load() != std::this_thread::get_id() && !onWorkerThread();
}

// Waits until every event callback has returned, so the caller's state is no longer in use once
// close() or shutdown() returns.
void LinkManager::waitForEvents() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return eventsRunning_ == 0; });
}

// Sets shutdown_, which makes every slot stale and every pause return false; wake() frees a
// waitForStep() that is blocked in the poller.
void LinkManager::closeAllForShutdown(bool forgetCarry) {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutdown_ = true;
        for (LinkSlot* s : {&device_, &relay_, &framed_}) {
            s->linkId = 0;
            s->needsConnect = true;
            ++s->generation;
            if (s->connection) open.push_back(std::move(s->connection));
            if (forgetCarry) s->carry.clear();
        }
        changed_.notify_all();
    }
    for (auto& c : open) c->shutdown();
    open.clear();
    wake();
}

void LinkManager::shutdown(bool waitForEvents) {
    closeAllForShutdown(true);
    const bool wait = waitForEvents && mayWaitForEvents();
    loopRelease(wait);
    if (wait) this->waitForEvents();
}

// Clears only the shutdown flag: the slots stay unconfigured and need configure() again.
void LinkManager::restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = false;
}

// Counts failed connects, reset when a connect succeeds.
int32_t LinkManager::connectFailures(int32_t linkId) {
    LinkSlot* slot = slotFor(linkId);
    if (!slot) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return slot->connectFailures;
}

bool LinkManager::connected(int32_t linkId) {
    LinkSlot* slot = slotFor(linkId);
    if (!slot) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return slot->linkId == linkId && slot->connection != nullptr;
}

std::size_t LinkManager::queuedBytes(int32_t linkId) {
    LinkSlot* slot = slotFor(linkId);
    if (!slot) return 0;
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot->linkId == linkId) c = slot->connection;
    }
    return c ? c->queuedBytes() : 0;
}

// ---- Free functions -----------------------------------------------------------

LinkManager* createLinkManager() {
    return new LinkManager();
}

// Each wrapper logs and returns -1 when the manager is null, and otherwise forwards.
int32_t setLinkEvents(LinkManager* m, LinkConnectedFn connected, LinkDataFn data, LinkErrorFn error) {
    if (!m) {
        logOut("device data is null\n");
        return -1;
    }
    m->setEvents(std::move(connected), std::move(data), std::move(error));
    return 0;
}

int32_t configureLink(LinkManager* m, const char* host, uint16_t port, const char* identity1,
                      const char* credential, const char* identity2, uint8_t linkFlag, int32_t kind) {
    if (!m) {
        logOut("device data is null\n");
        return -1;
    }
    return m->configure(host, port, identity1, credential, identity2, linkFlag, kind);
}

int32_t pollLink(LinkManager* m, int32_t linkId) {
    if (!m) {
        logOut("device data is null\n");
        return -1;
    }
    return m->poll(linkId);
}

int32_t sendOnLink(LinkManager* m, int32_t linkId, const uint8_t* bytes, std::size_t length) {
    if (!m) {
        logOut("send data is null\n");
        return -1;
    }
    return m->send(linkId, bytes, length);
}

int32_t closeLink(LinkManager* m, int32_t linkId) {
    if (!m) {
        logOut("device data is null\n");
        return -1;
    }
    return m->close(linkId);
}

// Only the platform's socket cleanup runs; the manager and its links are left as they are.
int32_t cleanupLinks(LinkManager*) {
    os::cleanup();
    return 0;
}

}  // namespace rtk
