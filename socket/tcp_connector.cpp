/*
 * Connects a TCP socket without blocking a thread, trying a list of addresses one after another
 * under one time-out on an event loop. start() records the attempt and schedules step() and
 * onTimeout() on the loop. step() opens each address and starts a connect, watching the socket for
 * writability while it is in progress, and onReady() checks the outcome and either finishes or
 * goes back to step() for the next address. A generation counter, shared under the mutex with
 * every callback, names the current attempt: finish(), cancel() and a new start() bump it, so
 * stale callbacks see a different number and do nothing. Core lives in a shared_ptr that each
 * callback captures, so it outlives a TcpConnector that `done` destroys.
 */
#include "socket/tcp_connector.h"

#include <condition_variable>
#include <utility>

#include "socket/async_connect.h"
#include "socket/timing.h"

namespace rtk {

const char* connectStatusName(ConnectStatus status) {
    switch (status) {
        case ConnectStatus::Connected:
            return "connected";
        case ConnectStatus::Refused:
            return "refused";
        case ConnectStatus::TimedOut:
            return "timed out";
        case ConnectStatus::Failed:
            return "failed";
    }
    // Reached only for a value outside the enumeration.
    return "failed";
}

namespace {

using Clock = EventLoop::Clock;

// The readable cause is the system's text for the error, and its kind picks the status: refused
// becomes Refused, anything unrecognised becomes Failed.
ConnectResult failureOf(int error) {
    ConnectResult r;
    r.error = error;
    r.cause = os::errorText(error);
    switch (os::errorKind(error)) {
        case os::ErrorKind::Refused:
            r.status = ConnectStatus::Refused;
            break;
        case os::ErrorKind::TimedOut:
            r.status = ConnectStatus::TimedOut;
            break;
        case os::ErrorKind::Other:
            r.status = ConnectStatus::Failed;
            break;
    }
    return r;
}

// For failures the connector detects itself, so error stays 0.
ConnectResult failure(ConnectStatus status, std::string cause) {
    ConnectResult r;
    r.status = status;
    r.cause = std::move(cause);
    return r;
}

}  // namespace

struct TcpConnector::Core : std::enable_shared_from_this<Core> {
    explicit Core(EventLoop& l) : loop(l) {}

    EventLoop& loop;
    std::mutex mutex;
    std::condition_variable doneReturned;
    uint64_t generation = 0;  // bumped when an attempt starts, ends or is cancelled
    bool active = false;
    bool inDone = false;  // `done` runs now
    std::vector<os::ResolvedAddress> addresses;
    std::size_t next = 0;  // the address to try next
    os::SocketHandle socket = os::kNoSocket;
    // Starts as "no address to connect to", so an empty list makes step() report that Failed
    // result.
    ConnectResult lastFailure;
    Done done;
    Clock::duration timeout{};
    // The attempt's callbacks; kept after it ended, so that cancel() can wait
    // for one still running.
    EventLoop::TimerId stepTimer = EventLoop::TimerId::None;
    EventLoop::TimerId timeoutTimer = EventLoop::TimerId::None;
    EventLoop::WatchId watch = EventLoop::WatchId::None;

    // shared_from_this needs Core owned by a shared_ptr, which the constructor's make_shared
    // provides. An empty `done`, or a start while an attempt is active, returns false and
    // schedules nothing.
    bool start(std::vector<os::ResolvedAddress> list, Clock::duration limit, EventLoop::Scale scale,
               Done fn) {
        if (!fn) return false;
        const auto self = shared_from_this();
        std::lock_guard<std::mutex> lock(mutex);
        if (active) return false;
        const uint64_t gen = ++generation;
        active = true;
        addresses = std::move(list);
        next = 0;
        lastFailure = failure(ConnectStatus::Failed, "no address to connect to");
        done = std::move(fn);
        // This scaled copy serves only the time-out message; the timer itself gets the unscaled
        // limit together with `scale`.
        timeout = scale == EventLoop::Scale::Library
                      ? std::chrono::duration_cast<Clock::duration>(
                            scaled(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)))
                      : limit;
        // Cleared because an earlier attempt's watch id may still be stored here.
        watch = EventLoop::WatchId::None;
        // Even the first step runs on the loop thread, never inside start().
        stepTimer = loop.after(Clock::duration::zero(), [self, gen] { self->step(gen); });
        timeoutTimer = loop.after(
            limit, [self, gen] { self->onTimeout(gen); }, scale);
        return true;
    }

    // The socket and ids are taken under the lock and released outside it, because unwatch and
    // cancel may wait for a callback that locks the same mutex. The moved-out `done` is destroyed
    // only when cancel returns, after the lock is gone.
    void cancel() {
        os::SocketHandle s;
        EventLoop::WatchId w;
        EventLoop::TimerId t1, t2;
        Done dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++generation;
            active = false;
            s = std::exchange(socket, os::kNoSocket);
            w = watch;
            t1 = stepTimer;
            t2 = timeoutTimer;
            dropped = std::move(done);
            addresses.clear();
        }
        // Each waits for its callback if that runs on another thread now; the
        // socket is closed only when none can use it any more.
        loop.unwatch(w);
        loop.cancel(t1);
        loop.cancel(t2);
        // On the loop thread this may be inside `done` itself, where inDone stays true on this
        // very stack and the wait would never end.
        if (!loop.onLoopThread()) {
            std::unique_lock<std::mutex> lock(mutex);
            doneReturned.wait(lock, [this] { return !inDone; });
        }
        os::closeHandle(s);
    }

    // Tries the remaining addresses until one is in progress or connected.
    void step(uint64_t gen) {
        for (;;) {
            os::ResolvedAddress address;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // A stale attempt stops here; once the list is used up the loop breaks out to
                // report the last failure.
                if (gen != generation) return;
                if (next >= addresses.size()) break;
                address = addresses[next++];
            }
            const os::SocketHandle s = os::openSocket(address);
            if (s == os::kNoSocket) {
                std::lock_guard<std::mutex> lock(mutex);
                lastFailure = failure(ConnectStatus::Failed, "no socket for the address");
                continue;
            }
            int error = 0;
            // Connected and InProgress keep the socket; Failed closes it and records the system
            // error before the next address is tried.
            const os::ConnectStart started = os::startConnect(s, address, error);
            if (started == os::ConnectStart::Failed) {
                os::closeHandle(s);
                std::lock_guard<std::mutex> lock(mutex);
                lastFailure = failureOf(error);
                continue;
            }
            EventLoop::WatchId w = EventLoop::WatchId::None;
            // An immediate connection needs no watch and keeps WatchId None.
            if (started == os::ConnectStart::InProgress) {
                const auto self = shared_from_this();
                w = loop.watch(s, EventLoop::Interest::Write,
                               [self, gen](EventLoop::Readiness) { self->onReady(gen); });
                if (w == EventLoop::WatchId::None) {
                    os::closeHandle(s);
                    std::lock_guard<std::mutex> lock(mutex);
                    lastFailure = failure(ConnectStatus::Failed, "the socket could not be watched");
                    continue;
                }
            }
            // The generation is checked again because cancel() may have run since the address was
            // taken; it could not see this socket yet, so step releases it itself.
            bool current;
            {
                std::lock_guard<std::mutex> lock(mutex);
                current = gen == generation;
                if (current) {
                    socket = s;
                    watch = w;
                }
            }
            if (!current) {  // cancelled meanwhile
                loop.unwatch(w);
                os::closeHandle(s);
                return;
            }
            if (started == os::ConnectStart::Connected) {
                ConnectResult connected;
                connected.status = ConnectStatus::Connected;
                finish(gen, std::move(connected));
            }
            return;
        }
        // Every address failed. With two addresses where the second is refused, this reports
        // Refused with the second one's cause.
        ConnectResult last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last = lastFailure;
        }
        finish(gen, std::move(last));
    }

    // The socket in progress became writable or failed.
    void onReady(uint64_t gen) {
        os::SocketHandle s;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A missing socket means the attempt already ended, its socket handed to the result or
            // closed.
            if (gen != generation || socket == os::kNoSocket) return;
            s = socket;
        }
        // A zero pending error means the connect completed; any other value is recorded and the
        // socket is dropped.
        const int error = os::pendingError(s);
        if (error == 0) {
            ConnectResult connected;
            connected.status = ConnectStatus::Connected;
            finish(gen, std::move(connected));
            return;
        }
        EventLoop::WatchId w;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (gen != generation) return;  // cancel() closes the socket
            socket = os::kNoSocket;
            w = watch;
            lastFailure = failureOf(error);
        }
        // Unwatched before it is closed, so the loop never holds a watch on a closed handle.
        loop.unwatch(w);
        os::closeHandle(s);
        // Runs under the same generation, so the one time-out still bounds every address.
        step(gen);  // the next address, if any
    }

    void onTimeout(uint64_t gen) {
        os::SocketHandle s;
        EventLoop::WatchId w;
        Clock::duration limit;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (gen != generation) return;
            // Taken out so finish() does not hand it on. A 5 s limit at time scale 0.01 reads "no
            // connection within 50 ms".
            s = std::exchange(socket, os::kNoSocket);
            w = watch;
            limit = timeout;
        }
        loop.unwatch(w);
        os::closeHandle(s);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        finish(gen, failure(ConnectStatus::TimedOut, "no connection within " + std::to_string(ms) + " ms"));
    }

    // Ends attempt `gen` and reports. Loop thread only; `done` is the last
    // thing it does (it may destroy the connector).
    void finish(uint64_t gen, ConnectResult result) {
        Done fn;
        EventLoop::WatchId w;
        EventLoop::TimerId t1, t2;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Only the first of step, onReady and onTimeout to get here reports; the others find
            // the bumped generation.
            if (gen != generation) return;
            if (result.status == ConnectStatus::Connected)
                result.socket = std::exchange(socket, os::kNoSocket);
            ++generation;
            active = false;
            inDone = true;
            fn = std::move(done);
            w = watch;
            t1 = stepTimer;
            t2 = timeoutTimer;
            addresses.clear();
        }
        // On the loop thread none of these waits.
        loop.unwatch(w);
        loop.cancel(t1);
        loop.cancel(t2);
        // Runs when fn returns or throws, clearing inDone and waking any cancel() waiting on
        // another thread. Core stays alive meanwhile because the callback that called finish holds
        // a shared_ptr to it.
        struct Returned {
            Core& core;
            ~Returned() {
                std::lock_guard<std::mutex> lock(core.mutex);
                core.inDone = false;
                core.doneReturned.notify_all();
            }
        } returned{*this};
        fn(std::move(result));
    }
};

// make_shared gives Core the shared ownership that shared_from_this needs.
TcpConnector::TcpConnector(EventLoop& loop) : core_(std::make_shared<Core>(loop)) {}

// Cancelling here means `done` never runs afterwards, and a `done` running on another thread has
// returned first.
TcpConnector::~TcpConnector() {
    core_->cancel();
}

bool TcpConnector::start(std::vector<os::ResolvedAddress> addresses, EventLoop::Clock::duration timeout,
                         EventLoop::Scale scale, Done done) {
    return core_->start(std::move(addresses), timeout, scale, std::move(done));
}

void TcpConnector::cancel() {
    core_->cancel();
}

bool TcpConnector::active() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->active;
}

}  // namespace rtk
