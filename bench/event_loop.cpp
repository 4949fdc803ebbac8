// The event loop against plain threads doing the same job, in one run:
//
//   BM_PostToRun_Loop           post() until the task runs on the (idle) loop thread
//   BM_PostToRun_CondvarThread  the same through a mutex + condition variable queue
//   BM_TimerLateness_Loop/us    how late a one-shot timer runs (counter late_us)
//   BM_TimerLateness_Sleep/us   how late sleep_for() returns on a plain thread
//   BM_ReadyToHandler_Loop      a byte sent on loopback TCP until the watch handler ran
//   BM_ReadyToHandler_PollThread  the same with a thread blocked in a poll of its own
//   BM_Burst_Loop/budget        2 MB from a loopback peer through readAvailable()
//   BM_Burst_BlockingThread     the same 2 MB read by a thread in blocking receives
//   BM_TimerArmCancel/pending   after() + cancel() with that many timers pending
//
// Latencies are wall-clock per iteration; the waiting side spins (yielding),
// so the figures include waking the other thread from its sleep.
#include "socket/event_loop.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/platform.h"
#include "socket/stream_reader.h"
#include "tools/sim/net.h"

namespace {

using namespace std::chrono_literals;
using rtk::EventLoop;
using Clock = std::chrono::steady_clock;
namespace net = rtksim::net;

// Waits with no time limit, so a task, timer or handler that never runs leaves the benchmark
// hanging rather than failing.
void spinUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
}

// A connected loopback TCP pair: `local` non-blocking (the reading end).
struct Pair {
    int local = -1;
    int peer = -1;
    Pair() {
        uint16_t port = 0;
        // Port 0 is passed in and `port` comes back filled, and the connect on the next line uses
        // that filled-in value.
        const int listener = net::listenLoopback(0, port);
        peer = net::connectLoopback(port);
        bool ready = false;
        // Waits up to 5000 on the listener before accepting; if it never becomes readable, `local`
        // stays -1 and every later call gets that descriptor.
        if (net::waitReadable(&listener, &ready, 1, 5000) == 1) local = net::acceptClient(listener);
        // The listener is needed for this one accept only; the pair keeps just the two connected
        // ends.
        net::closeFd(listener);
        // The event-loop benchmarks rely on this: their handlers' receives must return when the
        // socket is drained instead of blocking the loop thread.
        rtk::os::setNonBlocking(local, true);
    }
    ~Pair() {
        net::closeFd(local);
        net::closeFd(peer);
    }
};

// ---------------------------------------------------------------------------
// Posting

void BM_PostToRun_Loop(benchmark::State& state) {
    EventLoop loop;
    loop.start();
    std::atomic<uint64_t> ran{0};
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        // `n` is captured by value, so each task stores its own iteration's number and the wait
        // below ends only when that task has run; the release store pairs with the acquire load in
        // the spin.
        loop.post([&ran, n] { ran.store(n, std::memory_order_release); });
        spinUntil([&] { return ran.load(std::memory_order_acquire) == n; });
    }
    loop.stop();
}
// Real time, because the benchmark thread mostly yields while the loop thread does the work, so
// its CPU time would not show the latency.
BENCHMARK(BM_PostToRun_Loop)->UseRealTime();

// A plain worker: a queue under a mutex, a condition variable to sleep on.
class CondvarWorker {
  public:
    // `thread_` is declared last, so the thread starts only after the mutex, condition variable,
    // queue and flag are constructed.
    CondvarWorker() : thread_([this] { run(); }) {}
    // Tasks still queued when the destructor runs are dropped, since run() returns as soon as it
    // sees `stop_`.
    ~CondvarWorker() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> lock(m_);
            q_.push_back(std::move(f));
        }
        cv_.notify_one();
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            // The predicate guards against spurious wake-ups and against a notify that came before
            // the wait began.
            cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
            if (stop_) return;
            auto f = std::move(q_.front());
            q_.pop_front();
            // The lock is released while the task runs, so post() can enqueue meanwhile without
            // waiting for it.
            lock.unlock();
            f();
            lock.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool stop_ = false;
    std::thread thread_;
};

void BM_PostToRun_CondvarThread(benchmark::State& state) {
    CondvarWorker worker;
    std::atomic<uint64_t> ran{0};
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        worker.post([&ran, n] { ran.store(n, std::memory_order_release); });
        spinUntil([&] { return ran.load(std::memory_order_acquire) == n; });
    }
}
BENCHMARK(BM_PostToRun_CondvarThread)->UseRealTime();

// ---------------------------------------------------------------------------
// Timers

void setLateness(benchmark::State& state, double totalLateUs) {
    // kAvgIterations divides the summed lateness by the iteration count, e.g. 50000 us over 1000
    // iterations reports late_us = 50.
    state.counters["late_us"] = benchmark::Counter(totalLateUs, benchmark::Counter::kAvgIterations);
}

void BM_TimerLateness_Loop(benchmark::State& state) {
    const auto delay = std::chrono::microseconds(state.range(0));
    EventLoop loop;
    loop.start();
    double lateUs = 0;
    for (auto _ : state) {
        // Both are per-iteration locals captured by reference; this is sound because the spin
        // below keeps the iteration alive until the timer has run.
        std::atomic<bool> fired{false};
        Clock::time_point ranAt{};
        // `due` is taken before at() is called, so the lateness also includes the time spent
        // arming the timer.
        const Clock::time_point due = Clock::now() + delay;
        loop.at(due, [&] {
            ranAt = Clock::now();
            fired.store(true, std::memory_order_release);
        });
        // The acquire load pairs with the release store in the timer, so `ranAt` is fully written
        // when it is read below.
        spinUntil([&] { return fired.load(std::memory_order_acquire); });
        lateUs += std::chrono::duration<double, std::micro>(ranAt - due).count();
    }
    setLateness(state, lateUs);
    loop.stop();
}
// Delays of 1000 and 10000 microseconds.
BENCHMARK(BM_TimerLateness_Loop)->Arg(1000)->Arg(10000)->UseRealTime();

void BM_TimerLateness_Sleep(benchmark::State& state) {
    const auto delay = std::chrono::microseconds(state.range(0));
    double lateUs = 0;
    for (auto _ : state) {
        const Clock::time_point due = Clock::now() + delay;
        // Uses the same absolute `due` as the loop version, so both measure lateness against an
        // identical reference point.
        std::this_thread::sleep_until(due);
        lateUs += std::chrono::duration<double, std::micro>(Clock::now() - due).count();
    }
    setLateness(state, lateUs);
}
BENCHMARK(BM_TimerLateness_Sleep)->Arg(1000)->Arg(10000)->UseRealTime();

void BM_TimerArmCancel(benchmark::State& state) {
    EventLoop loop;
    loop.start();
    std::vector<EventLoop::TimerId> pending;
    for (int64_t i = 0; i < state.range(0); ++i)
        pending.push_back(loop.after(1h + std::chrono::seconds(i), [] {}));
    for (auto _ : state) {
        // Due in 30 minutes, earlier than every pending timer.
        const EventLoop::TimerId id = loop.after(30min, [] {});
        loop.cancel(id);
    }
    // The pending timers are cancelled before stop(), so none is left armed.
    for (auto id : pending) loop.cancel(id);
    loop.stop();
}
// No UseRealTime, so this one reports the benchmark thread's CPU time.
BENCHMARK(BM_TimerArmCancel)->Arg(0)->Arg(1000)->Arg(100000);

// ---------------------------------------------------------------------------
// Readiness

void BM_ReadyToHandler_Loop(benchmark::State& state) {
    Pair pair;
    EventLoop loop;
    loop.start();
    std::atomic<uint64_t> seen{0};
    loop.watch(pair.local, EventLoop::Interest::Read, [&](EventLoop::Readiness) {
        uint8_t buf[64];
        const rtk::os::IoResult r = rtk::os::receive(pair.local, buf, sizeof buf);
        // A wake-up that finds no data, or an error, leaves `seen` unchanged, so the spin keeps
        // waiting for the byte.
        if (r.status == rtk::os::IoStatus::Ok) seen.fetch_add(r.count, std::memory_order_release);
    });
    const uint8_t byte = 1;
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        net::sendAll(pair.peer, &byte, 1);
        // `seen` counts bytes cumulatively, so after iteration n it equals n once this iteration's
        // single byte has arrived.
        spinUntil([&] { return seen.load(std::memory_order_acquire) == n; });
    }
    loop.stop();
}
BENCHMARK(BM_ReadyToHandler_Loop)->UseRealTime();

void BM_ReadyToHandler_PollThread(benchmark::State& state) {
    Pair pair;
    std::atomic<uint64_t> seen{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            bool ready = false;
            // The 100 ms timeout makes the thread recheck `stop`, so the join below can wait up to
            // about that long.
            if (net::waitReadable(&pair.local, &ready, 1, 100) != 1) continue;
            uint8_t buf[64];
            const rtk::os::IoResult r = rtk::os::receive(pair.local, buf, sizeof buf);
            if (r.status == rtk::os::IoStatus::Ok) seen.fetch_add(r.count, std::memory_order_release);
        }
    });
    const uint8_t byte = 1;
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        net::sendAll(pair.peer, &byte, 1);
        spinUntil([&] { return seen.load(std::memory_order_acquire) == n; });
    }
    stop = true;
    reader.join();
}
BENCHMARK(BM_ReadyToHandler_PollThread)->UseRealTime();

// ---------------------------------------------------------------------------
// A 2 MB burst

constexpr std::size_t kBurst = 2 * 1024 * 1024;

// Sends one burst per request, from a thread of its own.
class BurstWriter {
  public:
    // `data_` is built before the thread starts because it is declared before `thread_`; `fd_`
    // belongs to the Pair, which closes it.
    explicit BurstWriter(int fd) : fd_(fd), data_(kBurst, 'x'), thread_([this] { run(); }) {}
    ~BurstWriter() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void sendOne() {
        {
            std::lock_guard<std::mutex> lock(m_);
            // A counter rather than a flag, so requests made before the thread wakes are each
            // sent.
            ++requested_;
        }
        cv_.notify_one();
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            // Returns on stop even if requests are still outstanding.
            cv_.wait(lock, [this] { return stop_ || requested_ > 0; });
            if (stop_) return;
            --requested_;
            // Unlocked during the 2 MB send, so sendOne() and the destructor are not blocked; the
            // destructor's join waits for a send in progress.
            lock.unlock();
            net::sendAll(fd_, reinterpret_cast<const uint8_t*>(data_.data()), data_.size());
            lock.lock();
        }
    }
    int fd_;
    std::string data_;
    std::mutex m_;
    std::condition_variable cv_;
    int requested_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

void BM_Burst_Loop(benchmark::State& state) {
    const auto budget = static_cast<std::size_t>(state.range(0));
    Pair pair;
    EventLoop loop;
    loop.start();
    std::atomic<std::size_t> received{0};
    std::atomic<uint64_t> turns{0};
    std::vector<uint8_t> buffer(64 * 1024);
    // The handler discards the data (its consumer always returns true) and records the bytes and
    // one turn per call.
    loop.watch(pair.local, EventLoop::Interest::Read, [&](EventLoop::Readiness) {
        // The benchmark argument (16, 64 or 256 KiB) is passed as readAvailable's budget, with a
        // fixed 64 KiB buffer.
        const rtk::ReadTurn t = rtk::readAvailable(pair.local, buffer.data(), buffer.size(), budget,
                                                   [](const uint8_t*, std::size_t) { return true; });
        turns.fetch_add(1, std::memory_order_relaxed);
        received.fetch_add(t.bytes, std::memory_order_release);
    });
    // Declared after `pair` and `loop`, so it is destroyed before them and its thread still has an
    // open `pair.peer` while it finishes.
    BurstWriter writer(pair.peer);
    std::size_t want = 0;
    for (auto _ : state) {
        want += kBurst;
        writer.sendOne();
        // `received` accumulates across iterations, so the wait compares it with the running total
        // `want` rather than with kBurst.
        spinUntil([&] { return received.load(std::memory_order_acquire) >= want; });
    }
    loop.stop();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBurst));
    // Average handler calls per 2 MB burst, so the budgets can be compared.
    state.counters["turns_per_burst"] =
        benchmark::Counter(static_cast<double>(turns.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Burst_Loop)->Arg(16 * 1024)->Arg(64 * 1024)->Arg(256 * 1024)->UseRealTime();

void BM_Burst_BlockingThread(benchmark::State& state) {
    Pair pair;
    // This reader uses plain blocking receives, so the non-blocking mode set by Pair is undone.
    rtk::os::setNonBlocking(pair.local, false);
    std::atomic<std::size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(64 * 1024);
        while (!stop) {
            const rtk::os::IoResult r = rtk::os::receive(pair.local, buffer.data(), buffer.size());
            // Any status other than Ok ends the thread, which is also how the shutdown below stops
            // it.
            if (r.status != rtk::os::IoStatus::Ok) return;
            received.fetch_add(r.count, std::memory_order_release);
        }
    });
    BurstWriter writer(pair.peer);
    std::size_t want = 0;
    for (auto _ : state) {
        want += kBurst;
        writer.sendOne();
        spinUntil([&] { return received.load(std::memory_order_acquire) >= want; });
    }
    // Setting `stop` alone does not wake a receive already blocked; the shutdown on the next line
    // does that.
    stop = true;
    net::shutdownBoth(pair.local);  // ends the blocked receive
    reader.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBurst));
}
BENCHMARK(BM_Burst_BlockingThread)->UseRealTime();

}  // namespace

// Supplies main(), which runs every registered benchmark.
BENCHMARK_MAIN();
