#include "socket/event_loop.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "socket/poller.h"
#include "socket/timing.h"
#include "socket/worker_thread.h"

namespace rtk {
namespace {

using Clock = EventLoop::Clock;

static_assert(static_cast<unsigned>(EventLoop::Interest::Read) == os::kPollReadable);
static_assert(static_cast<unsigned>(EventLoop::Interest::Write) == os::kPollWritable);
static_assert(static_cast<unsigned>(EventLoop::Interest::ReadWrite) ==
              (os::kPollReadable | os::kPollWritable));

unsigned pollInterest(EventLoop::Interest i) {
    return static_cast<unsigned>(i) & (os::kPollReadable | os::kPollWritable);
}

Clock::duration scaledDuration(Clock::duration d, EventLoop::Scale scale) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    if (scale == EventLoop::Scale::Real) return d;
    return std::chrono::duration_cast<Clock::duration>(
        scaled(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
}

// t + d, kept within the clock's range (a timer a lifetime away is one at
// the clock's end).
Clock::time_point later(Clock::time_point t, Clock::duration d) {
    return d > Clock::time_point::max() - t ? Clock::time_point::max() : t + d;
}

// Runs f. An exception that leaves it is caught and described in `what`
// (false); a forced unwind, by which the thread is being ended (pthread_exit,
// a host runtime ending a foreign thread), is never stopped here.
// The undefined-behaviour sanitizer is off in this function only: the
// runtime binds the handler's reference to a forced unwind to a null object
// (it is no C++ object), which the handler never uses.
template <class F>
__attribute__((no_sanitize("undefined"))) bool callCatching(F&& f, std::string& what) {
    try {
        f();
        return true;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an exception of unknown type";
    }
    return false;
}

// After a failed wait (a system error, never expected): a short pause so
// that a lasting failure cannot spin the thread.
constexpr std::chrono::milliseconds kPollFailurePause{10};

}  // namespace

struct EventLoop::State {
    std::unique_ptr<os::Poller> poller;

    mutable std::mutex mutex;
    // Signalled when the running callback returns (while someone waits for
    // it) and when the thread ends.
    std::condition_variable changed;

    // Lifecycle, with mutex held (stopping is also read without it).
    bool alive = false;  // a loop thread runs: from start() until it ends
    std::atomic<bool> stopping{false};
    std::atomic<std::thread::id> loopThread{};
    // The running thread counts as a library thread (socket/worker_thread.h):
    // host code reached from its callbacks shows in hostDepth. One per start.
    std::shared_ptr<WorkerThread::Control> threadControl;
    uint64_t runningId = 0;  // the timer or watch whose callback runs now
    int waiters = 0;         // threads waiting for runningId to change

    // The loop thread is waiting (or about to) until waitUntil: a timer armed
    // earlier than that, or a task, must wake it.
    bool waiting = false;
    Clock::time_point waitUntil{};

    std::vector<Task> tasks;

    struct Timer {
        std::shared_ptr<Task> fn;
        Clock::duration period{};  // zero: once
        Scale scale = Scale::Real;
        Clock::time_point deadline{};
    };
    // Heap entries; a cancelled timer's entry stays until it comes to the
    // top or the heap is compacted.
    struct Due {
        Clock::time_point deadline;
        uint64_t seq;  // arming order: ties run first come, first served
        uint64_t id;
    };
    struct Later {
        bool operator()(const Due& a, const Due& b) const {
            return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
        }
    };
    std::unordered_map<uint64_t, Timer> timers;
    std::vector<Due> heap;
    std::size_t staleEntries = 0;
    uint64_t nextSeq = 1;

    struct Watch {
        os::SocketHandle socket;
        Interest interest;
        std::shared_ptr<SocketHandler> handler;
    };
    std::unordered_map<uint64_t, Watch> watches;

    uint64_t nextId = 1;  // timers and watches share the numbering
    FaultHandler onFault;

    // Loop thread only.
    std::vector<os::PollEvent> events;
    std::vector<Task> batch;

    bool onLoopThread() const { return loopThread.load() == std::this_thread::get_id(); }

    // With mutex held.
    void arm(uint64_t id, Timer& t, Clock::time_point deadline) {
        t.deadline = deadline;
        heap.push_back({deadline, nextSeq++, id});
        std::push_heap(heap.begin(), heap.end(), Later{});
    }

    void dropStaleTop() {
        while (!heap.empty() && timers.find(heap.front().id) == timers.end()) {
            std::pop_heap(heap.begin(), heap.end(), Later{});
            heap.pop_back();
            --staleEntries;
        }
    }

    // Rebuilds the heap without cancelled entries once they are the majority.
    void compactIfStale() {
        if (staleEntries < 64 || staleEntries * 2 < heap.size()) return;
        std::erase_if(heap, [this](const Due& d) { return timers.find(d.id) == timers.end(); });
        std::make_heap(heap.begin(), heap.end(), Later{});
        staleEntries = 0;
    }

    // How long the loop thread may wait; negative: no limit.
    Clock::duration nextTimeout(Clock::time_point now) {
        if (!tasks.empty()) return Clock::duration::zero();
        dropStaleTop();
        if (heap.empty()) return Clock::duration(-1);
        return std::max(heap.front().deadline - now, Clock::duration::zero());
    }

    // Waits (with mutex held through `lock`) until the callback of `id` is
    // not running, unless this is the loop thread, which never waits for
    // itself.
    void waitNotRunning(std::unique_lock<std::mutex>& lock, uint64_t id) {
        if (onLoopThread()) return;
        ++waiters;
        changed.wait(lock, [&] { return runningId != id; });
        --waiters;
    }

    TimerId addTimer(Clock::time_point deadline, Clock::duration period, Scale scale, Task fn) {
        auto shared = std::make_shared<Task>(std::move(fn));
        bool wake;
        uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            id = nextId++;
            Timer& t = timers[id];
            t.fn = std::move(shared);
            t.period = period;
            t.scale = scale;
            arm(id, t, deadline);
            wake = waiting && deadline < waitUntil;
        }
        wakeIf(wake);
        return static_cast<TimerId>(id);
    }

    void wakeIf(bool needed) {
        if (needed && poller) poller->wake();
    }

    void fault(const char* what) {
        FaultHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            handler = onFault;
        }
        if (!handler) {
            std::fprintf(stderr, "event loop: a callback threw: %s\n", what);
            return;
        }
        std::string ignored;
        if (!callCatching([&] { handler(what); }, ignored))
            std::fprintf(stderr, "event loop: the fault handler threw\n");
    }

    // Runs a callback; an exception is reported and goes no further, a forced
    // unwind (the thread is being ended) always goes on.
    template <class F>
    void guarded(F&& f) {
        std::string what;
        if (!callCatching(f, what)) fault(what.c_str());
    }

    // Runs the callback of timer or watch `id` with mutex released. On every
    // way out, an unwind included, the callback's reference is dropped before
    // the lock is taken back (its captures may call into the loop as they are
    // destroyed) and the callback stops counting as running.
    template <class Fn, class... Args>
    void call(std::unique_lock<std::mutex>& lock, uint64_t id, std::shared_ptr<Fn>& fn, Args... args) {
        runningId = id;
        lock.unlock();
        struct Finish {
            State& s;
            std::unique_lock<std::mutex>& lock;
            std::shared_ptr<Fn>& fn;
            ~Finish() {
                fn.reset();
                lock.lock();
                s.runningId = 0;
                if (s.waiters > 0) s.changed.notify_all();
            }
        } finish{*this, lock, fn};
        guarded([&] { (*fn)(args...); });
    }

    void runTasks(std::unique_lock<std::mutex>& lock) {
        if (tasks.empty()) return;
        batch.swap(tasks);
        lock.unlock();
        for (Task& t : batch) {
            if (stopping.load()) break;
            guarded(t);
            t = nullptr;  // its captures go now, outside the lock
        }
        batch.clear();  // what a stop() left unrun
        lock.lock();
    }

    void dispatch(std::unique_lock<std::mutex>& lock) {
        for (const os::PollEvent& e : events) {
            if (stopping.load()) return;
            const auto it = watches.find(e.key);
            if (it == watches.end()) continue;  // unwatched since the wait
            const unsigned interest = pollInterest(it->second.interest);
            Readiness r;
            r.failed = (e.flags & os::kPollFailed) != 0;
            r.readable = (interest & os::kPollReadable) && (e.flags & (os::kPollReadable | os::kPollFailed));
            r.writable = (interest & os::kPollWritable) && (e.flags & os::kPollWritable);
            if (interest == os::kPollNone || (!r.readable && !r.writable && !r.failed)) continue;
            std::shared_ptr<SocketHandler> handler = it->second.handler;
            call(lock, e.key, handler, r);
        }
    }

    void runTimers(std::unique_lock<std::mutex>& lock) {
        const Clock::time_point now = Clock::now();
        // Timers armed from here on (also re-armed ones) wait for a later turn.
        const uint64_t turnEnd = nextSeq;
        while (!stopping.load() && !heap.empty()) {
            const Due top = heap.front();
            if (top.deadline > now || top.seq >= turnEnd) break;
            std::pop_heap(heap.begin(), heap.end(), Later{});
            heap.pop_back();
            const auto it = timers.find(top.id);
            if (it == timers.end()) {
                --staleEntries;
                continue;
            }
            Timer& t = it->second;
            std::shared_ptr<Task> fn;
            if (t.period > Clock::duration::zero()) {
                const Clock::duration period = scaledDuration(t.period, t.scale);
                Clock::time_point next = later(t.deadline, period);
                if (next <= now) next = later(now, period);  // too late for several: once, then on
                arm(top.id, t, next);
                fn = t.fn;
            } else {
                fn = std::move(t.fn);
                timers.erase(it);
            }
            call(lock, top.id, fn);
        }
    }
};

EventLoop::EventLoop() : state_(std::make_shared<State>()) {
    state_->poller = os::Poller::create();
}

EventLoop::~EventLoop() {
    State& s = *state_;
    if (s.onLoopThread()) {
        // Destroyed by one of its own callbacks: the thread ends when that
        // returns, and keeps the state alive until then.
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.stopping = true;
        }
        if (thread_.joinable()) thread_.detach();
        return;
    }
    stop();
}

bool EventLoop::start() {
    State& s = *state_;
    if (s.onLoopThread()) return !s.stopping.load();
    std::lock_guard<std::mutex> life(lifecycle_);
    if (!s.poller) return false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.alive && !s.stopping) return true;
        s.stopping = true;  // an earlier thread still finishing: let it end
    }
    s.poller->wake();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = false;
        s.alive = true;
        s.threadControl = std::make_shared<WorkerThread::Control>();
    }
    try {
        thread_ = std::thread(&EventLoop::run, state_);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.alive = false;
        return false;
    }
    return true;
}

void EventLoop::stop() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
    }
    if (s.onLoopThread()) return;  // ends after the running callback
    std::lock_guard<std::mutex> life(lifecycle_);
    if (s.poller) s.poller->wake();
    if (thread_.joinable()) thread_.join();
}

bool EventLoop::running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->alive && !state_->stopping;
}

bool EventLoop::onLoopThread() const {
    return state_->onLoopThread();
}

bool EventLoop::inHostCode() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->alive && state_->threadControl && state_->threadControl->hostDepth.load() > 0;
}

void EventLoop::run(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::shared_ptr<WorkerThread::Control> control;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        control = s.threadControl;
    }
    const LibraryThreadMark libraryThread(*control);
    // Whatever ends the thread (stop, or a callback that ends the thread by a
    // forced unwind), the loop is left stopped and nobody keeps waiting.
    struct ThreadEnd {
        State& s;
        ~ThreadEnd() {
            std::vector<Task> dropped;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                s.alive = false;
                s.stopping = true;
                s.runningId = 0;
                s.waiting = false;
                s.loopThread = std::thread::id{};
                dropped.swap(s.tasks);
                s.changed.notify_all();
            }
            // Unrun tasks (runAndWait callers are released as they go).
            dropped.clear();
            s.batch.clear();
        }
    } end{s};
    std::unique_lock<std::mutex> lock(s.mutex);
    s.loopThread = std::this_thread::get_id();
    while (!s.stopping.load()) {
        const Clock::time_point now = Clock::now();
        const Clock::duration timeout = s.nextTimeout(now);
        s.waiting = true;
        s.waitUntil = timeout < Clock::duration::zero() ? Clock::time_point::max() : now + timeout;
        lock.unlock();
        const bool ok = s.poller->wait(timeout, s.events);
        if (!ok) std::this_thread::sleep_for(kPollFailurePause);
        lock.lock();
        s.waiting = false;
        s.runTasks(lock);
        s.dispatch(lock);
        s.runTimers(lock);
    }
}

bool EventLoop::post(Task task) {
    if (!task) return false;
    // The task may destroy this loop before post() returns (from the loop
    // thread, whose end releases the loop's state): keep the state alive.
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.alive || s.stopping) return false;
        wake = s.waiting && s.tasks.empty();
        s.tasks.push_back(std::move(task));
    }
    s.wakeIf(wake);
    return true;
}

bool EventLoop::runAndWait(Task task) {
    if (!task) return false;
    if (onLoopThread()) {
        task();
        return true;
    }
    struct Sync {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool completed = false;
    };
    // Signals the caller when the last copy of the posted task is destroyed:
    // after it ran, or when it is dropped unrun (stop, thread ended).
    struct Signal {
        std::shared_ptr<Sync> sync;
        ~Signal() {
            std::lock_guard<std::mutex> lock(sync->mutex);
            sync->done = true;
            sync->cv.notify_all();
        }
    };
    auto sync = std::make_shared<Sync>();
    auto signal = std::shared_ptr<Signal>(new Signal{sync});  // no temporary to signal early
    const bool posted = post([task = std::move(task), signal, sync] {
        task();
        std::lock_guard<std::mutex> lock(sync->mutex);
        sync->completed = true;
    });
    signal.reset();
    if (!posted) return false;
    std::unique_lock<std::mutex> lock(sync->mutex);
    sync->cv.wait(lock, [&] { return sync->done; });
    return sync->completed;
}

EventLoop::TimerId EventLoop::after(Clock::duration delay, Task fn, Scale scale) {
    if (!fn) return TimerId::None;
    const std::shared_ptr<State> keep = state_;  // the timer may destroy the loop at once
    return keep->addTimer(later(Clock::now(), scaledDuration(delay, scale)), Clock::duration::zero(), scale,
                          std::move(fn));
}

EventLoop::TimerId EventLoop::at(Clock::time_point when, Task fn) {
    if (!fn) return TimerId::None;
    const std::shared_ptr<State> keep = state_;  // the timer may destroy the loop at once
    return keep->addTimer(when, Clock::duration::zero(), Scale::Real, std::move(fn));
}

EventLoop::TimerId EventLoop::every(Clock::duration period, Task fn, Scale scale) {
    if (!fn || period <= Clock::duration::zero()) return TimerId::None;
    const std::shared_ptr<State> keep = state_;  // the timer may destroy the loop at once
    return keep->addTimer(later(Clock::now(), scaledDuration(period, scale)), period, scale, std::move(fn));
}

bool EventLoop::cancel(TimerId id) {
    if (id == TimerId::None) return false;
    State& s = *state_;
    const auto raw = static_cast<uint64_t>(id);
    std::shared_ptr<Task> dropped;
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto it = s.timers.find(raw);
    const bool found = it != s.timers.end();
    if (found) {
        dropped = std::move(it->second.fn);
        s.timers.erase(it);
        ++s.staleEntries;
        s.compactIfStale();
    }
    s.waitNotRunning(lock, raw);
    lock.unlock();
    dropped.reset();  // captures destroyed outside the lock
    return found;
}

EventLoop::WatchId EventLoop::watch(os::SocketHandle sock, Interest interest, SocketHandler handler) {
    State& s = *state_;
    if (!handler || !s.poller || sock == os::kNoSocket) return WatchId::None;
    auto shared = std::make_shared<SocketHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint64_t id = s.nextId++;
    if (!s.poller->add(sock, id, pollInterest(interest))) return WatchId::None;
    s.watches.emplace(id, State::Watch{sock, interest, std::move(shared)});
    return static_cast<WatchId>(id);
}

bool EventLoop::setInterest(WatchId id, Interest interest) {
    State& s = *state_;
    const auto raw = static_cast<uint64_t>(id);
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.watches.find(raw);
    if (it == s.watches.end()) return false;
    if (it->second.interest == interest) return true;
    if (!s.poller->modify(it->second.socket, raw, pollInterest(interest))) return false;
    it->second.interest = interest;
    return true;
}

bool EventLoop::unwatch(WatchId id) {
    if (id == WatchId::None) return false;
    State& s = *state_;
    const auto raw = static_cast<uint64_t>(id);
    std::shared_ptr<SocketHandler> dropped;
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto it = s.watches.find(raw);
    const bool found = it != s.watches.end();
    if (found) {
        s.poller->remove(it->second.socket);
        dropped = std::move(it->second.handler);
        s.watches.erase(it);
    }
    s.waitNotRunning(lock, raw);
    lock.unlock();
    dropped.reset();
    return found;
}

void EventLoop::setFaultHandler(FaultHandler handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onFault = std::move(handler);
}

std::size_t EventLoop::timerCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->timers.size();
}

std::size_t EventLoop::watchCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->watches.size();
}

}  // namespace rtk
