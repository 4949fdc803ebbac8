/*
 * Keeps one process-wide factor, atomic so any thread may read or change it, which scaled()
 * applies to library pauses.
 */
#include "socket/timing.h"

#include <atomic>

namespace rtk {
namespace {
std::atomic<double> g_scale{1.0};
}

void setTimeScale(double factor) {
    if (factor > 0) g_scale.store(factor);
}

double timeScale() {
    return g_scale.load();
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) {
    const double f = g_scale.load();
    if (f == 1.0 || d.count() == 0) return d;
    const auto s = std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(d.count()) * f));
    // 10 s at 0.01 gives 100 ms; 500 µs at 0.5 gives 250 µs, raised to the 1 ms floor.
    return s < std::chrono::milliseconds(1) ? std::chrono::nanoseconds(std::chrono::milliseconds(1)) : s;
}

}  // namespace rtk
