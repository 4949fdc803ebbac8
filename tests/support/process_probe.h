// What the test process holds right now, for tests that check that nothing is
// left behind: its threads, and its open descriptors (POSIX) or handles
// (Windows). Compare counts taken in the same test; absolute values differ
// between platforms.
#pragma once

namespace rtktest {

// Number of threads of this process; -1 when it cannot be told.
int threadCount();
// Number of open file descriptors (POSIX) or kernel handles (Windows); -1
// when it cannot be told (wine keeps no handle count): skip the check then.
int openHandleCount();

}  // namespace rtktest
