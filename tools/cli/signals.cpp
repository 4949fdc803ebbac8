// Stop signals: blocked everywhere, taken by one thread.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "tools/cli/commands.h"

namespace rtkcli {

namespace {

std::thread g_thread;
std::atomic<void (*)()> g_hook{nullptr};

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);  // the tool's own request to end the thread
    return set;
}

}  // namespace

void setEmergencyHook(void (*hook)()) {
    g_hook.store(hook);
}

void startSignalThread() {
    // Before any other thread exists, so that every thread inherits the mask.
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_thread = std::thread([set] {
        int received = 0;
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGUSR2) return;
            if (++received == 1) {
                markInterrupted();
            } else {
                if (auto hook = g_hook.load()) hook();
                _exit(kExitInterrupted);
            }
        }
    });
}

void stopSignalThread() {
    if (!g_thread.joinable()) return;
    pthread_kill(g_thread.native_handle(), SIGUSR2);
    g_thread.join();
}

bool waitForStopSignal(double seconds) {
    const double bound = seconds < 0 ? 1e9 : seconds;
    waitFor([](const HostState& s) { return s.interrupted; }, bound);
    return snapshot().interrupted;
}

}  // namespace rtkcli
