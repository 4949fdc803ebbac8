#include "socket/worker_thread.h"

#include <mutex>
#include <new>
#include <vector>

#include "socket/platform.h"

namespace rtk {

namespace {

thread_local WorkerThread::Control* tl_control = nullptr;

// Threads handed over without a join. Kept in static storage that is never
// destroyed: a thread may still be ending while the process exits.
struct Reaper {
    std::mutex mutex;
    std::vector<WorkerThread> threads;
};

Reaper& reaper() {
    alignas(Reaper) static unsigned char storage[sizeof(Reaper)];
    static Reaper* const r = new (storage) Reaper();
    return *r;
}

constexpr auto kExitPollStep = std::chrono::milliseconds(2);
constexpr auto kExitWait = std::chrono::milliseconds(1000);

// Joins, at process exit, the retired threads that have ended (they were
// asked to stop when they were retired).
struct ReapAtExit {
    ~ReapAtExit() {
        if (!os::processEnding()) releaseRetiredThreadsAtExit(std::chrono::steady_clock::now() + kExitWait);
    }
};

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) : control_(std::make_shared<Control>()) {
    thread_ = std::thread([c = control_, body = std::move(body)] {
        tl_control = c.get();
        // Set when the body returns and when a forced unwind passes.
        struct EndMark {
            Control* control;
            ~EndMark() { control->ended.store(true); }
        } mark{c.get()};
        runGuarded(body);
    });
}

WorkerThread::~WorkerThread() {
    if (attached()) retire();
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        if (attached()) retire();
        control_ = std::move(other.control_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

bool WorkerThread::isCurrent() const {
    return attached() && thread_.get_id() == std::this_thread::get_id();
}

bool WorkerThread::ended() const {
    return control_ && control_->ended.load();
}

bool WorkerThread::inHostCode() const {
    return control_ && control_->hostDepth.load() > 0;
}

void WorkerThread::join() {
    if (!attached()) return;
    if (isCurrent()) {
        retire();
        return;
    }
    thread_.join();
}

void WorkerThread::retire() {
    if (!attached()) return;
    static ReapAtExit reapAtExit;
    Reaper& r = reaper();
    std::vector<WorkerThread> done;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Threads that have ended are joined on the way, so the list stays
        // short however often threads retire themselves.
        for (auto it = r.threads.begin(); it != r.threads.end();) {
            if (it->ended() && !it->isCurrent()) {
                done.push_back(std::move(*it));
                it = r.threads.erase(it);
            } else {
                ++it;
            }
        }
        WorkerThread self;
        self.control_ = std::move(control_);
        self.thread_ = std::move(thread_);
        r.threads.push_back(std::move(self));
    }
    for (WorkerThread& t : done) t.thread_.join();  // ended: returns at once
}

bool WorkerThread::releaseAtExit(std::chrono::steady_clock::time_point deadline) {
    if (!attached()) return true;
    if (isCurrent()) return false;
    while (!ended() && !inHostCode() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kExitPollStep);
    }
    if (!ended() || !os::mayJoinAtExit()) return false;
    thread_.join();
    return true;
}

bool onWorkerThread() {
    return tl_control != nullptr;
}

LibraryThreadMark::LibraryThreadMark(WorkerThread::Control& control)
    : control_(control), previous_(tl_control) {
    tl_control = &control;
}

LibraryThreadMark::~LibraryThreadMark() {
    tl_control = previous_;
    control_.ended.store(true);
}

HostCodeScope::HostCodeScope() {
    if (tl_control) tl_control->hostDepth.fetch_add(1);
}

HostCodeScope::~HostCodeScope() {
    if (tl_control) tl_control->hostDepth.fetch_sub(1);
}

void joinRetiredThreads() {
    if (onWorkerThread()) return;
    Reaper& r = reaper();
    for (;;) {
        std::vector<WorkerThread> batch;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (r.threads.empty()) {
                std::vector<WorkerThread>().swap(r.threads);  // no storage left behind
                return;
            }
            batch.swap(r.threads);
        }
        for (WorkerThread& t : batch) t.join();
    }
}

void releaseRetiredThreadsAtExit(std::chrono::steady_clock::time_point deadline) {
    Reaper& r = reaper();
    std::unique_lock<std::mutex> lock(r.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is retiring: leave them
    for (auto it = r.threads.begin(); it != r.threads.end();) {
        it = it->releaseAtExit(deadline) ? r.threads.erase(it) : it + 1;
    }
}

std::size_t retiredThreadCount() {
    Reaper& r = reaper();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.threads.size();
}

}  // namespace rtk
