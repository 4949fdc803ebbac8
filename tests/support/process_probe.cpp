#include "tests/support/process_probe.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // (the C++ headers of some toolchains define it)
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <thread>

namespace rtktest {

#if defined(_WIN32)

int threadCount() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++n;
    }
    ::CloseHandle(snapshot);
    return n;
}

int openHandleCount() {
    DWORD n = 0;
    // A process always holds some handles; 0 means the count is not kept
    // (as under wine).
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &n) || n == 0) return -1;
    return static_cast<int>(n);
}

#else

namespace {
// Entries of a /proc directory, without "." and "..".
int entries(const char* path, int uncounted) {
    DIR* d = ::opendir(path);
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n - uncounted;
}
}  // namespace

int threadCount() {
    return entries("/proc/self/task", 0);
}

int openHandleCount() {
    return entries("/proc/self/fd", 1);  // less the one opendir() holds
}

#endif

int threadCountSettling(int expected, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    int n = threadCount();
    while (n != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = threadCount();
    }
    return n;
}

}  // namespace rtktest
