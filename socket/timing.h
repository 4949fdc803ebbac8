// One clock for every pause of the library. Tests may scale it (for example
// 0.01 turns the 10 s heartbeat into 100 ms); the product always runs at 1.
#pragma once

#include <chrono>

namespace rtk {

// Sets the factor applied to every library pause. Values <= 0 are ignored.
void setTimeScale(double factor);
double timeScale();

// A library pause of duration d after scaling (at least 1 ms unless d is 0).
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d);

}  // namespace rtk
