// POSIX implementation of the tool's platform layer.
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>

#include "tools/cli/platform.h"

// The sanitizers' interface (present only in sanitizer builds): where their
// reports go once the process's standard error is redirected.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace rtkcli::platform {

namespace {

// Exit status for a second stop request.
constexpr int kExitInterrupted = 130;

std::thread g_thread;
std::atomic<void (*)()> g_hook{nullptr};

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Lets endStopHandling wake the sigwait loop without it being taken as a stop request.
    sigaddset(&set, SIGUSR2);  // the tool's own request to end the thread
    return set;
}

// A duplicate of fd (above the standard three, not inherited) as a stdio stream.
std::FILE* duplicate(int fd, std::FILE* fallback) {
    // Takes the lowest free descriptor at or above 3, closed on exec. The later dup2 over
    // descriptors 1 and 2 leaves it alone. On failure the original stream is returned, and it
    // follows the redirection.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return fallback;
    std::FILE* f = ::fdopen(own, "w");
    if (!f) {
        ::close(own);
        return fallback;
    }
    return f;
}

}  // namespace

// Must run before other threads start. Once the signals are blocked, they reach the process only
// through this thread's sigwait.
void startStopHandling(void (*onStop)()) {
    // Before any other thread exists, so that every thread inherits the mask.
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_thread = std::thread([set, onStop] {
        int received = 0;
        for (;;) {
            int sig = 0;
            // A failed sigwait is simply retried.
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGUSR2) return;
            // Only the first request calls onStop. Later ones run the hook and call _exit, which
            // skips destructors and stdio flushing.
            if (++received == 1) {
                onStop();
            } else {
                if (auto hook = g_hook.load()) hook();
                _exit(kExitInterrupted);
            }
        }
    });
}

void endStopHandling() {
    if (!g_thread.joinable()) return;
    // SIGUSR2 is blocked in the thread too, so sigwait picks it up and the loop returns before the
    // join.
    pthread_kill(g_thread.native_handle(), SIGUSR2);
    g_thread.join();
}

void setEmergencyHook(void (*hook)()) {
    g_hook.store(hook);
}

Streams separateLibraryOutput(bool verbose) {
    // Flushing first keeps pending output ahead of the redirection.
    std::fflush(stdout);
    std::fflush(stderr);
    Streams s{duplicate(STDOUT_FILENO, stdout), duplicate(STDERR_FILENO, stderr)};
    std::setvbuf(s.err, nullptr, _IONBF, 0);
    // The weak symbol is null outside sanitizer builds. Reports move only when the duplicate
    // actually succeeded.
    if (__sanitizer_set_report_fd && s.err != stderr)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fileno(s.err))));
    // With verbose, the library's standard output joins the process's standard error. Otherwise
    // both go to /dev/null; if that cannot be opened, they stay as they are.
    if (verbose) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
    return s;
}

bool isTerminal(std::FILE* f) {
    return f && ::isatty(fileno(f)) != 0;
}

void writeNow(std::FILE* f, const char* text) {
    const ssize_t w = ::write(fileno(f), text, std::strlen(text));
    (void)w;
}

void prepareConsole() {}

// Reads the terminal byte by byte, dropping CR. End of input before a newline gives nullopt even
// after typed characters.
std::optional<std::string> askSecret(const std::string& prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return std::nullopt;
    termios saved{};
    const bool haveTerm = ::tcgetattr(tty, &saved) == 0;
    if (haveTerm) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // Echo is off, but the newline is still echoed so the cursor leaves the prompt line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ssize_t w = ::write(tty, prompt.data(), prompt.size());
    std::optional<std::string> secret;
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(tty, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            secret = line;
            break;
        }
        if (c != '\r') line += c;
    }
    if (haveTerm) ::tcsetattr(tty, TCSAFLUSH, &saved);
    // Without terminal settings, nothing echoed the newline, so one is written here.
    if (!haveTerm) w = ::write(tty, "\n", 1);
    (void)w;
    ::close(tty);
    return secret;
}

}  // namespace rtkcli::platform
