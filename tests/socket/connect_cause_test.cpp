// A failed connect names its cause on the link's log event, at once, before
// the pause and the error event.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/link_manager.h"
#include "socket/timing.h"
#include "tests/support/fake_peer.h"
#include "tools/sim/net.h"

namespace {

struct Lines {
    std::mutex mutex;
    std::vector<std::string> events;  // "log: ..." and "error: ..." in order
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(line));
    }
};

// One polling step of a link to host:port; the events it raised.
std::vector<std::string> failedStep(const char* host, uint16_t port, int32_t kind) {
    Lines lines;
    rtk::LinkManager m;
    m.setEvents([](int32_t, const char*, int32_t, int32_t) {},
                [](int32_t, uint32_t, uint32_t, const uint8_t*, int32_t) {},
                [&](int32_t, const char* message, int32_t) { lines.add(std::string("error: ") + message); });
    m.setLogEvent([&](int32_t, const char* message) { lines.add(std::string("log: ") + message); });
    m.configure(host, port, "a", "b", "c", 1, kind);
    m.poll(kind);
    std::lock_guard<std::mutex> lock(lines.mutex);
    return lines.events;
}

// True when this machine has an IPv6 loopback address.
bool haveIpv6Loopback() {
    std::vector<rtk::os::ResolvedAddress> a;
    rtk::os::resolve("::1", "1", true, std::chrono::seconds(1), {}, a);
    if (a.empty()) return false;
    const rtk::SocketHandle s = rtk::os::openSocket(a[0]);
    if (s == rtk::kNoSocket) return false;
    rtk::os::closeHandle(s);
    return true;
}

TEST(ConnectCause, ARefusedConnectIsLoggedBeforeTheErrorEvent) {
    rtk::setTimeScale(0.01);
    rtksim::net::startup();
    const uint16_t port = rtktest::unusedLoopbackPort();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(failedStep("127.0.0.1", port, 1),
              (std::vector<std::string>{"log: connect to " + where + " failed: connection refused",
                                        "error: Connect failed"}));
    EXPECT_EQ(failedStep("127.0.0.1", port, 2),
              (std::vector<std::string>{"log: connect to " + where + " failed: connection refused",
                                        "error: SourceNode Connect failed"}));
    if (haveIpv6Loopback()) {
        // Nothing listens on ::1 at a port free on 127.0.0.1 (checked loosely:
        // a refusal is what the address family allows us to expect).
        const std::vector<std::string> v6 = failedStep("::1", port, 1);
        ASSERT_EQ(v6.size(), 2u);
        EXPECT_EQ(v6[0].rfind("log: connect to [::1]:" + std::to_string(port) + " failed: ", 0), 0u) << v6[0];
    }
    rtk::setTimeScale(1.0);
}

TEST(ConnectCause, AnUnansweredConnectTimesOut) {
    rtk::setTimeScale(0.01);
    // A listener whose accept queue is full: further connects wait for an
    // answer that does not come (where the system drops them; some refuse).
    uint16_t port = 0;
    const int listener = rtksim::net::listenLoopback(0, port, 0);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) fillers.push_back(rtksim::net::startConnectLoopback(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Lines lines;
    rtk::LinkManager m;
    m.setLogEvent([&](int32_t, const char* message) { lines.add(message); });
    m.setConnectTimeout(std::chrono::milliseconds(300));
    m.configure("127.0.0.1", port, "a", "b", "c", 1, 1);
    m.poll(1);
    for (int f : fillers) rtksim::net::closeFd(f);
    rtksim::net::closeFd(listener);
    rtk::setTimeScale(1.0);
    std::lock_guard<std::mutex> lock(lines.mutex);
    if (lines.events.empty()) GTEST_SKIP() << "the system accepted the connection after all";
    ASSERT_EQ(lines.events.size(), 1u);
    const std::string& line = lines.events[0];
    const bool expected = line.ends_with("failed: timed out") || line.ends_with("failed: connection refused");
    EXPECT_TRUE(expected) << line;
}

}  // namespace
