// What both platforms' runners share.
#include "tests/cli/tool_runner.h"

#include "tools/sim/net.h"

namespace clitest {

std::string ToolRun::describe() const {
    return "exit " + std::to_string(exitCode) + (timedOut ? " (killed after the time limit)" : "") +
           " after " + std::to_string(seconds) + " s\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
}

// Port 0 asks listenLoopback for any free loopback port, returned through port. Closing the socket
// at once leaves a known port with no listener.
unsigned short closedPort() {
    uint16_t port = 0;
    const int fd = rtksim::net::listenLoopback(0, port);
    if (fd >= 0) rtksim::net::closeFd(fd);
    return port;
}

// A successful connect is the only check, and the connection is closed straight away.
bool listening(unsigned short port) {
    const int fd = rtksim::net::connectLoopback(port);
    if (fd < 0) return false;
    rtksim::net::closeFd(fd);
    return true;
}

}  // namespace clitest
