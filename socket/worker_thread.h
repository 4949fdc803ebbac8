// The library's own threads, and what stopping them safely needs to know.
//
// A WorkerThread knows whether it has ended and whether it is running host
// code right now (a HostCodeScope around every host callback). Those two facts
// decide what may wait for it:
//   - a host thread may wait for a library thread (unInit, disConnectDevice:
//     that is their contract);
//   - a library thread never waits for another library thread's callback
//     (each could be waiting for the other); it hands a thread it cannot join
//     to the reaper (retire()), and the next join on a host thread or the
//     process exit takes care of it;
//   - process exit never waits for a thread that is inside host code or gone.
//
// Exceptions never leave a library thread's body or an event towards the
// host, except a forced unwind (pthread_exit or pthread_cancel, as a Python
// interpreter uses at shutdown for threads inside its callbacks): that one is
// always let through, and everything the unwinding passes is released by RAII.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace rtk {

// Runs f; a C++ exception becomes `fallback`. A forced unwind goes on
// (swallowing it makes the runtime abort the process): it carries no C++
// exception object, so inside the handler it shows as an empty
// current_exception(), as does an exception of another language runtime,
// which is not ours to swallow either.
template <class R, class F>
R runGuarded(R fallback, F&& f) {
    try {
        return f();
    } catch (...) {
        if (!std::current_exception()) throw;
        return fallback;
    }
}

template <class F>
void runGuarded(F&& f) {
    try {
        f();
    } catch (...) {
        if (!std::current_exception()) throw;
    }
}

class WorkerThread {
  public:
    WorkerThread() = default;
    // Starts a thread running body. An exception leaving body is dropped (a
    // forced unwind ends the thread as it asked to).
    explicit WorkerThread(std::function<void()> body);
    // A thread still attached is retired, never left to std::terminate.
    ~WorkerThread();
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    bool attached() const { return thread_.joinable(); }
    bool isCurrent() const;
    // The body has returned or unwound.
    bool ended() const;
    // The thread is inside host code (a HostCodeScope) right now.
    bool inHostCode() const;

    // Waits for the thread to end. Called on the thread itself, it cannot:
    // the thread is retired instead.
    void join();
    // Hands the thread to the reaper without waiting.
    void retire();

    // Process exit: waits until `deadline` for the thread to end unless it
    // is the calling thread or inside host code, then joins it if it ended
    // and joining is safe there. Returns true when the thread was released.
    bool releaseAtExit(std::chrono::steady_clock::time_point deadline);

    // What the thread itself updates, and others read.
    struct Control {
        std::atomic<bool> ended{false};
        std::atomic<int> hostDepth{0};
    };

  private:
    std::shared_ptr<Control> control_;
    std::thread thread_;
};

// True on a thread started by WorkerThread (a library thread), or marked as
// one (LibraryThreadMark).
bool onWorkerThread();

// Marks the calling thread as a library thread for the mark's lifetime: a
// thread the library starts by other means than WorkerThread (the event
// loop's). `control` tells others whether it is inside host code; it counts
// as ended when the mark goes (also by a forced unwind).
class LibraryThreadMark {
  public:
    explicit LibraryThreadMark(WorkerThread::Control& control);
    ~LibraryThreadMark();
    LibraryThreadMark(const LibraryThreadMark&) = delete;
    LibraryThreadMark& operator=(const LibraryThreadMark&) = delete;

  private:
    WorkerThread::Control& control_;
    WorkerThread::Control* previous_;
};

// Marks the calling library thread as running host code for its lifetime.
// Nested scopes count; on a host thread it does nothing.
class HostCodeScope {
  public:
    HostCodeScope();
    ~HostCodeScope();
    HostCodeScope(const HostCodeScope&) = delete;
    HostCodeScope& operator=(const HostCodeScope&) = delete;
};

// Joins every retired thread (each ended, or about to once the callback it
// runs returns). Only for host threads; does nothing on a library thread.
void joinRetiredThreads();
// Process exit: releases retired threads as WorkerThread::releaseAtExit does.
void releaseRetiredThreadsAtExit(std::chrono::steady_clock::time_point deadline);
// Number of retired threads not yet joined (tests and diagnostics).
std::size_t retiredThreadCount();

}  // namespace rtk
