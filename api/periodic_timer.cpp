#include "api/periodic_timer.h"

#include "socket/timing.h"

namespace rtk {

void PeriodicTimer::start(std::chrono::milliseconds interval, std::function<void()> task) {
    std::lock_guard<std::mutex> control(control_);
    if (!expired_.load()) return;
    if (thread_.joinable()) thread_.join();  // a thread that stopped by itself
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    expired_.store(false);
    thread_ = std::thread(&PeriodicTimer::run, this, interval, std::move(task));
}

void PeriodicTimer::expire() {
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // asked from inside the task: the thread ends after it
        return;
    }
    thread_.join();
}

void PeriodicTimer::run(std::chrono::milliseconds interval, std::function<void()> task) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() + scaled(interval);
            if (wake_.wait_until(lock, deadline, [this] { return stop_; })) break;
        }
        if (interval.count() <= 0) break;
        task();
    }
    expired_.store(true);
}

}  // namespace rtk
