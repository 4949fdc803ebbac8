// The tool as a child process on POSIX: posix_spawn with pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/cli/tool_runner.h"

// The parent's current environment, copied into the child's with the requested variables replaced.
extern char** environ;

namespace clitest {

namespace {

using Clock = std::chrono::steady_clock;

// pid plus the parent's read ends of the child's stdout and stderr pipes. start is the reference
// for both the deadline and the reported seconds.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    Clock::time_point start;
};

bool spawn(const std::vector<std::string>& args, const Environment& env, Child& child, std::string& error) {
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps these pipe ends out of the child. Only the dup2 copies on stdout and stderr
    // survive exec, because dup2 clears close-on-exec on the new descriptor.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    // argv[0] is also the program path given to posix_spawn, which does no PATH search, so it must
    // be a usable path.
    std::vector<std::string> argvText = {RTKHOST_CLI_PATH};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // An inherited entry is dropped when it starts with "NAME=" for any override. The override
        // appended below is then the only definition of that name.
        for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // stdin reads from /dev/null, so a tool that reads input sees end of file instead of waiting.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child starts with default signal handling and an empty mask, in a
    // session of its own (no terminal to ask for a password on).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    posix_spawnattr_setflags(&attr, flags);

    // Taken before the spawn, so the deadline and the reported seconds include the spawn itself.
    child.start = Clock::now();
    const int spawned = posix_spawn(&child.pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // posix_spawn returns its error number instead of setting errno.
        error = "posix_spawn failed: " + std::string(std::strerror(spawned));
        return false;
    }
    child.out = outPipe[0];
    child.err = errPipe[0];
    return true;
}

// Reads both pipes until they close or the deadline passes (then kills the
// child, which is still unreaped and so still ours).
void collect(Child& child, ToolRun& run, const std::atomic<Clock::rep>& deadline,
             std::mutex* reapMutex = nullptr, bool* reaped = nullptr) {
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // open counts pipes not yet at end of file. The loop ends when both have closed.
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::time_point(Clock::duration(deadline.load())) - Clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            ::kill(child.pid, SIGKILL);
            break;
        }
        // Each wait is capped at 100 ms, so a moved deadline is noticed within that time.
        const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP also sets revents. The read then returns 0, which closes that pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    {
        // Waiting and setting reaped under stop()'s mutex means stop() sends SIGTERM only while
        // the pid still belongs to this unreaped child.
        std::unique_lock<std::mutex> lock;
        if (reapMutex) lock = std::unique_lock<std::mutex>(*reapMutex);
        // Retries waitpid only when a signal interrupts it.
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (reaped) *reaped = true;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - child.start).count();
    // exitCode stays -1 after a timeout kill, or when the child ended by a signal.
    if (!run.timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
}

Clock::rep ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}

class PosixToolProcess : public ToolProcess {
  public:
    // The 10-minute deadline bounds a background tool that no test stops. The reader thread starts
    // collecting at once.
    explicit PosixToolProcess(Child c)
        : child_(c), deadline_(ticks(Clock::now() + std::chrono::minutes(10))) {
        reader_ = std::thread([this] { collect(child_, run_, deadline_, &mutex_, &reaped_); });
    }
    // stop() checks joinable, so calling it again after an explicit stop just returns the same
    // run.
    ~PosixToolProcess() override { stop(); }
    ToolRun stop() override {
        if (reader_.joinable()) {
            // A stop request, then a kill if it is not over within 10 s. The
            // child is reaped only by the reader, after it ended.
            deadline_.store(ticks(Clock::now() + std::chrono::seconds(10)));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!reaped_) ::kill(child_.pid, SIGTERM);
            }
            reader_.join();
        }
        return run_;
    }

  private:
    Child child_;
    ToolRun run_;
    std::atomic<Clock::rep> deadline_;
    std::mutex mutex_;
    bool reaped_ = false;
    std::thread reader_;
};

}  // namespace

ToolRun runTool(const std::vector<std::string>& args, std::chrono::seconds limit, const Environment& env) {
    ToolRun run;
    Child child;
    // A failed spawn returns exitCode -1. run.err holds the posix_spawn error text but is empty
    // when a pipe could not be made.
    if (!spawn(args, env, child, run.err)) return run;
    const std::atomic<Clock::rep> deadline{ticks(child.start + limit)};
    collect(child, run, deadline);
    return run;
}

std::unique_ptr<ToolProcess> startTool(const std::vector<std::string>& args) {
    Child child;
    std::string error;
    // A failed start yields nullptr and the error text is dropped.
    if (!spawn(args, {}, child, error)) return nullptr;
    return std::make_unique<PosixToolProcess>(child);
}

}  // namespace clitest
