// Runs the rtkhost tool as a child process with captured output and a bounded
// wait (tool_runner_posix.cpp, tool_runner_win.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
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

// Variables added to the child's environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the tool with these arguments; kills it when it runs longer than
// `limit`.
ToolRun runTool(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(60),
                const Environment& env = {});

// The tool running in the background (such as `rtkhost sim`) until stop().
class ToolProcess {
  public:
    virtual ~ToolProcess() = default;
    // Ends the process (a stop request, then a kill) and returns what it wrote.
    virtual ToolRun stop() = 0;
};
std::unique_ptr<ToolProcess> startTool(const std::vector<std::string>& args);

// A loopback TCP port that nobody listens on (bound once, then released).
unsigned short closedPort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool listening(unsigned short port);

}  // namespace clitest
