// What the rtkhost tool needs of the operating system beyond standard C++:
// stop requests, terminals, keeping the library's diagnostics apart from the
// tool's output, and reading a password without echo. One implementation per
// platform (platform_posix.cpp, platform_win.cpp), chosen by CMake.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace rtkcli::platform {

// Stop requests: SIGINT and SIGTERM on POSIX; Ctrl-C, Ctrl-Break and closing
// the console on Windows. Started before any other thread. The first request
// calls onStop (on a thread of the platform's); a second one calls the
// emergency hook and ends the process at once with exit status 130.
void startStopHandling(void (*onStop)());
void endStopHandling();
// What to do right before such an immediate exit (restoring the terminal).
// It runs on the stop-handling thread and may only write (writeNow).
void setEmergencyHook(void (*hook)());

// The tool's own standard output and standard error, and what happens to
// the process's: the library prints its transport diagnostics there, and
// they are shown on standard error with `verbose`, or dropped. Sanitizer
// reports keep going to the tool's standard error.
struct Streams {
    std::FILE* out;
    std::FILE* err;
};
Streams separateLibraryOutput(bool verbose);

// True when f is a terminal (console).
bool isTerminal(std::FILE* f);
// Writes text to f's descriptor right away, bypassing stdio buffers.
void writeNow(std::FILE* f, const char* text);
// Makes the console show UTF-8 text and terminal control sequences
// (Windows); nothing elsewhere.
void prepareConsole();

// Asks for a secret on the terminal (not standard input), without echo.
// nullopt when there is no terminal to ask on, or on end of input.
std::optional<std::string> askSecret(const std::string& prompt);

}  // namespace rtkcli::platform
