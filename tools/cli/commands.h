// The subcommands of the rtkhost tool.
#pragma once

#include <string>
#include <vector>

#include "tools/cli/args.h"
#include "tools/cli/session.h"

namespace rtkcli {

// What every subcommand gets: its arguments (positionals after the
// subcommand name, without the receiver's address) and the common options.
struct Context {
    Args args;
    std::vector<std::string> operands;
    Target target;
    double timeout = kDefaultTimeout;
    bool json = false;
    bool verbose = false;
    bool retry = false;  // keep trying to connect until the timeout
};

int runDemo(const Context& c);
int runSim(const Context& c);
int runInfo(const Context& c);
int runMonitor(const Context& c);
int runSet(const Context& c);
int runFiles(const Context& c);
int runSourcetable(const Context& c);

// Waits for a stop request (Ctrl-C, SIGTERM); false when the timeout
// (< 0: none) passed first.
bool waitForStopSignal(double seconds);

}  // namespace rtkcli
