// Receive path throughput: feed() on a realistic mixed receiver stream (every
// reply kind, GGA/GSA/GST of four talkers, RMC, GSV, noise) in 1-byte,
// 4096-byte and 64 KiB blocks, with handlers that only count; a baseline that
// only looks for "$" with memchr over the same blocks; and encoding of each
// command family.
//
// Compare BM_Feed/<block> with BM_MemchrBaseline/<block> (bytes per second).
// The stream's file-list replies print their diagnostic lines; they go to
// /dev/null while BM_Feed runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "protocol/device_codec.h"
#include "tests/protocol/stream_builder.h"

namespace {

// About 256 KiB of receiver output.
const rtktest::MixedStream& stream() {
    static const rtktest::MixedStream s = rtktest::makeMixedStream(260, false);
    return s;
}

struct Counts {
    uint64_t calls = 0;
};

rtk::HandlerTable countingHandlers(Counts& c) {
    rtk::HandlerTable h;
    h.gga = [&c](const char*, double, const char*, double, const char*, int32_t, int32_t, float, double,
                 double, int32_t, int32_t) { ++c.calls; };
    h.rawGga = [&c](const char*, uint64_t) { ++c.calls; };
    h.gsa = [&c](const char*, const char*, const int32_t*, double, double, double) { ++c.calls; };
    h.gst = [&c](double, double, double) { ++c.calls; };
    h.results = [&c](int32_t, const char*, int32_t) { ++c.calls; };
    h.mainframe = [&c](uint32_t, uint32_t, const char*, uint8_t, uint32_t, uint32_t, uint32_t, const char*,
                       double, double) { ++c.calls; };
    h.caster = [&c](const char*, uint32_t, const char*, const char*, const char*, uint32_t) { ++c.calls; };
    h.location = [&c](double, double, double, double, double, uint32_t, uint32_t, uint32_t, uint32_t) {
        ++c.calls;
    };
    h.stationNumber = [&c](const char*) { ++c.calls; };
    h.staticFileParam = [&c](int32_t, int32_t) { ++c.calls; };
    h.staticFile = [&c](const char*, uint32_t, uint32_t, const char*) { ++c.calls; };
    h.staticFileList = [&c](const char*, uint32_t, int32_t) { ++c.calls; };
    h.netConnState = [&c](int32_t) { ++c.calls; };
    h.devStorage = [&c](uint64_t, uint64_t) { ++c.calls; };
    return h;
}

void setCounters(benchmark::State& state) {
    const auto& s = stream();
    const auto iterations = static_cast<int64_t>(state.iterations());
    state.SetBytesProcessed(iterations * static_cast<int64_t>(s.bytes.size()));
    // Seconds per valid unit (frame or sentence), shown with an SI prefix (n = ns).
    state.counters["s_per_unit"] =
        benchmark::Counter(static_cast<double>(s.validUnits),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Feed(benchmark::State& state) {
    const auto& s = stream();
    const auto block = static_cast<std::size_t>(state.range(0));
    Counts counts;
    auto codec = std::make_unique<rtk::DeviceCodec>(countingHandlers(counts));
    rtktest::QuietStdout quiet;  // the listing decoder's diagnostic lines
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.bytes.size(); at += block) {
            const std::size_t n = std::min(block, s.bytes.size() - at);
            rtk::feed(*codec, s.bytes.data() + at, static_cast<int32_t>(n));
        }
    }
    benchmark::DoNotOptimize(counts.calls);
    if (counts.calls != state.iterations() * s.expected.size()) state.SkipWithError("lost units");
    setCounters(state);
}
BENCHMARK(BM_Feed)->Arg(1)->Arg(4096)->Arg(64 * 1024);

void BM_MemchrBaseline(benchmark::State& state) {
    const auto& s = stream();
    const auto block = static_cast<std::size_t>(state.range(0));
    uint64_t found = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.bytes.size(); at += block) {
            const std::size_t n = std::min(block, s.bytes.size() - at);
            const uint8_t* p = s.bytes.data() + at;
            const uint8_t* end = p + n;
            while (p < end) {
                const void* hit = std::memchr(p, '$', static_cast<std::size_t>(end - p));
                if (hit == nullptr) break;
                ++found;
                p = static_cast<const uint8_t*>(hit) + 1;
            }
            benchmark::DoNotOptimize(p);
        }
    }
    benchmark::DoNotOptimize(found);
    setCounters(state);
}
BENCHMARK(BM_MemchrBaseline)->Arg(1)->Arg(4096)->Arg(64 * 1024);

void BM_Encode(benchmark::State& state, const char* name) {
    rtk::DeviceCodec codec;
    codec.withModel([](rtk::ParamModel& m) {
        rtk::setCasterSettings(m, "192.168.1.10", 2101, "averyveryverylonguser", "alongpassword", "RTCM32",
                               0);
        const char* names[] = {"A", "B123", "LOG00001"};
        rtk::setDeleteList(m, names, 3);
    });
    uint8_t out[4096];
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.encode(name, out, sizeof out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BM_Encode, GetDeviceParam, "GetDeviceParam");
BENCHMARK_CAPTURE(BM_Encode, SetDeviceParam, "SetDeviceParam");
BENCHMARK_CAPTURE(BM_Encode, SetDataLink, "SetDataLink");
BENCHMARK_CAPTURE(BM_Encode, SetBaseStation, "SetBaseStation");
BENCHMARK_CAPTURE(BM_Encode, SetCustomMade, "SetCustomMade");
BENCHMARK_CAPTURE(BM_Encode, CreateStaticFile, "CreateStaticFile");
BENCHMARK_CAPTURE(BM_Encode, DeleteStaticFile, "DeleteStaticFile");
BENCHMARK_CAPTURE(BM_Encode, ListFileDir, "ListFileDir");
BENCHMARK_CAPTURE(BM_Encode, SetHeartBeat, "SetHeartBeat");

}  // namespace

BENCHMARK_MAIN();
