// Windows implementation of the tool's platform layer.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tools/cli/platform.h"

namespace rtkcli::platform {

namespace {

// Exit status for a second stop request.
constexpr int kExitInterrupted = 130;

std::atomic<void (*)()> g_onStop{nullptr};
std::atomic<void (*)()> g_hook{nullptr};
// Counts requests across the system's event threads. fetch_add makes exactly one of them the
// first.
std::atomic<int> g_requests{0};

// Runs on a thread the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    // Returning FALSE for other events leaves them to the next handler.
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            break;
        default:
            return FALSE;
    }
    if (g_requests.fetch_add(1) == 0) {
        if (auto stop = g_onStop.load()) stop();
        // Ctrl-C and Ctrl-Break return at once and leave the stop to onStop. A close instead
        // sleeps up to 5 s to give the stop path time to run.
        if (event != CTRL_CLOSE_EVENT) return TRUE;
        // The console is going away: the process ends when this returns.
        ::Sleep(5000);
        return TRUE;
    }
    // Second and later requests run the hook and end the process at once.
    if (auto hook = g_hook.load()) hook();
    std::_Exit(kExitInterrupted);
}

std::FILE* duplicate(int fd, std::FILE* fallback) {
    // _dup yields a descriptor that is unaffected by the later _dup2 onto stdout and stderr. On
    // failure the original stream is returned.
    const int own = ::_dup(fd);
    if (own < 0) return fallback;
    std::FILE* f = ::_fdopen(own, "w");
    if (!f) {
        ::_close(own);
        return fallback;
    }
    return f;
}

}  // namespace

void startStopHandling(void (*onStop)()) {
    // Stored before the handler is registered, so the first event already finds it.
    g_onStop.store(onStop);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void endStopHandling() {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    g_onStop.store(nullptr);
}

void setEmergencyHook(void (*hook)()) {
    g_hook.store(hook);
}

Streams separateLibraryOutput(bool verbose) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Duplicates are made before the redirection below, so the tool keeps its own streams.
    Streams s{duplicate(_fileno(stdout), stdout), duplicate(_fileno(stderr), stderr)};
    std::setvbuf(s.err, nullptr, _IONBF, 0);
    // The same bytes as on other systems: lines end with LF, NMEA sentences
    // keep their CR LF.
    ::_setmode(_fileno(s.out), _O_BINARY);
    ::_setmode(_fileno(s.err), _O_BINARY);
    if (verbose) {
        ::_dup2(_fileno(stderr), _fileno(stdout));
    } else {
        // "NUL" is the null device. If opening it fails, the standard streams are left as they
        // are.
        const int null = ::_open("NUL", _O_WRONLY);
        if (null >= 0) {
            ::_dup2(null, _fileno(stdout));
            ::_dup2(null, _fileno(stderr));
            ::_close(null);
        }
    }
    return s;
}

bool isTerminal(std::FILE* f) {
    return f && ::_isatty(_fileno(f)) != 0;
}

void writeNow(std::FILE* f, const char* text) {
    const int w = ::_write(_fileno(f), text, static_cast<unsigned>(std::strlen(text)));
    (void)w;
}

// Switches to UTF-8 and turns on control-sequence handling. GetConsoleMode fails on redirected
// handles, and those are skipped.
void prepareConsole() {
    ::SetConsoleOutputCP(CP_UTF8);
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE h = ::GetStdHandle(which);
        DWORD mode = 0;
        if (h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode))
            ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

std::optional<std::string> askSecret(const std::string& prompt) {
    // A console someone can type into has a window (also a pseudo console's).
    if (!::GetConsoleWindow()) return std::nullopt;
    // Opens the console itself, so redirected standard input is never read. A missing output
    // handle only loses the prompt and the final newline.
    const HANDLE in = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return std::nullopt;
    const HANDLE out = ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    // Echo goes off, while line input makes each read wait for Enter. Processed input keeps Ctrl-C
    // raising the console event.
    const bool console = ::GetConsoleMode(in, &saved) != 0;
    if (!console) {
        ::CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
        return std::nullopt;
    }
    ::SetConsoleMode(in, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT});
    DWORD written = 0;
    if (out != INVALID_HANDLE_VALUE)
        ::WriteConsoleA(out, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
    std::optional<std::string> secret;
    std::string line;
    for (;;) {
        char c = 0;
        DWORD n = 0;
        // A failed read or zero characters ends input, and the secret stays nullopt.
        if (!::ReadConsoleA(in, &c, 1, &n, nullptr) || n == 0) break;
        if (c == '\n') {
            secret = line;
            break;
        }
        if (c != '\r') line += c;
    }
    ::SetConsoleMode(in, saved);
    // Echo was off, so the Enter was not shown; CR LF ends the prompt line.
    if (out != INVALID_HANDLE_VALUE) {
        ::WriteConsoleA(out, "\r\n", 2, &written, nullptr);
        ::CloseHandle(out);
    }
    ::CloseHandle(in);
    return secret;
}

}  // namespace rtkcli::platform
