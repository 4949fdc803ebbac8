#include "api/periodic_timer.h"

namespace rtk {

void PeriodicTimer::start(std::chrono::milliseconds interval, std::function<void()> task) {
    std::lock_guard<std::mutex> control(control_);
    if (use_ || interval.count() <= 0 || !task) return;
    use_.emplace();
    if (use_->loop()) timer_ = use_->loop()->every(interval, std::move(task), EventLoop::Scale::Library);
    if (timer_ == EventLoop::TimerId::None) {
        use_.reset();
        return;
    }
    running_.store(true);
}

void PeriodicTimer::expire() {
    std::lock_guard<std::mutex> control(control_);
    if (!use_ || keptAtExit_) return;
    use_->loop()->cancel(timer_);  // waits for a run under way on another thread
    timer_ = EventLoop::TimerId::None;
    running_.store(false);
    use_.reset();  // the last use of the loop stops and joins its thread
}

void PeriodicTimer::stopAtExit(std::chrono::steady_clock::time_point) {
    std::unique_lock<std::mutex> control(control_, std::try_to_lock);
    if (!control.owns_lock() || !use_ || keptAtExit_) return;
    use_->loop()->cancel(timer_);  // the task never runs host code: a bounded wait
    timer_ = EventLoop::TimerId::None;
    running_.store(false);
    // The use is kept: the loop is stopped once for every session
    // (stopSharedLoopAtExit), never joined here where a callback of another
    // session may be inside host code.
    keptAtExit_ = true;
}

}  // namespace rtk
