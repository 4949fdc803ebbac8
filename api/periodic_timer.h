// A task run every interval on the shared event loop (socket/shared_loop.h).
// A running timer is one use of the loop: the loop exists while some timer
// or connection needs it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "socket/shared_loop.h"

namespace rtk {

class PeriodicTimer {
  public:
    PeriodicTimer() = default;
    ~PeriodicTimer() { expire(); }
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Starts the timer: the task runs on the loop thread one interval after
    // start, then every interval (subject to the test time scale). Does
    // nothing while the timer runs, or for an interval that is not positive.
    // The task shares the loop thread with every session: it must not block
    // for long, and it never runs host code.
    void start(std::chrono::milliseconds interval, std::function<void()> task);
    // Stops the timer: once it returns, the task does not run any more. From
    // another thread it waits for a run under way to return (bounded by the
    // task's own bounds); from the task itself it does not wait.
    void expire();
    // Process exit: the timer stops (the task never runs host code, so the
    // wait is bounded); the loop is left to stopSharedLoopAtExit(). Does
    // nothing while another thread starts or stops the timer.
    void stopAtExit(std::chrono::steady_clock::time_point deadline);
    bool running() const { return running_.load(); }

  private:
    std::mutex control_;  // serialises start and expire
    std::optional<SharedLoopUse> use_;
    EventLoop::TimerId timer_ = EventLoop::TimerId::None;
    std::atomic<bool> running_{false};
    bool keptAtExit_ = false;  // the use is never let go: the process is ending
};

}  // namespace rtk
