/*
 * Serves one simulated-receiver client at a time over a loopback listener, with two threads
 * sharing Impl's state under mu. The I/O thread waits on the wake pipe, the listener and the
 * current connection, turns received bytes into units with a StreamParser, logs them and hands
 * frames to the Receiver, queuing any reply on the connection with the set faults applied. The
 * writer thread sends queued bytes outside the lock and, once the client has asked for all three
 * NMEA logs, queues a burst every interval. The remaining methods change faults or read counters
 * under mu, and each change bumps a version that waitFor sleeps on. stop joins both threads before
 * closing the descriptors.
 */
#include "tools/sim/simulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tools/sim/net.h"
#include "tools/sim/receiver.h"
#include "tools/sim/wire.h"

namespace rtksim {

namespace {

using Clock = std::chrono::steady_clock;

// Oldest log entries are dropped past this count, so a long run cannot grow the log without bound.
constexpr std::size_t kMaxLog = 100000;
constexpr std::size_t kReadChunk = 4096;
// With parser bytes still pending, this long a silence makes the I/O loop flush them as complete
// units.
constexpr auto kIdleFlush = std::chrono::milliseconds(50);
constexpr auto kPiecePause = std::chrono::milliseconds(1);

// A Text unit that begins with one of these sets the flag of the same index in
// Connection::nmeaCommands.
const char* const kNmeaCommands[3] = {"log gpgga ontime 1\r\n", "log gpgsa ontime 1\r\n",
                                      "log gpgst ontime 1\r\n"};

// Shows CR and LF as escapes so a received text prints on one log line.
std::string printableText(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace

// One accepted client. The descriptor stays open until the last holder lets
// go, so a thread writing to a connection that was just dropped never writes
// to a reused descriptor; dropping shuts the socket down, which ends any
// blocked send or receive on it.
struct Connection {
    Connection(int f, int i) : fd(f), id(i) {}
    ~Connection() { net::closeFd(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const int fd;
    const int id;
    // Guarded by Impl::mu.
    std::deque<std::vector<uint8_t>> out;
    // One flag per entry of kNmeaCommands; streaming starts once all three are set, in any order
    // and over any number of texts.
    std::array<bool, 3> nmeaCommands{};
    bool streaming = false;
    int frames = 0;
    // Writes left before the connection is dropped (0: no drop pending).
    // Nothing more is queued once a drop is pending.
    std::size_t dropAfterWrites = 0;
    // When the next NMEA burst is due; used by the writer only while streaming.
    Clock::time_point nextNmea{};
    unsigned tick = 0;
};

struct Simulator::Impl {
    explicit Impl(SimOptions o) : opt(std::move(o)), receiver(opt.fileCount) {
        withheld.insert(opt.withhold.begin(), opt.withhold.end());
        // An interval of 0 would keep the next burst due at once, so the writer would queue bursts
        // without pause.
        if (opt.nmeaIntervalMs < 1) opt.nmeaIntervalMs = 1;
    }

    // Lifecycle (start/stop) is serialised by its own mutex.
    std::mutex lifecycle;
    bool running = false;
    std::thread ioThread;
    std::thread writerThread;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    std::atomic<bool> stopping{false};

    mutable std::mutex mu;
    mutable std::condition_variable changed;  // waitFor
    std::condition_variable writerCv;
    // Raised on every observable change; waitFor compares it to the value it saw before testing
    // its predicate.
    uint64_t version = 0;
    SimOptions opt;
    std::set<std::string> withheld;
    std::string cutReply;  // cutReplyAndDrop(): the command, and its replies still to pass
    int cutCountdown = 0;
    std::string lateReply;  // answerLate(): the command, and the one its reply waits for
    std::string lateBefore;
    std::optional<std::vector<uint8_t>> heldReply;
    std::vector<uint8_t> stray;  // injectStray()
    bool refuse = false;
    uint16_t boundPort = 0;
    Receiver receiver;
    std::deque<Received> log;
    std::shared_ptr<Connection> conn;
    int connectionCount = 0;
    int heartbeatCount = 0;
    std::size_t noise = 0;

    void bumpLocked() {
        ++version;
        changed.notify_all();
    }

    // Called with mu released, so writing to stdout never holds up the other thread.
    static void print(const std::vector<std::string>& lines) {
        for (const std::string& l : lines) std::fprintf(stdout, "%s\n", l.c_str());
        if (!lines.empty()) std::fflush(stdout);
    }

    // Drops the current connection; mu held.
    void dropLocked(std::vector<std::string>& lines) {
        if (!conn) return;
        if (opt.verbose) lines.push_back("connection " + std::to_string(conn->id) + " dropped");
        // The shutdown ends a send the writer may be blocked in; the descriptor itself closes only
        // when the writer's copy of the pointer is released too.
        net::shutdownBoth(conn->fd);
        conn.reset();
        bumpLocked();
        writerCv.notify_all();
    }

    // Queues a reply, with the faults that apply to it; mu held.
    void queueReplyLocked(Connection& c, const std::string& name, std::vector<uint8_t> reply,
                          std::vector<std::string>& lines) {
        if (c.dropAfterWrites > 0) return;  // the connection is about to go
        // Only the first reply to that command is held; clearing the name lets later replies
        // through.
        if (!lateReply.empty() && lateReply == name) {
            if (opt.verbose) lines.push_back("   reply held back");
            lateReply.clear();
            heldReply = std::move(reply);
            return;
        }
        // Stray bytes are sent once, ahead of the next reply that is actually queued, not ahead of
        // a held one.
        std::vector<uint8_t> bytes = std::move(stray);
        stray.clear();
        // The held reply goes out just before the reply to lateBefore; if that command is never
        // answered, the held reply stays unsent.
        if (heldReply && name == lateBefore) {
            if (opt.verbose) lines.push_back("   the held-back reply goes first");
            bytes.insert(bytes.end(), heldReply->begin(), heldReply->end());
            heldReply.reset();
        }
        // The countdown runs only on replies to the named command, so with nth 2 the first reply
        // passes whole and the second is cut.
        const bool cut = !cutReply.empty() && cutReply == name && --cutCountdown == 0;
        // Only the first half goes out: a 25-byte reply is cut to 12 bytes.
        bytes.insert(bytes.end(), reply.begin(),
                     reply.begin() + static_cast<std::ptrdiff_t>(cut ? reply.size() / 2 : reply.size()));
        c.out.push_back(std::move(bytes));
        if (cut) {
            if (opt.verbose) lines.push_back("   reply cut; the connection drops after it");
            cutReply.clear();
            // Set to the queue length, so the drop comes after this cut reply and everything
            // queued before it has been written.
            c.dropAfterWrites = c.out.size();
        }
        writerCv.notify_all();
    }

    void ioLoop();
    void writerLoop();
    void acceptOne();
    void handleUnits(const std::shared_ptr<Connection>& c, std::vector<Received>& units);
    void writeBytes(const Connection& c, const std::vector<uint8_t>& bytes, std::size_t split);
};

void Simulator::Impl::acceptOne() {
    const int fd = net::acceptClient(listenFd);
    // The listener stays readable after a failed accept, so without this pause the I/O loop would
    // retry at once.
    if (fd < 0) {
        // Out of descriptors or similar: do not spin on the still readable listener.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lk(mu);
        if (refuse) {
            if (opt.verbose) lines.push_back("connection refused");
            net::closeFd(fd);
        } else {
            dropLocked(lines);  // a new client replaces the old one
            // Ids start at 1, so the I/O loop, whose parser starts tied to id 0, resets its parser
            // for the first client too.
            conn = std::make_shared<Connection>(fd, ++connectionCount);
            if (opt.verbose) lines.push_back("connection " + std::to_string(conn->id) + " accepted");
            bumpLocked();
            // A limit of 0 drops each client right after it is counted as accepted.
            if (opt.dropAfterFrames == 0) dropLocked(lines);
        }
    }
    print(lines);
}

void Simulator::Impl::handleUnits(const std::shared_ptr<Connection>& c, std::vector<Received>& units) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lk(mu);
        // All units of one batch share one timestamp.
        const auto now = Clock::now();
        for (Received& r : units) {
            // Checked before each unit, since a drop set off by an earlier unit of the batch ends
            // processing of the rest.
            if (conn != c) break;  // dropped meanwhile: the rest is lost with it
            r.when = now;
            r.connection = c->id;
            bool drop = false;
            switch (r.kind) {
                case Received::Frame: {
                    ++c->frames;
                    if (opt.verbose)
                        lines.push_back("<- " + (r.name.empty() ? std::string("unknown frame") : r.name) +
                                        " $$" + r.code + " (" + std::to_string(r.payload.size()) + " bytes)");
                    // Counted before the drop check, so a heartbeat that sets off the drop still
                    // counts.
                    if (r.name == "SetHeartBeat") ++heartbeatCount;
                    // frames >= limit also covers a limit set below frames already received: with
                    // 5 frames in and a new limit of 2, the next frame drops the connection.
                    if (opt.dropAfterFrames >= 0 && c->frames >= opt.dropAfterFrames) {
                        drop = true;  // the frame that triggers the drop is neither applied nor answered
                        break;
                    }
                    auto reply = receiver.handle(r.name, r.payload, opt.statusByte);
                    if (!reply) break;
                    // The command has already changed the Receiver's state; only its reply is
                    // thrown away.
                    if (withheld.count(r.name)) {
                        if (opt.verbose) lines.push_back("   reply withheld");
                        break;
                    }
                    // The reply frame's bytes 2 and 3 are its code letters, and size minus 9 is
                    // its payload length.
                    if (opt.verbose)
                        lines.push_back("-> $$" + std::string(reply->begin() + 2, reply->begin() + 4) + " (" +
                                        std::to_string(reply->size() - 9) + " bytes)");
                    queueReplyLocked(*c, r.name, std::move(*reply), lines);
                    break;
                }
                case Received::BadFrame:
                    if (opt.verbose) lines.push_back("<- bad frame $$" + r.code);
                    break;
                case Received::OutputConfig:
                    if (opt.verbose) lines.push_back("<- output configuration packet");
                    break;
                case Received::Text:
                    if (opt.verbose) lines.push_back("<- text \"" + printableText(r.name) + "\"");
                    for (std::size_t k = 0; k < 3; ++k)
                        if (r.name.rfind(kNmeaCommands[k], 0) == 0) c->nmeaCommands[k] = true;
                    if (!c->streaming && std::all_of(c->nmeaCommands.begin(), c->nmeaCommands.end(),
                                                     [](bool b) { return b; })) {
                        c->streaming = true;
                        // Due now, so the first burst is queued on the writer's next pass.
                        c->nextNmea = now;
                        if (opt.verbose) lines.push_back("   NMEA streaming starts");
                        writerCv.notify_all();
                    }
                    break;
            }
            // The frame that sets off a drop is still logged before the connection goes.
            log.push_back(std::move(r));
            if (log.size() > kMaxLog) log.pop_front();
            if (drop) dropLocked(lines);
        }
        // One bump per batch, even one cut short by a drop.
        bumpLocked();
    }
    print(lines);
}

void Simulator::Impl::ioLoop() {
    StreamParser parser;
    // Id of the connection whose bytes the parser holds, so leftovers of an old client never join
    // a new client's bytes.
    int parserConn = 0;
    std::vector<uint8_t> buf(kReadChunk);
    std::vector<Received> units;
    while (!stopping.load()) {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard<std::mutex> lk(mu);
            c = conn;
        }
        if (c && c->id != parserConn) {
            parser.reset();
            parserConn = c->id;
        }
        // The wake pipe comes first so stop can end the wait.
        const int fds[3] = {wakeFds[0], listenFd, c ? c->fd : -1};
        bool ready[3] = {};
        // Without pending bytes the wait has no timeout, as only a wake, a client or new data
        // needs handling.
        const int timeout = c && parser.pending() ? static_cast<int>(kIdleFlush.count()) : -1;
        const int r = net::waitReadable(fds, ready, 3, timeout);
        if (r < 0) continue;  // EINTR
        if (ready[0]) net::drain(wakeFds[0]);
        if (stopping.load()) break;
        units.clear();
        // A timeout only happens while bytes are pending, so this flushes a unit that stopped
        // arriving partway.
        if (r == 0 && c) {
            parser.flush(units);
            if (!units.empty()) handleUnits(c, units);
            continue;
        }
        if (c && ready[2]) {
            const long n = net::receiveSome(c->fd, buf.data(), buf.size());
            if (n > 0) {
                parser.feed(buf.data(), static_cast<std::size_t>(n), units);
                {
                    std::lock_guard<std::mutex> lk(mu);
                    // Noise is added under mu because noiseBytes reads it from other threads.
                    noise += parser.takeNoise();
                }
                if (!units.empty()) handleUnits(c, units);
            } else if (n == 0) {
                std::vector<std::string> lines;
                {
                    std::lock_guard<std::mutex> lk(mu);
                    // Another thread may have dropped or replaced this connection meanwhile; only
                    // a still-current one is cleared.
                    if (conn == c) {
                        if (opt.verbose)
                            lines.push_back("connection " + std::to_string(c->id) + " closed by peer");
                        conn.reset();
                        bumpLocked();
                        writerCv.notify_all();
                    }
                }
                print(lines);
            }
        }
        // Accepting comes after reading, so data already received on the old connection is handled
        // before a new client replaces it.
        if (ready[1]) acceptOne();
    }
}

void Simulator::Impl::writeBytes(const Connection& c, const std::vector<uint8_t>& bytes, std::size_t split) {
    // A split of 0 sends the buffer in one piece.
    if (split == 0) {
        net::sendAll(c.fd, bytes.data(), bytes.size());
        return;
    }
    // With split 10, a 25-byte buffer goes out as 10, 10 and 5 bytes, with a 1 ms pause before
    // each later piece.
    for (std::size_t off = 0; off < bytes.size(); off += split) {
        if (stopping.load()) return;
        if (off > 0) std::this_thread::sleep_for(kPiecePause);
        // A failed send, such as one on a socket just shut down, ends the rest of the buffer.
        if (!net::sendAll(c.fd, bytes.data() + off, std::min(split, bytes.size() - off))) return;
    }
}

void Simulator::Impl::writerLoop() {
    // mu is held here except while bytes are being sent and while lines are printed.
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping.load()) {
        std::shared_ptr<Connection> c = conn;
        if (c && !c->out.empty()) {
            std::vector<uint8_t> bytes = std::move(c->out.front());
            c->out.pop_front();
            // The split is read under the lock, as setSplitWrites may change it while the send
            // runs.
            const std::size_t split = opt.splitWrites;
            // Unlocked for the send so a slow or blocked socket does not hold up the I/O thread; c
            // keeps the descriptor open.
            lk.unlock();
            writeBytes(*c, bytes, split);
            lk.lock();
            // The countdown runs only on this connection's own writes, and the drop is skipped if
            // another client has replaced it.
            if (c->dropAfterWrites > 0 && --c->dropAfterWrites == 0 && conn == c) {
                std::vector<std::string> lines;
                dropLocked(lines);
                lk.unlock();
                print(lines);
                lk.lock();
            }
            // Released before waiting so the writer does not keep a dropped connection's
            // descriptor open while idle.
            c.reset();
            continue;
        }
        // Queued output is always sent before any new burst, and no burst is queued once a drop is
        // pending.
        if (c && c->streaming && c->dropAfterWrites == 0) {
            const auto now = Clock::now();
            if (now >= c->nextNmea) {
                // Replay cycles through the recorded epochs; tick 5 over 3 epochs sends epoch 2.
                const std::string burst =
                    opt.replay.empty()
                        ? receiver.nmeaBurst(opt.talker, std::chrono::system_clock::now(), c->tick++)
                        : opt.replay[c->tick++ % opt.replay.size()];
                c->out.emplace_back(burst.begin(), burst.end());
                const auto interval = std::chrono::milliseconds(opt.nmeaIntervalMs);
                c->nextNmea += interval;
                // A schedule that fell behind restarts from now: with a 1000 ms interval, next at
                // 1000 and now at 3500, the next burst is due at 4500 and none are caught up.
                if (c->nextNmea <= now) c->nextNmea = now + interval;
                continue;
            }
            const auto until = c->nextNmea;
            c.reset();
            writerCv.wait_until(lk, until);
            continue;
        }
        // With nothing to send and no stream, the writer sleeps until a notify.
        c.reset();
        writerCv.wait(lk);
    }
}

Simulator::Simulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> life(d.lifecycle);
    // Starting twice is harmless; the second call reports success.
    if (d.running) return true;
    uint16_t want;
    {
        std::lock_guard<std::mutex> lk(d.mu);
        // Without a fixed port, a restart asks for the port of the previous start, so clients can
        // reconnect at the same port.
        want = d.opt.port != 0 ? d.opt.port : d.boundPort;
    }
    uint16_t bound = 0;
    const int fd = net::listenLoopback(want, bound);
    if (fd < 0) return false;
    // On failure the listener just opened is closed, so start can be tried again.
    if (!net::makeWakePipe(d.wakeFds)) {
        net::closeFd(fd);
        return false;
    }
    d.listenFd = fd;
    {
        std::lock_guard<std::mutex> lk(d.mu);
        d.boundPort = bound;
    }
    // Cleared before the threads start, since a previous stop left it set.
    d.stopping.store(false);
    d.ioThread = std::thread([&d] { d.ioLoop(); });
    d.writerThread = std::thread([&d] { d.writerLoop(); });
    d.running = true;
    return true;
}

void Simulator::stop() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> life(d.lifecycle);
    if (!d.running) return;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lk(d.mu);
        // Set under mu so the writer, which tests it under mu before waiting, cannot miss the
        // notify below.
        d.stopping.store(true);
        d.dropLocked(lines);
        d.writerCv.notify_all();
    }
    // The I/O thread may be waiting with no timeout; a byte on the wake pipe ends that wait.
    net::wake(d.wakeFds[1]);
    d.ioThread.join();
    d.writerThread.join();
    // Closed only after both threads are joined, so neither uses a closed descriptor.
    net::closeFd(d.listenFd);
    net::closeFd(d.wakeFds[0]);
    net::closeFd(d.wakeFds[1]);
    d.listenFd = -1;
    d.wakeFds[0] = d.wakeFds[1] = -1;
    d.running = false;
    Impl::print(lines);
}

uint16_t Simulator::port() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->boundPort;
}

std::vector<Received> Simulator::received() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return {impl_->log.begin(), impl_->log.end()};
}

void Simulator::clearReceived() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->log.clear();
    impl_->bumpLocked();
}

int Simulator::count(const std::string& name) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Bad frames have no name to match and are never counted.
    return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Received& r) {
        return (r.kind == Received::Frame || r.kind == Received::Text || r.kind == Received::OutputConfig) &&
               r.name == name;
    }));
}

int Simulator::connections() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->connectionCount;
}

bool Simulator::connected() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->conn != nullptr;
}

int Simulator::heartbeats() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->heartbeatCount;
}

std::size_t Simulator::noiseBytes() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->noise;
}

bool Simulator::streaming() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->conn && impl_->conn->streaming;
}

bool Simulator::waitFor(std::function<bool(const Simulator&)> pred, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    Impl& d = *impl_;
    for (;;) {
        // The version is read before the predicate is tested, so a change made in between ends the
        // wait at once instead of being missed.
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lk(d.mu);
            seen = d.version;
        }
        // Called with mu released, since the accessors it may call lock mu themselves.
        if (pred(*this)) return true;
        if (Clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lk(d.mu);
        // On timeout the predicate is tested once more and its answer returned.
        if (!d.changed.wait_until(lk, deadline, [&] { return d.version != seen; })) {
            lk.unlock();
            return pred(*this);
        }
    }
}

void Simulator::dropConnection() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->dropLocked(lines);
    }
    Impl::print(lines);
}

void Simulator::setStatusByte(uint8_t status) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->opt.statusByte = status;
}

void Simulator::withhold(const std::string& name) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->withheld.insert(name);
}

void Simulator::release(const std::string& name) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->withheld.erase(name);
}

void Simulator::setDropAfterFrames(int frames) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Every negative value is stored as -1, which the frame check treats as never dropping.
    impl_->opt.dropAfterFrames = frames < 0 ? -1 : frames;
}

void Simulator::setSplitWrites(std::size_t pieceBytes) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->opt.splitWrites = pieceBytes;
}

// Refusing also drops the current client, as a later accept would close a new one straight away.
void Simulator::setRefuseConnections(bool refuse) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->refuse = refuse;
        if (refuse) impl_->dropLocked(lines);
    }
    Impl::print(lines);
}

// Nothing is queued once a drop is pending, and empty bytes are ignored.
void Simulator::send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->conn || bytes.empty() || impl_->conn->dropAfterWrites > 0) return;
    impl_->conn->out.push_back(bytes);
    impl_->writerCv.notify_all();
}

void Simulator::sendThenDrop(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->conn || impl_->conn->dropAfterWrites > 0) return;
    impl_->conn->out.push_back(bytes);
    // The drop comes once this write and every write queued before it are done.
    impl_->conn->dropAfterWrites = impl_->conn->out.size();
    impl_->writerCv.notify_all();
}

// Counts only replies that reach the queue, so withheld replies do not count toward nth.
void Simulator::cutReplyAndDrop(const std::string& name, int nth) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->cutReply = name;
    impl_->cutCountdown = nth;
}

void Simulator::answerLate(const std::string& name, const std::string& before) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->lateReply = name;
    impl_->lateBefore = before;
    // A reply held under an earlier setting is discarded and never sent.
    impl_->heldReply.reset();
}

// Calls add up; all bytes are sent together ahead of the next queued reply.
void Simulator::injectStray(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stray.insert(impl_->stray.end(), bytes.begin(), bytes.end());
}

// Read under mu because the I/O thread changes the Receiver while handling frames.
SimState Simulator::state() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->receiver.state();
}

}  // namespace rtksim
