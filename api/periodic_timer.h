// A task run every interval on a thread of its own, stopped with a hand-shake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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
    // task that is running is allowed to finish.
    void expire();
    bool running() const { return !expired_.load(); }

  private:
    void run(std::chrono::milliseconds interval, std::function<void()> task);

    std::mutex control_;  // serialises start and expire
    std::mutex mutex_;    // guards stop_ for the hand-shake with the thread
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> expired_{true};
    std::thread thread_;
};

}  // namespace rtk
