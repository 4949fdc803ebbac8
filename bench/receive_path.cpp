// Receive path throughput: feed() (scan, verify, decode, parse, dispatch)
// against a plain memchr pass over the same blocks, in the same run.
//
// Streams:
//   Realistic   what a receiver sends at 10 Hz: per epoch RMC, GGA, four GSA,
//               GST and ten GSV, a short reply frame every fourth epoch (about
//               99% NMEA text);
//   ReplyHeavy  every reply kind each round, NMEA of four talkers, noise.
// The argument of each benchmark is the block size in bytes. Compare
// bytes_per_second of BM_Realistic*/<block> with BM_RealisticMemchr/<block>
// (and BM_ReplyHeavy/<block> with BM_ReplyHeavyMemchr/<block>); run with
// --benchmark_repetitions and compare medians, the machine may be shared.
//
// BM_RealisticScanOnly runs the stream scanner alone (units handed to a sink
// that counts them). BM_OverlappingHeaders feeds a stream made only of bogus
// frame headers that all claim to end on the same CR LF, and sentence heads
// that share one "*": the scanner's cost per byte there should stay of the
// order of the realistic stream's, not grow with the overlap.
//
// BM_RealisticAllocations counts heap allocations per valid unit once the
// codec is warm (the counter allocs_per_unit; expected 0). BM_Encode/<name>
// is the time of one codec.encode() of a command.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "protocol/device_codec.h"
#include "protocol/frame.h"
#include "tests/protocol/stream_builder.h"

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

// Every allocation of this program is counted (see BM_RealisticAllocations).
// (GCC takes the free() of a replaced operator delete for a mismatch.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// About 256 KiB of each stream.
const rtktest::MixedStream& realistic() {
    static const rtktest::MixedStream s = rtktest::makeRealisticStream(215);
    return s;
}
const rtktest::MixedStream& replyHeavy() {
    static const rtktest::MixedStream s = rtktest::makeMixedStream(260, false);
    return s;
}

struct Counts {
    uint64_t calls = 0;
};

// Slots whose handler only counts its calls; `ggaOnly` leaves every other
// sentence slot empty, as when a host registers only its GGA callback.
rtk::HandlerTable countingHandlers(Counts& c, bool ggaOnly = false) {
    rtk::HandlerTable h;
    h.gga = [&c](const char*, double, const char*, double, const char*, int32_t, int32_t, float, double,
                 double, int32_t, int32_t) { ++c.calls; };
    if (!ggaOnly) {
        h.rawGga = [&c](const char*, uint64_t) { ++c.calls; };
        h.gsa = [&c](const char*, const char*, const int32_t*, double, double, double) { ++c.calls; };
        h.gst = [&c](double, double, double) { ++c.calls; };
    }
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

void setCounters(benchmark::State& state, const rtktest::MixedStream& s) {
    const auto iterations = static_cast<int64_t>(state.iterations());
    state.SetBytesProcessed(iterations * static_cast<int64_t>(s.bytes.size()));
    // Seconds per valid unit (frame or sentence), shown with an SI prefix (n = ns).
    state.counters["s_per_unit"] =
        benchmark::Counter(static_cast<double>(s.validUnits),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void feedAll(rtk::DeviceCodec& codec, const rtktest::MixedStream& s, std::size_t block) {
    for (std::size_t at = 0; at < s.bytes.size(); at += block) {
        const std::size_t n = std::min(block, s.bytes.size() - at);
        rtk::feed(codec, s.bytes.data() + at, static_cast<int32_t>(n));
    }
}

void runFeed(benchmark::State& state, const rtktest::MixedStream& s, bool ggaOnly) {
    const auto block = static_cast<std::size_t>(state.range(0));
    Counts counts;
    auto codec = std::make_unique<rtk::DeviceCodec>(countingHandlers(counts, ggaOnly));
    rtktest::QuietStdout quiet;  // the listing decoder's diagnostic lines
    for (auto _ : state) feedAll(*codec, s, block);
    benchmark::DoNotOptimize(counts.calls);
    if (!ggaOnly && counts.calls != state.iterations() * s.expected.size()) state.SkipWithError("lost units");
    setCounters(state, s);
}

void runMemchr(benchmark::State& state, const rtktest::MixedStream& s) {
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
    setCounters(state, s);
}

void BM_RealisticMemchr(benchmark::State& state) {
    runMemchr(state, realistic());
}
void BM_RealisticAllCallbacks(benchmark::State& state) {
    runFeed(state, realistic(), false);
}
void BM_RealisticGgaOnly(benchmark::State& state) {
    runFeed(state, realistic(), true);
}
void BM_ReplyHeavyMemchr(benchmark::State& state) {
    runMemchr(state, replyHeavy());
}
void BM_ReplyHeavy(benchmark::State& state) {
    runFeed(state, replyHeavy(), false);
}
BENCHMARK(BM_RealisticMemchr)->Arg(1)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_RealisticAllCallbacks)->Arg(1)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_RealisticGgaOnly)->Arg(1)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_ReplyHeavyMemchr)->Arg(1)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_ReplyHeavy)->Arg(1)->Arg(4096)->Arg(64 * 1024);

struct CountingSink final : rtk::ScanSink {
    uint64_t units = 0;
    void onFrame(const uint8_t*, std::size_t) override { ++units; }
    void onSentence(rtk::SentenceKind, const char*, std::size_t) override { ++units; }
};

void BM_RealisticScanOnly(benchmark::State& state) {
    const auto& s = realistic();
    const auto block = static_cast<std::size_t>(state.range(0));
    rtk::StreamScanner scanner;
    CountingSink sink;
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.bytes.size(); at += block)
            scanner.scan(sink, s.bytes.data() + at, std::min(block, s.bytes.size() - at));
    }
    benchmark::DoNotOptimize(sink.units);
    setCounters(state, s);
}
BENCHMARK(BM_RealisticScanOnly)->Arg(1)->Arg(4096)->Arg(64 * 1024);

// About 64 KiB of groups "$$FM" + N + two bytes that make each group XOR to
// zero, every N pointing at the same CR LF 8 KB on, then 25 "$GPGGA," heads
// on one line with a "*" none of them matches; repeated.
const rtktest::MixedStream& overlapping() {
    static const rtktest::MixedStream s = [] {
        rtktest::MixedStream m;
        for (int round = 0; round < 8; ++round) {
            constexpr std::size_t kGroups = 1000, kGroup = 8;
            const std::size_t end = kGroups * kGroup + 3;
            for (std::size_t i = 0; i < kGroups; ++i) {
                const std::size_t n = end - i * kGroup - rtk::kFrameOverhead;
                const auto lo = static_cast<uint8_t>(n & 0xFF), hi = static_cast<uint8_t>(n >> 8);
                uint8_t pad2 = 'Z';
                auto pad1 = static_cast<uint8_t>('F' ^ 'M' ^ lo ^ hi ^ pad2);
                if (pad1 == '$') pad2 = 'Y', pad1 = static_cast<uint8_t>('F' ^ 'M' ^ lo ^ hi ^ pad2);
                rtktest::append(m.bytes, {'$', '$', 'F', 'M', lo, hi, pad1, pad2});
            }
            rtktest::append(m.bytes, {0x01, '\r', '\n'});
            for (int i = 0; i < 25; ++i) rtktest::append(m.bytes, rtktest::bytesOf("$GPGGA,"));
            rtktest::append(m.bytes, rtktest::bytesOf("*00\r\n"));
        }
        return m;
    }();
    return s;
}

void BM_OverlappingHeaders(benchmark::State& state) {
    const auto& s = overlapping();
    const auto block = static_cast<std::size_t>(state.range(0));
    rtk::StreamScanner scanner;
    CountingSink sink;
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.bytes.size(); at += block)
            scanner.scan(sink, s.bytes.data() + at, std::min(block, s.bytes.size() - at));
    }
    if (sink.units != 0) state.SkipWithError("a bogus header was taken for a frame");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.bytes.size()));
}
BENCHMARK(BM_OverlappingHeaders)->Arg(1)->Arg(4096)->Arg(64 * 1024);

// Heap allocations per valid unit on the realistic stream, all callbacks set,
// once the codec has seen the stream once.
void BM_RealisticAllocations(benchmark::State& state) {
    const auto& s = realistic();
    const auto block = static_cast<std::size_t>(state.range(0));
    Counts counts;
    auto codec = std::make_unique<rtk::DeviceCodec>(countingHandlers(counts));
    feedAll(*codec, s, block);
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) feedAll(*codec, s, block);
    const uint64_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_unit"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * s.validUnits);
    setCounters(state, s);
}
BENCHMARK(BM_RealisticAllocations)->Arg(1)->Arg(4096)->Arg(64 * 1024);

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
