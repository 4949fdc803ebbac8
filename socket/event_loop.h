// The I/O core: one thread that waits on socket readiness and on timers and
// runs their handlers, for any number of connections at once. The loop owns
// its thread: start() creates it, stop() and the destructor end and join it.
//
// What runs on the loop thread, one at a time: socket handlers (watch()),
// timer callbacks (after(), every()) and posted tasks (post(), runAndWait()).
// Each turn runs the posted tasks, then the handlers of the ready sockets,
// then the timers that are due; the wait in between lasts until the nearest
// timer (no fixed sleep). Tasks posted and timers armed during a turn run in
// a later turn, so no callback can starve the sockets.
//
// Threads: every member may be called from any thread, including from inside
// a handler on the loop thread. No internal lock is held while a handler,
// timer callback or task runs, so they may call anything here, including
// stop() and the destructor.
//
// Cancelling: cancel(timer) and unwatch(socket) guarantee that the callback
// will not run any more once they return. Called from another thread while
// that callback runs, they wait for it to return (so do not call them while
// holding a lock that the callback takes); called on the loop thread, they
// never wait (the callback may be the caller itself).
//
// A handler may end its thread by a forced unwind (pthread_exit, a host
// runtime ending a foreign thread): the loop's bookkeeping is released on the
// way out, everyone waiting is released, and the loop counts as stopped (the
// thread is joined by the next stop(), start() or the destructor). An
// ordinary exception that leaves a callback is reported to the fault handler
// and the loop goes on. (A thread killed without unwinding its stack, as
// ExitThread does on Windows, cannot be noticed: the loop stays blocked.)
//
// How a connection uses it: a TcpConnector (socket/tcp_connector.h) hands it
// a connected non-blocking socket; it watches the socket for reading and
// drains it with readAvailable() (socket/stream_reader.h) in its handler; a
// pause (no reading for a while) is setInterest(None) plus a timer that sets
// Read again; a heartbeat or an idle report is every(); a reconnection is a
// timer that starts the connector again. Closing is unwatch(), then closing
// the socket. Work finished on another thread (a name look-up) comes back
// with post(); a task posted for a connection that may be gone by then must
// check that it still is (a generation number, a weak pointer). A look-up
// can also be polled from a periodic timer, which cancel() ends for sure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "socket/platform.h"

namespace rtk {

class EventLoop {
  public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    // A timer's duration as given, or scaled by the library's test time scale
    // (socket/timing.h) when it is armed, as every library pause is.
    enum class Scale : uint8_t { Real, Library };

    enum class TimerId : uint64_t { None = 0 };
    enum class WatchId : uint64_t { None = 0 };

    enum class Interest : uint8_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

    // What a socket handler is told. `failed` is an error or hang-up on the
    // socket; a handler with read interest then sees `readable` too, so that
    // its next receive reports what happened.
    struct Readiness {
        bool readable = false;
        bool writable = false;
        bool failed = false;
    };
    using SocketHandler = std::function<void(Readiness)>;

    // Told about an exception that left a callback (its what(), or a generic
    // text). Runs on the loop thread. Default: one line on standard error.
    using FaultHandler = std::function<void(const char* what)>;

    EventLoop();
    // Stops and joins the thread (see stop()). On the loop thread itself, from
    // inside a handler, the thread is left to end when the handler returns.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts the loop thread. True when it runs (also when it already ran);
    // false when the system refused the poller or the thread, or when called
    // on the loop thread after stop().
    bool start();
    // Ends the loop thread. From another thread: returns once the thread is
    // gone, after the callback running at that moment (if any) has returned;
    // nothing runs afterwards. On the loop thread: the thread ends when the
    // current callback returns, and is joined later by stop(), start() or the
    // destructor. Tasks not yet run are dropped (runAndWait callers get
    // false); timers and watches stay registered for the next start().
    void stop();
    // The thread runs and has not been asked to stop.
    bool running() const;
    bool onLoopThread() const;
    // The loop thread runs and is inside host code right now (its thread
    // counts as a library thread: see socket/worker_thread.h).
    bool inHostCode() const;

    // Queues a task for the loop thread and wakes it. False (task dropped)
    // when the loop is not running.
    bool post(Task task);
    // Runs a task on the loop thread and waits until it returned. On the loop
    // thread it runs at once. False when it did not run to its end (the loop
    // is not running, or stopped before running it).
    bool runAndWait(Task task);

    // Timers on the monotonic clock. after(): once, `delay` from now.
    // every(): every `period` (the first time one period from now), keeping
    // its cadence; a turn that came too late for several runs runs it once.
    // TimerId::None for an empty callback or a period that is not positive.
    // Timers may be armed while the loop is stopped; they run once it runs.
    TimerId after(Clock::duration delay, Task fn, Scale scale = Scale::Real);
    // Once, at a point of the monotonic clock (not scaled).
    TimerId at(Clock::time_point when, Task fn);
    TimerId every(Clock::duration period, Task fn, Scale scale = Scale::Real);
    // True when the timer was armed (it will not run again).
    bool cancel(TimerId id);

    // Watches a socket: `handler` runs on the loop thread while the socket
    // is ready for what `interest` names (level-triggered: until the data is
    // read or the interest dropped). One watch per socket; unwatch before
    // closing the socket. WatchId::None when the system refused.
    WatchId watch(os::SocketHandle s, Interest interest, SocketHandler handler);
    bool setInterest(WatchId id, Interest interest);
    // True when the socket was watched.
    bool unwatch(WatchId id);

    void setFaultHandler(FaultHandler handler);

    // For tests and diagnostics: timers armed, sockets watched.
    std::size_t timerCount() const;
    std::size_t watchCount() const;

  private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    // Shared with the thread, which keeps it alive until it ends (the loop
    // may be destroyed from one of its own handlers).
    std::shared_ptr<State> state_;
    std::mutex lifecycle_;  // serialises start(), stop() and joining
    std::thread thread_;
};

}  // namespace rtk
