// A task run every interval on a thread of its own, stopped with a hand-shake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "socket/worker_thread.h"

namespace rtk {

class PeriodicTimer {
  public:
    PeriodicTimer() = default;
    ~PeriodicTimer() { expire(); }
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Starts the thread: the task runs one interval after start, then again
    // one interval after each run ends. Does nothing while a thread runs.
    // An interval of 0 starts a thread that stops at once.
    void start(std::chrono::milliseconds interval, std::function<void()> task);
    // Stops the thread and returns when it has ended (at once when idle). A
    // task that is running is allowed to finish; the task never runs host
    // code, so the wait is bounded by the task's own bounds. Called from the
    // task itself, the thread ends when the task returns.
    void expire();
    // Process exit: asks the thread to stop and waits for it until
    // `deadline` at the most.
    void stopAtExit(std::chrono::steady_clock::time_point deadline);
    bool running() const { return !expired_.load(); }

  private:
    void run(std::chrono::milliseconds interval, const std::function<void()>& task);
    void requestStop();

    std::mutex control_;  // serialises start and expire
    std::mutex mutex_;    // guards stop_ for the hand-shake with the thread
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> expired_{true};
    WorkerThread thread_;
};

}  // namespace rtk
