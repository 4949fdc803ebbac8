// What the test process holds right now, for tests that check that nothing is
// left behind: its threads, and its open descriptors (POSIX) or handles
// (Windows). Compare counts taken in the same test; absolute values differ
// between platforms.
#pragma once

#include <chrono>

namespace rtktest {

// Number of threads of this process; -1 when it cannot be told.
int threadCount();
// The thread count once it has come to `expected`, or after `within` the
// count then: a thread that was just joined can stay listed for a moment
// while the system finishes its exit (longer on a loaded machine), and
// threads that stay are still counted.
int threadCountSettling(int expected, std::chrono::milliseconds within = std::chrono::seconds(2));
// Number of open file descriptors (POSIX) or kernel handles (Windows); -1
// when it cannot be told (wine keeps no handle count): skip the check then.
int openHandleCount();

}  // namespace rtktest
