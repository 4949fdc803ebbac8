// Real hosts of the shared library: the C host, the unloading C host and the
// Python ctypes host, each run as a child process with a time limit (a hang
// fails only its own case), against loopback fixtures of this process. One
// table of host situations; every case must end with status 0, within its
// bound after the host said "exiting", without an abort or a failed
// expectation of the host itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ntrip/fake_caster.h"
#include "tests/support/fake_peer.h"
#include "tools/sim/caster.h"
#include "tools/sim/net.h"
#include "tools/sim/receiver.h"
#include "tools/sim/simulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kChildLimit = 45s;
constexpr auto kExitBound = 2s;
constexpr const char* kPython = "/usr/bin/python3";

struct ChildResult {
    bool timedOut = false;
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string output;
    std::optional<Clock::duration> exitTook;  // from "exiting" to the process's end
};

// Runs argv with stdout and stderr captured, killed after kChildLimit.
// `isolate` puts it in namespaces of its own first (see isolateResolver).
ChildResult runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     void (*isolate)(const char*) = nullptr, const char* isolateArg = nullptr) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        if (isolate) isolate(isolateArg);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ChildResult r;
    const auto deadline = Clock::now() + kChildLimit;
    std::optional<Clock::time_point> exiting;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            r.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, static_cast<std::size_t>(n));
        if (!exiting && r.output.find("exiting\n") != std::string::npos) exiting = Clock::now();
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (exiting) r.exitTook = Clock::now() - *exiting;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// A host that ended as it should: on its own, with status 0, no failed
// expectation, abort or fatal error, within its bound after "exiting".
void expectCleanEnd(const ChildResult& r) {
    ASSERT_FALSE(r.timedOut) << "hung:\n" << r.output;
    EXPECT_EQ(r.signal, 0) << "ended by a signal:\n" << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("terminate"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
    ASSERT_TRUE(r.exitTook.has_value()) << "never said \"exiting\":\n" << r.output;
    EXPECT_LT(*r.exitTook, kExitBound) << r.output;
}

// Exit status of a child that could not get namespaces of its own.
constexpr int kNoNamespaces = 77;

// In the forked child: a mount and network namespace with loopback only, a
// resolv.conf naming 127.0.0.1 and a resolver there that never answers (its
// sockets stay open, unread, across exec).
void isolateResolver(const char* resolvConf) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(kNoNamespaces);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolvConf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(kNoNamespaces);
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (::ioctl(s, SIOCGIFFLAGS, &lo) != 0) ::_exit(kNoNamespaces);
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) ::_exit(kNoNamespaces);
    sockaddr_in dns{};
    dns.sin_family = AF_INET;
    dns.sin_port = htons(53);
    dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0 ||
        ::bind(tcp, reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0 || ::listen(tcp, 16) != 0) {
        ::_exit(kNoNamespaces);
    }
}

// What the device port of a case leads to.
enum class Device {
    Simulator,      // the receiver simulator, streaming NMEA
    Nothing,        // a port nobody listens on
    NeverReads,     // a listener that never accepts: the connection is up, nothing is read
    SentenceBlock,  // a receiver that answers the first request with one block of many sentences
    Unreachable,    // no fixture: the host looks names up in a namespace of its own
};
enum class Caster { Answering, Dripping };

enum Hosts { C = 1, Python = 2, Unload = 4 };

struct HostCase {
    const char* scenario;
    Device device;
    Caster caster;
    int hosts;
};

const HostCase kCases[] = {
    {"exit_idle", Device::Simulator, Caster::Answering, C | Python},
    {"exit_connecting", Device::Nothing, Caster::Answering, C | Python},
    {"exit_connected", Device::Simulator, Caster::Answering, C | Python},
    {"exit_streaming", Device::Simulator, Caster::Answering, C | Python},
    {"exit_listing", Device::Simulator, Caster::Dripping, C | Python},
    {"exit_inside_callback", Device::Simulator, Caster::Answering, C | Python},
    {"exit_from_callback", Device::Simulator, Caster::Answering, C | Python},
    {"thread_exit_in_callback", Device::Simulator, Caster::Answering, C},
    {"uninit_pair", Device::Simulator, Caster::Answering, C | Python},
    {"caster_pair", Device::Simulator, Caster::Dripping, C | Python},
    {"init_from_callback", Device::Simulator, Caster::Answering, C | Python},
    {"disconnect_in_sentence_callback", Device::SentenceBlock, Caster::Answering, C | Python},
    {"receiver_never_reads", Device::NeverReads, Caster::Answering, C},
    {"resolver_never_answers", Device::Unreachable, Caster::Answering, C | Python},
    {"unload_reenter", Device::Simulator, Caster::Answering, Unload | Python},
};

void PrintTo(const HostCase& c, std::ostream* os) {
    *os << c.scenario;
}

// Sanitizer runtimes a plain interpreter must load first to host an
// instrumented library, and the options it runs with.
std::vector<std::string> pythonEnvironment() {
    std::vector<std::string> env;
    const std::string preload = RTK_SANITIZER_PRELOAD;
    if (!preload.empty()) {
        env.push_back("LD_PRELOAD=" + preload);
        env.push_back("ASAN_OPTIONS=detect_leaks=0");  // the interpreter's own, at exit
    }
    return env;
}

class HostSituation : public ::testing::TestWithParam<std::tuple<HostCase, Hosts>> {
  protected:
    void SetUp() override {
        const auto& [c, host] = GetParam();
        if (host == Python && ::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
        switch (c.device) {
            case Device::Simulator: {
                rtksim::SimOptions o;
                o.nmeaIntervalMs = 20;
                sim_ = std::make_unique<rtksim::Simulator>(o);
                ASSERT_TRUE(sim_->start());
                devicePort_ = sim_->port();
                break;
            }
            case Device::Nothing:
                devicePort_ = rtktest::unusedLoopbackPort();
                break;
            case Device::NeverReads:
                listenFd_ = rtksim::net::listenLoopback(0, devicePort_, 4);
                ASSERT_GE(listenFd_, 0);
                break;
            case Device::SentenceBlock:
                peer_ = std::make_unique<rtktest::FakePeer>();
                peer_->setOnReceive([this](rtktest::FakePeer& p, const std::vector<uint8_t>&) {
                    if (sentOnce_) return;
                    sentOnce_ = true;
                    rtksim::Receiver r(0);
                    std::string block;
                    for (unsigned i = 0; i < 30; ++i)
                        block += r.nmeaBurst("GP", std::chrono::system_clock::now(), i);
                    p.send(block);
                });
                devicePort_ = peer_->port();
                break;
            case Device::Unreachable:
                break;
        }
        if (c.caster == Caster::Dripping) {
            // A few bytes of a long table every 50 ms, until the test ends.
            std::vector<std::string> lines;
            for (int i = 0; i < 100; ++i) lines.push_back(rtktest::strLine(i));
            const std::string reply = rtktest::sourceTableReply(rtktest::tableBody(lines));
            dripping_ = std::make_unique<rtktest::FakePeer>();
            dripping_->setOnReceive([this, reply](rtktest::FakePeer& p, const std::vector<uint8_t>& request) {
                const std::string text(request.begin(), request.end());
                if (text.find("\r\n\r\n") == std::string::npos) return;
                for (std::size_t at = 0; at < reply.size() && !stopDripping_.load(); at += 4) {
                    if (!p.send(reply.substr(at, 4))) return;
                    std::this_thread::sleep_for(50ms);
                }
            });
            casterPort_ = dripping_->port();
        } else {
            ASSERT_TRUE(answering_.start());
            casterPort_ = answering_.port();
        }
    }
    void TearDown() override {
        stopDripping_.store(true);
        if (listenFd_ >= 0) rtksim::net::closeFd(listenFd_);
        if (sim_) sim_->stop();
    }

    ChildResult run() {
        const auto& [c, host] = GetParam();
        const std::string device = std::to_string(devicePort_);
        const std::string caster = std::to_string(casterPort_);
        std::vector<std::string> argv;
        std::vector<std::string> env;
        switch (host) {
            case C:
                argv = {RTK_HOST_C, c.scenario, device, caster};
                break;
            case Unload:
                argv = {RTK_HOST_UNLOAD, RTK_LIBRARY, caster};
                break;
            case Python:
                argv = {kPython, RTK_HOST_PY, RTK_LIBRARY, c.scenario, device, caster};
                env = pythonEnvironment();
                break;
        }
        if (c.device != Device::Unreachable) return runChild(argv, env);
        char path[] = "/tmp/rtk_resolv_XXXXXX";
        const int fd = ::mkstemp(path);
        const std::string conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
        const bool written =
            fd >= 0 && ::write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
        if (fd >= 0) ::close(fd);
        ChildResult r = written ? runChild(argv, env, isolateResolver, path) : ChildResult{};
        ::unlink(path);
        return r;
    }

    std::unique_ptr<rtksim::Simulator> sim_;
    std::unique_ptr<rtktest::FakePeer> peer_;
    bool sentOnce_ = false;
    int listenFd_ = -1;
    rtksim::FakeCaster answering_;
    std::unique_ptr<rtktest::FakePeer> dripping_;
    std::atomic<bool> stopDripping_{false};
    uint16_t devicePort_ = 0;
    uint16_t casterPort_ = 0;
};

TEST_P(HostSituation, EndsCleanlyAndInTime) {
    const auto& [c, host] = GetParam();
    const ChildResult r = run();
    if (r.status == kNoNamespaces) GTEST_SKIP() << "no mount and network namespaces here";
    expectCleanEnd(r);
    // The states the exit cases are about were reached.
    if (std::string(c.scenario) == "exit_connected") {
        EXPECT_GE(sim_->connections(), 1);
    }
    if (std::string(c.scenario) == "exit_listing") {
        EXPECT_GE(dripping_->connections(), 1);
    }
}

std::vector<std::tuple<HostCase, Hosts>> allCases() {
    std::vector<std::tuple<HostCase, Hosts>> out;
    for (const HostCase& c : kCases) {
        for (Hosts h : {C, Unload, Python}) {
            if (c.hosts & h) out.emplace_back(c, h);
        }
    }
    return out;
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<HostCase, Hosts>>& info) {
    const auto& [c, host] = info.param;
    const char* prefix = host == Python ? "python_" : "c_";
    return prefix + std::string(c.scenario);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostSituation, ::testing::ValuesIn(allCases()), caseName);

// The session API from a C host, against two receivers at once.
class SessionHost : public ::testing::TestWithParam<const char*> {};

TEST_P(SessionHost, EndsCleanlyAndInTime) {
    rtksim::SimOptions o;
    o.nmeaIntervalMs = 20;
    rtksim::Simulator a(o);
    rtksim::Simulator b(o);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    const ChildResult r =
        runChild({RTK_SESSION_HOST, GetParam(), std::to_string(a.port()), std::to_string(b.port())}, {});
    expectCleanEnd(r);
}

INSTANTIATE_TEST_SUITE_P(Sessions, SessionHost,
                         ::testing::Values("two_sessions", "pull_queue", "destroy_from_callbacks",
                                           "exit_connected", "thread_ended_in_callback", "refusals"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

}  // namespace
