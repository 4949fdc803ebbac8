#include "api/periodic_timer.h"

#include "socket/timing.h"

namespace rtk {

void PeriodicTimer::start(std::chrono::milliseconds interval, std::function<void()> task) {
    std::lock_guard<std::mutex> control(control_);
    if (!expired_.load()) return;
    thread_.join();  // a thread that stopped by itself (returns at once)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    expired_.store(false);
    thread_ = WorkerThread([this, interval, task = std::move(task)] {
        // Marked expired however the thread ends.
        struct Expired {
            std::atomic<bool>& flag;
            ~Expired() { flag.store(true); }
        } expired{expired_};
        run(interval, task);
    });
}

void PeriodicTimer::requestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void PeriodicTimer::expire() {
    std::lock_guard<std::mutex> control(control_);
    requestStop();
    thread_.join();  // from the task itself: retired, ends after the task
}

void PeriodicTimer::stopAtExit(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> control(control_, std::try_to_lock);
    requestStop();
    if (control.owns_lock()) thread_.releaseAtExit(deadline);
}

void PeriodicTimer::run(std::chrono::milliseconds interval, const std::function<void()>& task) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() + scaled(interval);
            if (wake_.wait_until(lock, deadline, [this] { return stop_; })) return;
        }
        if (interval.count() <= 0) return;
        task();
    }
}

}  // namespace rtk
