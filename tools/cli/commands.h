// The subcommands of the rtkhost tool.
#pragma once

#include <string>

#include "tools/cli/args.h"
#include "tools/cli/session.h"

namespace rtkcli {

// What every subcommand gets: its arguments (positionals after the
// subcommand name) and the common options.
struct Context {
    Args args;
    std::vector<std::string> operands;  // positionals after the subcommand
    Target target;
    double timeout = 15.0;
    bool json = false;
    bool verbose = false;
};

int runDemo(const Context& c);
int runSim(const Context& c);
int runInfo(const Context& c);
int runMonitor(const Context& c);
int runSet(const Context& c);
int runFiles(const Context& c);
int runSourcetable(const Context& c);

// Stop-signal handling: SIGINT and SIGTERM are blocked in every thread and
// taken by one thread that marks HostState::interrupted (a second signal
// ends the process at once, after running the emergency hook).
void startSignalThread();
void stopSignalThread();
// Something to do before an immediate exit on a second signal (restoring the
// terminal); must be async-signal-safe-ish: it runs on the signal thread.
void setEmergencyHook(void (*hook)());
// Waits for a stop signal; false when the timeout (< 0: none) passed first.
bool waitForStopSignal(double seconds);

}  // namespace rtkcli
