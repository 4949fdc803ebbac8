// Many receivers in one process through the session API (Linux only).
//
//   BM_Fleet/N   N sessions against a fleet of simulated receivers that stream
//                GGA, GSA and GST at 10 Hz on 127.0.0.1
//
// The fleet (bench/support/fleet_receiver.h) is served by a child process, so
// the benchmark process's CPU time is the library's alone (plus the callback,
// which only counts). Each run: create and connect N sessions, wait until
// every one reported ("connect success", 1000) — real pauses, several seconds
// — then measure a window of streaming, pause the fleet, let the last
// sentences arrive and compare what was delivered with what was sent.
//
// Counters:
//   cpu_percent_of_one_core  the process's CPU time over the window / wall time
//   kib_per_session          resident memory after connecting, less before
//                            creating the sessions, per session
//   process_threads, threads_per_session   threads of the process once
//                            connected ("threads" is taken in the JSON output)
//   stack_kib_per_session    of kib_per_session, the part in thread stacks
//   system_cpu_percent       of cpu_percent_of_one_core, the part in the kernel
//   context_switches_per_s   of all the process's threads, in the window
//   delivered_ratio          sentences delivered to callbacks / sentences sent
//                            (1 when nothing was lost); lost: the difference
//   connected                sessions that reported ("connect success", 1000)
//   sentences_per_s          delivered during the window
//
// Goals: 1000 sessions, every sentence delivered, under 25 % of one core in
// total and under 64 KiB per session. This is a measurement, nothing is
// asserted; the time of an iteration is the window.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/rtkhost_session.h"
#include "bench/support/fleet_receiver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNmeaIntervalMs = 100;  // 10 Hz
constexpr int kConnectSuccess = 1000;
constexpr auto kWindow = 5s;
constexpr auto kSettle = 1s;  // after the last session connected
constexpr auto kDrainLimit = 5s;

// What one session's callback saw.
struct SessionProbe {
    std::atomic<uint64_t> sentences{0};  // GGA, GSA and GST events
    std::atomic<bool> connected{false};
};

void onEvent(void* user, const rtk_event* e) {
    auto* probe = static_cast<SessionProbe*>(user);
    switch (e->kind) {
        case RTK_EVENT_GGA:
        case RTK_EVENT_GSA:
        case RTK_EVENT_GST:
            probe->sentences.fetch_add(1, std::memory_order_relaxed);
            break;
        case RTK_EVENT_CONNECT:
            if (e->code == kConnectSuccess) probe->connected.store(true, std::memory_order_release);
            break;
        default:
            break;
    }
}

// Resident memory of this process in bytes (0 when unknown).
uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Threads of this process (0 when unknown).
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return 0;
}

// CPU time and context switches of the whole process (every thread).
struct ProcessUsage {
    double cpuSeconds = 0;  // user and system
    double systemSeconds = 0;
    uint64_t contextSwitches = 0;  // voluntary and involuntary
};

ProcessUsage processUsage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {secs(ru.ru_utime) + secs(ru.ru_stime), secs(ru.ru_stime),
            static_cast<uint64_t>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// Resident bytes of the mappings that look like thread stacks: anonymous
// mappings of exactly the default stack size (0 when unknown).
uint64_t residentStackBytes() {
    pthread_attr_t attr;
    std::size_t stackSize = 0;
    if (pthread_getattr_default_np(&attr) != 0) return 0;
    pthread_attr_getstacksize(&attr, &stackSize);
    pthread_attr_destroy(&attr);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool stack = false;
    uint64_t total = 0;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char perms[8] = {};
        unsigned long long offset = 0;
        char dev[16] = {};
        unsigned long long inode = 0;
        int consumed = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu%n", &start, &end, perms, &offset, dev,
                        &inode, &consumed) == 6) {
            const bool anonymous =
                line.find_first_not_of(' ', static_cast<std::size_t>(consumed)) == std::string::npos;
            stack = anonymous && inode == 0 && end - start == stackSize;
            continue;
        }
        unsigned long long kib = 0;
        if (stack && std::sscanf(line.c_str(), "Rss: %llu kB", &kib) == 1) total += kib * 1024;
    }
    return total;
}

// Raises the soft descriptor limit to the hard one; false when fewer than
// `needed` descriptors are possible.
bool raiseDescriptorLimit(rlim_t needed) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < needed) return false;
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(lim.rlim_cur, needed) : lim.rlim_max;
    if (raised.rlim_cur != lim.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) != 0) return false;
    return raised.rlim_cur >= needed;
}

uint64_t delivered(const std::vector<std::unique_ptr<SessionProbe>>& probes) {
    uint64_t n = 0;
    for (const auto& p : probes) n += p->sentences.load(std::memory_order_relaxed);
    return n;
}

int connectedCount(const std::vector<std::unique_ptr<SessionProbe>>& probes) {
    return static_cast<int>(
        std::count_if(probes.begin(), probes.end(), [](const auto& p) { return p->connected.load(); }));
}

// The fleet served by a child process for the lifetime of this object.
class FleetProcess {
  public:
    explicit FleetProcess(int sessions) : fleet_({sessions, kNmeaIntervalMs}) {}
    ~FleetProcess() { stop(); }

    bool start() {
        if (!fleet_.listen()) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
            fleet_.serve();
            _exit(0);
        }
        fleet_.closeListener();
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        fleet_.requestStop();
        const auto deadline = Clock::now() + 5s;
        while (!fleet_.stopped() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!fleet_.stopped()) kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    rtkbench::FleetReceiver& fleet() { return fleet_; }

  private:
    rtkbench::FleetReceiver fleet_;
    pid_t pid_ = -1;
};

void BM_Fleet(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // The fleet's descriptors live in the child, but both ends are counted
    // against the same limit as a conservative bound.
    if (!raiseDescriptorLimit(static_cast<rlim_t>(2 * n + 64))) {
        state.SkipWithError("fewer than 2*N+64 file descriptors possible");
        return;
    }

    for (auto _ : state) {
        FleetProcess fleet(n);
        if (!fleet.start()) {
            state.SkipWithError("the receiver fleet could not be started");
            return;
        }

        std::vector<std::unique_ptr<SessionProbe>> probes;
        for (int i = 0; i < n; ++i) probes.push_back(std::make_unique<SessionProbe>());
        std::vector<rtk_session*> sessions;
        sessions.reserve(static_cast<std::size_t>(n));

        const uint64_t rssBefore = residentBytes();
        const uint64_t stacksBefore = residentStackBytes();
        const int threadsBefore = threadCount();

        rtk_session_config config{};
        config.struct_size = sizeof config;
        config.host = "127.0.0.1";
        config.port = fleet.fleet().port();
        int createFailures = 0;
        int connectFailures = 0;
        for (int i = 0; i < n; ++i) {
            rtk_session* s = rtk_session_create(&config);
            if (!s) {
                ++createFailures;
                continue;
            }
            rtk_session_set_callback(s, onEvent, probes[static_cast<std::size_t>(i)].get());
            sessions.push_back(s);
        }
        const auto connectStart = Clock::now();
        for (rtk_session* s : sessions)
            if (rtk_connect(s) != 0) ++connectFailures;

        // Every session pauses 4 s after connecting and 1 s before the NMEA
        // commands; allow generously for many at once on a busy machine.
        const auto connectLimit = connectStart + 30s + std::chrono::milliseconds(30 * n);
        while (connectedCount(probes) < static_cast<int>(sessions.size()) && Clock::now() < connectLimit)
            std::this_thread::sleep_for(50ms);
        const double connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
        const int connected = connectedCount(probes);
        std::this_thread::sleep_for(kSettle);

        const uint64_t rssConnected = residentBytes();
        const uint64_t stacksConnected = residentStackBytes();
        const int threadsConnected = threadCount();

        // The window.
        const uint64_t deliveredStart = delivered(probes);
        const uint64_t sentStart = fleet.fleet().sentencesSent();
        const ProcessUsage usageStart = processUsage();
        const auto wallStart = Clock::now();
        std::this_thread::sleep_for(kWindow);
        const ProcessUsage usageEnd = processUsage();
        const auto wallEnd = Clock::now();
        const uint64_t deliveredEnd = delivered(probes);
        const uint64_t sentEnd = fleet.fleet().sentencesSent();
        const double wall = std::chrono::duration<double>(wallEnd - wallStart).count();
        state.SetIterationTime(wall);

        // Pause the fleet and let what is on the way arrive.
        fleet.fleet().setStreaming(false);
        const uint64_t sentTotal = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * kNmeaIntervalMs));
            return fleet.fleet().sentencesSent();
        }();
        const auto drainLimit = Clock::now() + kDrainLimit;
        while ((fleet.fleet().bytesPending() > 0 || delivered(probes) < sentTotal) &&
               Clock::now() < drainLimit)
            std::this_thread::sleep_for(20ms);
        const uint64_t deliveredTotal = delivered(probes);
        const uint64_t rssAfter = residentBytes();

        uint64_t libraryDelivered = 0;
        uint64_t eventsDropped = 0;
        uint64_t badChecksums = 0;
        uint64_t reconnects = 0;
        for (rtk_session* s : sessions) {
            rtk_counters c{};
            rtk_session_counters(s, &c);
            libraryDelivered += c.sentences;
            eventsDropped += c.events_dropped;
            badChecksums += c.bad_checksums;
            reconnects += c.reconnects;
        }

        // Connections the fleet saw closed while the sessions still lived.
        const int fleetClosed = fleet.fleet().closed();
        const int fleetAccepted = fleet.fleet().accepted();
        const auto destroyStart = Clock::now();
        for (rtk_session* s : sessions) rtk_session_destroy(s);
        const double destroySeconds = std::chrono::duration<double>(Clock::now() - destroyStart).count();
        fleet.stop();

        const double perSession = 1.0 / std::max(1, n);
        state.counters["sessions"] = n;
        state.counters["connected"] = connected;
        state.counters["connect_s"] = connectSeconds;
        state.counters["cpu_percent_of_one_core"] =
            100.0 * (usageEnd.cpuSeconds - usageStart.cpuSeconds) / wall;
        state.counters["kib_per_session"] =
            static_cast<double>(rssConnected > rssBefore ? rssConnected - rssBefore : 0) / 1024.0 *
            perSession;
        state.counters["kib_per_session_after_window"] =
            static_cast<double>(rssAfter > rssBefore ? rssAfter - rssBefore : 0) / 1024.0 * perSession;
        state.counters["system_cpu_percent"] =
            100.0 * (usageEnd.systemSeconds - usageStart.systemSeconds) / wall;
        state.counters["stack_kib_per_session"] =
            static_cast<double>(stacksConnected > stacksBefore ? stacksConnected - stacksBefore : 0) /
            1024.0 * perSession;
        state.counters["context_switches_per_s"] =
            static_cast<double>(usageEnd.contextSwitches - usageStart.contextSwitches) / wall;
        state.counters["process_threads"] = threadsConnected;
        state.counters["threads_per_session"] = (threadsConnected - threadsBefore) * perSession;
        state.counters["sent"] = static_cast<double>(sentTotal);
        state.counters["delivered"] = static_cast<double>(deliveredTotal);
        state.counters["delivered_ratio"] =
            sentTotal > 0 ? static_cast<double>(deliveredTotal) / static_cast<double>(sentTotal) : 0.0;
        state.counters["lost"] = static_cast<double>(sentTotal) - static_cast<double>(deliveredTotal);
        state.counters["sentences_per_s"] = static_cast<double>(deliveredEnd - deliveredStart) / wall;
        state.counters["sent_per_s"] = static_cast<double>(sentEnd - sentStart) / wall;
        state.counters["library_sentences"] = static_cast<double>(libraryDelivered);
        state.counters["events_dropped"] = static_cast<double>(eventsDropped);
        state.counters["bad_checksums"] = static_cast<double>(badChecksums);
        state.counters["reconnects"] = static_cast<double>(reconnects);
        state.counters["destroy_s"] = destroySeconds;

        std::string label;
        if (createFailures > 0) label += std::to_string(createFailures) + " sessions not created; ";
        if (connectFailures > 0) label += std::to_string(connectFailures) + " rtk_connect failed; ";
        if (connected < n)
            label += "connected " + std::to_string(connected) + " of " + std::to_string(n) + "; ";
        if (fleetAccepted < n)
            label += "fleet accepted " + std::to_string(fleetAccepted) + " of " + std::to_string(n) + "; ";
        if (fleetClosed > 0) label += std::to_string(fleetClosed) + " connections closed; ";
        if (deliveredTotal != sentTotal) label += "sentences lost; ";
        state.SetLabel(label.empty() ? "all connected, nothing lost" : label);
    }
}
BENCHMARK(BM_Fleet)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
