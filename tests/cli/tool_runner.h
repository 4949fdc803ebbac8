// Runs the rtkhost tool as a child process with captured output and a bounded
// wait.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace clitest {

struct ToolRun {
    int exitCode = -1;  // -1 when killed or not started
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;
    std::string describe() const;  // for failure messages
};

// Runs the tool with these arguments; kills it when it runs longer than
// `limit`.
ToolRun runTool(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(60));

// A loopback TCP port that nobody listens on (bound once, then released).
unsigned short closedPort();

}  // namespace clitest
