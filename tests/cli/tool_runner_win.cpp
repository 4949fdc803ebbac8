// The tool as a child process on Windows: CreateProcess with pipes.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "tests/cli/tool_runner.h"

namespace clitest {

namespace {

using Clock = std::chrono::steady_clock;

// One argument as the C runtime's command-line parser reads it back.
std::string quoted(const std::string& arg) {
    // An argument with no space, tab or quote goes out as is. An empty one needs quotes, or it
    // would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    // Backslashes matter only before a quote. Before an embedded quote they are doubled plus one
    // more: a\"b becomes "a\\\"b". Before the closing quote they are doubled. Elsewhere they stay
    // literal.
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// The parent's environment with `env` set, as CreateProcess takes it.
std::string environmentBlock(const Environment& env) {
    std::string block;
    char* strings = ::GetEnvironmentStringsA();
    for (const char* p = strings; p && *p; p += std::strlen(p) + 1) {
        const std::string entry = p;
        bool replaced = false;
        for (const auto& [name, value] : env)
            replaced = replaced || _strnicmp(entry.c_str(), (name + "=").c_str(), name.size() + 1) == 0;
        if (!replaced) block += entry + '\0';
    }
    if (strings) ::FreeEnvironmentStringsA(strings);
    for (const auto& [name, value] : env) block += name + "=" + value + '\0';
    // Each entry ends in NUL and one more NUL closes the block, as CreateProcess expects.
    return block + '\0';
}

struct Child {
    PROCESS_INFORMATION info{};
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    Clock::time_point start;
};

bool spawn(const std::vector<std::string>& args, const Environment& env, Child& child, std::string& error) {
    // Handles created inheritable so the child gets the write ends and NUL. The read ends are
    // marked non-inheritable just below, so the child holds only what it writes to.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) return false;
    if (!::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        ::CloseHandle(outRead);
        ::CloseHandle(outWrite);
        return false;
    }
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    // If NUL cannot be opened, hStdInput receives INVALID_HANDLE_VALUE and the start goes ahead
    // anyway.
    HANDLE nul = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);

    std::string command = quoted(RTKHOST_CLI_PATH);
    for (const std::string& a : args) command += " " + quoted(a);
    std::string block = environmentBlock(env);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    child.start = Clock::now();
    // No console of its own: nothing to ask a password on. Wine, loaded, now and then fails a
    // start with an internal error that a second try does not meet; a few tries keep that from
    // failing a case that never ran the tool.
    BOOL ok = FALSE;
    // Retries only on ERROR_INTERNAL_ERROR, making up to four attempts 250 ms apart. Any other
    // failure ends the loop at once.
    for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
        if (attempt > 0) ::Sleep(250);
        ok = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, block.data(), nullptr, &startup,
                              &child.info);
        if (!ok && ::GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    // GetLastError is read before the CloseHandle calls below, which could change it.
    const DWORD startError = ok ? 0 : ::GetLastError();
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (!ok) {
        ::CloseHandle(outRead);
        ::CloseHandle(errRead);
        error = "CreateProcess failed: " + std::to_string(startError);
        return false;
    }
    child.out = outRead;
    child.err = errRead;
    return true;
}

// ReadFile on an anonymous pipe blocks until data arrives. It fails once every write end is
// closed, and that failure ends the loop.
void drain(HANDLE pipe, std::string& sink) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

// Reads both pipes until the child ends or the deadline passes (then ends it).
void collect(Child& child, ToolRun& run, const std::atomic<Clock::rep>& deadline) {
    // One blocking reader per pipe means a child filling stderr cannot stall while the parent
    // waits on stdout.
    std::thread outReader([&] { drain(child.out, run.out); });
    std::thread errReader([&] { drain(child.err, run.err); });
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::time_point(Clock::duration(deadline.load())) - Clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            ::TerminateProcess(child.info.hProcess, 1);
            ::WaitForSingleObject(child.info.hProcess, INFINITE);
            break;
        }
        const DWORD slice = static_cast<DWORD>(std::min<long long>(left.count(), 100));
        // The wait is capped at 100 ms, so the loop notices a deadline moved by stop().
        if (::WaitForSingleObject(child.info.hProcess, slice) == WAIT_OBJECT_0) break;
    }
    outReader.join();
    errReader.join();
    DWORD code = 0;
    ::GetExitCodeProcess(child.info.hProcess, &code);
    run.seconds = std::chrono::duration<double>(Clock::now() - child.start).count();
    // On timeout exitCode stays -1, and the code 1 given to TerminateProcess is not reported.
    if (!run.timedOut) run.exitCode = static_cast<int>(code);
    ::CloseHandle(child.out);
    ::CloseHandle(child.err);
    ::CloseHandle(child.info.hThread);
    ::CloseHandle(child.info.hProcess);
}

Clock::rep ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}

class WinToolProcess : public ToolProcess {
  public:
    // A 10-minute deadline bounds a background tool that is never stopped.
    explicit WinToolProcess(Child c) : child_(c), deadline_(ticks(Clock::now() + std::chrono::minutes(10))) {
        reader_ = std::thread([this] { collect(child_, run_, deadline_); });
    }
    ~WinToolProcess() override { stop(); }
    ToolRun stop() override {
        // No console to send Ctrl-C through: the deadline ends the process.
        if (reader_.joinable()) {
            // A deadline of now makes the reader terminate the process within one wait slice, then
            // join its pipe readers.
            deadline_.store(ticks(Clock::now()));
            reader_.join();
        }
        return run_;
    }

  private:
    Child child_;
    ToolRun run_;
    std::atomic<Clock::rep> deadline_;
    std::thread reader_;
};

}  // namespace

ToolRun runTool(const std::vector<std::string>& args, std::chrono::seconds limit, const Environment& env) {
    ToolRun run;
    Child child;
    // On a failed start, run.err holds the CreateProcess error number or stays empty if a pipe
    // failed, and exitCode stays -1.
    if (!spawn(args, env, child, run.err)) return run;
    const std::atomic<Clock::rep> deadline{ticks(child.start + limit)};
    collect(child, run, deadline);
    return run;
}

std::unique_ptr<ToolProcess> startTool(const std::vector<std::string>& args) {
    Child child;
    std::string error;
    if (!spawn(args, {}, child, error)) return nullptr;
    return std::make_unique<WinToolProcess>(child);
}

}  // namespace clitest
