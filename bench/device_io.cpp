// The library's I/O through the flat API, against the receiver simulator and a
// fake caster on loopback. The receiver is connected once, at real timing,
// before the first benchmark: the 4 s and 1 s start-up pauses are not in any
// figure.
//
//   BM_ConfigurationToOutcome  setRoverUHF() until its "roverUHF" outcome: two
//                              commands, each answered by the simulator
//   BM_CommandToNextCommand    the simulator's arrival times of the two
//                              commands of that configuration: its parse and
//                              reply, the library's reaction to the reply, two
//                              loopback transits (an upper bound of the
//                              library's acknowledgement-to-next-command time)
//   BM_Burst2MB                2 MB sent by the receiver at once until the
//                              receive-bytes callback has had every byte
//   BM_SourceTable3000         getSourceNode() for a table of 3000 mount
//                              points until OnSourceNodeList has them all
//
// Each reports its time per iteration (manual time) and the median, mean and
// largest sample as counters, in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "api/rtkhost.h"
#include "tools/sim/caster.h"
#include "tools/sim/simulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kBurstByte = 0xA5;  // in no reply and no sentence of the simulator
constexpr std::size_t kBurstBytes = 2 * 1024 * 1024;
constexpr int kMountPoints = 3000;

// What the callbacks saw (they run on the library's threads).
struct Seen {
    std::atomic<int> connectSuccess{0};
    std::atomic<int> roverUhf{0};
    std::atomic<int> roverUhfFailed{0};
    std::atomic<uint64_t> burstBytes{0};
    std::atomic<int> lists{0};
    std::atomic<int> listCount{0};
};
Seen seen;

void onConnect(const char*, int32_t code) {
    if (code == 1000) ++seen.connectSuccess;
}
void onResult(const char* text, int32_t value) {
    if (text && std::strcmp(text, "roverUHF") == 0) {
        if (value != 0) ++seen.roverUhfFailed;
        ++seen.roverUhf;
    }
}
void onBytes(const uint8_t* bytes, int32_t length) {
    if (length > 0) seen.burstBytes += static_cast<uint64_t>(std::count(bytes, bytes + length, kBurstByte));
}
void onList(const char* const*, int32_t count) {
    seen.listCount = count;
    ++seen.lists;
}

// Spins (yielding) until done() or the limit; false at the limit.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void setSampleCounters(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["mean_ms"] =
        std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
    state.counters["max_ms"] = samples.back();
}

// The receiver, connected once through the flat API and kept for every
// benchmark of the run.
class Receiver {
  public:
    static Receiver& get() {
        static Receiver r;
        return r;
    }
    bool ready() const { return ready_; }
    rtksim::Simulator& sim() { return *sim_; }
    void stop() {
        disConnectDevice();
        unInit();
        if (sim_) sim_->stop();
    }

  private:
    Receiver() {
        rtksim::SimOptions options;
        options.nmeaIntervalMs = 3600 * 1000;  // no sentences in between the figures
        sim_ = std::make_unique<rtksim::Simulator>(options);
        if (!sim_->start()) return;
        setConnectCallBack(onConnect);
        setResultCallBack(onResult);
        setReceiveBytes(onBytes);
        setOnSourceNodeList(onList);
        if (init() != 0) return;
        setDeviceAddress("127.0.0.1", sim_->port());
        connectDevice();
        // The start-up exchange at real timing: 4 s after the connect, 1 s
        // before the NMEA commands.
        ready_ = spinUntil([] { return seen.connectSuccess.load() >= 1; }, 20s) &&
                 sim_->waitFor([](const rtksim::Simulator& s) { return s.streaming(); }, 5s);
    }

    std::unique_ptr<rtksim::Simulator> sim_;
    bool ready_ = false;
};

// One setRoverUHF() to its outcome; false when it did not come.
bool configureRover() {
    const int before = seen.roverUhf.load();
    setRoverUHF("ST000042");
    return spinUntil([&] { return seen.roverUhf.load() > before; }, 5s);
}

void BM_ConfigurationToOutcome(benchmark::State& state) {
    Receiver& r = Receiver::get();
    if (!r.ready()) {
        state.SkipWithError("the simulator could not be connected");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!configureRover()) {
            state.SkipWithError("no roverUHF outcome within 5 s");
            return;
        }
        const auto took = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(ms(took));
    }
    if (seen.roverUhfFailed.load() != 0) state.SkipWithError("an outcome reported a failure");
    setSampleCounters(state, std::move(samples));
}
BENCHMARK(BM_ConfigurationToOutcome)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CommandToNextCommand(benchmark::State& state) {
    Receiver& r = Receiver::get();
    if (!r.ready()) {
        state.SkipWithError("the simulator could not be connected");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        r.sim().clearReceived();
        if (!configureRover()) {
            state.SkipWithError("no roverUHF outcome within 5 s");
            return;
        }
        Clock::time_point first{};
        Clock::time_point second{};
        for (const rtksim::Received& u : r.sim().received()) {
            if (u.name == "SetDeviceParam") first = u.when;
            if (u.name == "SetCustomMade") second = u.when;
        }
        if (first == Clock::time_point{} || second < first) {
            state.SkipWithError("the simulator did not receive both commands");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(second - first).count());
        samples.push_back(ms(second - first));
    }
    setSampleCounters(state, std::move(samples));
}
BENCHMARK(BM_CommandToNextCommand)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Burst2MB(benchmark::State& state) {
    Receiver& r = Receiver::get();
    if (!r.ready()) {
        state.SkipWithError("the simulator could not be connected");
        return;
    }
    const std::vector<uint8_t> burst(kBurstBytes, kBurstByte);
    std::vector<double> samples;
    for (auto _ : state) {
        const uint64_t before = seen.burstBytes.load();
        const auto start = Clock::now();
        r.sim().send(burst);
        if (!spinUntil([&] { return seen.burstBytes.load() - before >= kBurstBytes; }, 120s)) {
            state.SkipWithError("the burst did not arrive whole within 120 s");
            return;
        }
        const auto took = Clock::now() - start;
        if (seen.burstBytes.load() - before != kBurstBytes) {
            state.SkipWithError("more bytes delivered than sent");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(ms(took));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBurstBytes));
    setSampleCounters(state, std::move(samples));
}
BENCHMARK(BM_Burst2MB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SourceTable3000(benchmark::State& state) {
    if (!Receiver::get().ready()) {  // the library is initialised with it
        state.SkipWithError("the simulator could not be connected");
        return;
    }
    rtksim::FakeCaster caster;
    std::vector<std::string> table = {"CAS;127.0.0.1;2101;BENCH;rtksim;0;XXX;0.00;0.00;;"};
    for (int i = 0; i < kMountPoints; ++i) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "STR;MP%04d;Base %d;RTCM 3.2;1004(1),1006(10),1012(1),1033(10);2;GPS+GLO;BENCH;XXX;"
                      "%.2f;%.2f;1;0;rtksim;none;B;N;9600;benchmark",
                      i, i, 30.0 + i * 0.001, 120.0 + i * 0.001);
        table.emplace_back(line);
    }
    caster.setTable(std::move(table));
    if (!caster.start()) {
        state.SkipWithError("the fake caster could not listen");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const int before = seen.lists.load();
        const auto start = Clock::now();
        getSourceNode("127.0.0.1", caster.port());
        if (!spinUntil([&] { return seen.lists.load() > before; }, 60s)) {
            state.SkipWithError("no mount-point list within 60 s");
            return;
        }
        const auto took = Clock::now() - start;
        if (seen.listCount.load() != kMountPoints) {
            state.SkipWithError("the list does not hold every mount point");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(ms(took));
    }
    state.counters["table_bytes"] = static_cast<double>(caster.response().size());
    setSampleCounters(state, std::move(samples));
    caster.stop();
}
BENCHMARK(BM_SourceTable3000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Receiver::get().stop();
    return 0;
}
