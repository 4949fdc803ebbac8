// Exports called from callbacks of the library's threads while host threads
// call exports too: none of these pairs may deadlock, and unInit on a host
// thread leaves no library thread behind. Each pair runs for many rounds (and
// under TSan in CI); the host programs in tests/hosts cover the same
// situations once each at real timing, from C and Python.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "api/rtkhost.h"
#include "socket/timing.h"
#include "socket/worker_thread.h"
#include "tests/support/fake_peer.h"
#include "tests/support/process_probe.h"
#include "tools/sim/caster.h"

namespace {

using namespace std::chrono_literals;

// The one byte the fake device ever sends (no caster sends it).
constexpr char kDeviceByte = '\x01';

// Callback hooks: the device's receive callback (its events of length 0, and
// those with the device's bytes), the caster's receive callback and the
// caster's end. The device's and the caster's callbacks run on the one I/O
// thread, so the receive callback, which both share, is told apart by what
// it gets: the device sends nothing but kDeviceByte, a caster sends other
// bytes (events of length 0 come from either: they count as the device's,
// and only pairs without a caster use them).
struct Hooks {
    std::mutex mutex;
    std::function<void()> device;
    std::function<void()> deviceBytes;
    std::function<void()> caster;
    std::function<void()> casterDone;

    void set(std::function<void()> d, std::function<void()> c, std::function<void()> done,
             std::function<void()> withBytes = nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        device = std::move(d);
        caster = std::move(c);
        casterDone = std::move(done);
        deviceBytes = std::move(withBytes);
    }
    void call(std::function<void()> Hooks::*which) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fn = this->*which;
        }
        if (fn) fn();
    }
};
Hooks hooks;

void onConnect(const char*, int32_t code) {
    if (code == 1011) hooks.call(&Hooks::casterDone);
}

void onBytes(const uint8_t* bytes, int32_t length) {
    if (length == 0) {
        hooks.call(&Hooks::device);
    } else {
        hooks.call(bytes[0] == static_cast<uint8_t>(kDeviceByte) ? &Hooks::deviceBytes : &Hooks::caster);
    }
}

bool waitFlag(const std::atomic<bool>& flag, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One round's shared flags.
struct Round {
    std::atomic<bool> deviceIn{false};
    std::atomic<bool> casterIn{false};
    std::atomic<bool> deviceDone{false};
    std::atomic<bool> otherDone{false};
    std::atomic<int> initResult{-5};
    std::atomic<int> casterRounds{0};
};

struct Pair {
    const char* name;
    bool dripping;  // the caster keeps its connection up and dripping
    // Installs the hooks and starts the round; returns once both sides are done.
    std::function<void(Round&, uint16_t casterPort, rtktest::FakePeer& device)> run;
};

// Runs `action` once, on the first call.
std::function<void()> once(std::atomic<bool>& flag, std::function<void()> action) {
    return [&flag, action = std::move(action)] {
        if (!flag.exchange(true)) action();
    };
}

class LibraryThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        rtk::setTimeScale(0.01);
        setConnectCallBack(onConnect);
        setReceiveBytes(onBytes);
    }
    void TearDown() override {
        hooks.set(nullptr, nullptr, nullptr);
        unInit();
        setConnectCallBack(nullptr);
        setReceiveBytes(nullptr);
        rtk::setTimeScale(1.0);
    }
};

TEST_F(LibraryThreads, ExportsFromCallbacksAgainstOtherThreadsNeverDeadlock) {
    const Pair pairs[] = {
        {"unInit in a device callback, unInit on a host thread", false,
         [](Round& r, uint16_t, rtktest::FakePeer&) {
             hooks.set(once(r.deviceIn,
                            [&r] {
                                std::this_thread::sleep_for(1ms);
                                unInit();
                                r.deviceDone = true;
                            }),
                       nullptr, nullptr);
             connectDevice();
             ASSERT_TRUE(waitFlag(r.deviceIn, 5s));
             unInit();
             ASSERT_TRUE(waitFlag(r.deviceDone, 5s));
         }},
        {"unInit and init in a device callback, unInit on a host thread", false,
         [](Round& r, uint16_t, rtktest::FakePeer&) {
             hooks.set(once(r.deviceIn,
                            [&r] {
                                unInit();
                                r.initResult = init();
                                r.deviceDone = true;
                            }),
                       nullptr, nullptr);
             connectDevice();
             ASSERT_TRUE(waitFlag(r.deviceIn, 5s));
             unInit();
             ASSERT_TRUE(waitFlag(r.deviceDone, 5s));
             EXPECT_EQ(r.initResult.load(), 0);
         }},
        // Both run on the one I/O thread, one after the other: a callback
        // with the device's bytes ends a dripping request by a new one, whose
        // received bytes then end the device link.
        {"getSourceNode in a device callback, disConnectDevice in a caster callback", true,
         [](Round& r, uint16_t casterPort, rtktest::FakePeer& device) {
             hooks.set(
                 nullptr,
                 [&r] {
                     if (!r.deviceIn.load() || r.casterIn.exchange(true)) return;
                     disConnectDevice();
                     r.otherDone = true;
                 },
                 nullptr, once(r.deviceIn, [&r, casterPort] {
                     getSourceNode("127.0.0.1", casterPort);
                     r.deviceDone = true;
                 }));
             getSourceNode("127.0.0.1", casterPort);
             connectDevice();
             // Until the device's callback has them (a client of an earlier
             // round may still be taking bytes at first).
             const auto deadline = std::chrono::steady_clock::now() + 5s;
             while (!r.deviceIn.load() && std::chrono::steady_clock::now() < deadline) {
                 device.send(std::string(1, kDeviceByte));
                 std::this_thread::sleep_for(2ms);
             }
             ASSERT_TRUE(waitFlag(r.deviceDone, 5s));
             ASSERT_TRUE(waitFlag(r.otherDone, 5s));
         }},
        {"disConnectDevice in a device callback and on a host thread", false,
         [](Round& r, uint16_t, rtktest::FakePeer&) {
             hooks.set(once(r.deviceIn,
                            [&r] {
                                std::this_thread::sleep_for(1ms);
                                disConnectDevice();
                                r.deviceDone = true;
                            }),
                       nullptr, nullptr);
             connectDevice();
             ASSERT_TRUE(waitFlag(r.deviceIn, 5s));
             disConnectDevice();
             ASSERT_TRUE(waitFlag(r.deviceDone, 5s));
         }},
        {"getSourceNode from its own end, unInit on a host thread", false,
         [](Round& r, uint16_t casterPort, rtktest::FakePeer&) {
             hooks.set(nullptr, nullptr, [&r, casterPort] {
                 ++r.casterRounds;
                 getSourceNode("127.0.0.1", casterPort);
             });
             getSourceNode("127.0.0.1", casterPort);
             const auto deadline = std::chrono::steady_clock::now() + 5s;
             while (r.casterRounds.load() < 3 && std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(1ms);
             }
             ASSERT_GE(r.casterRounds.load(), 3);
         }},
    };

    rtktest::FakePeer device;
    rtksim::FakeCaster answering;
    ASSERT_TRUE(answering.start());
    std::atomic<bool> stopDripping{false};
    rtktest::FakePeer dripping;
    dripping.setOnReceive([&](rtktest::FakePeer& p, const std::vector<uint8_t>& request) {
        if (std::string(request.begin(), request.end()).find("\r\n\r\n") == std::string::npos) return;
        p.send(std::string("SOURCETABLE 200 OK\r\n\r\n"));
        while (!stopDripping.load() && p.send(std::string("S"))) std::this_thread::sleep_for(5ms);
    });

    auto runRound = [&](const Pair& pair) {
        Round r;
        ASSERT_EQ(init(), 0);
        setDeviceAddress("127.0.0.1", device.port());
        pair.run(r, pair.dripping ? dripping.port() : answering.port(), device);
        hooks.set(nullptr, nullptr, nullptr);
        stopDripping = true;  // ends the drip of this round's connection
        unInit();
        stopDripping = false;
    };
    // A first round lets the system start what it keeps for sockets.
    runRound(pairs[0]);
    const int threadsBefore = rtktest::threadCount();
    // Under wine (which keeps no handle count either) the thread count also
    // shows threads of wine's own that come and go: checked elsewhere only.
    const bool exactThreadCount = rtktest::openHandleCount() >= 0;
    constexpr int kRounds = 20;
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        for (int round = 0; round < kRounds; ++round) {
            runRound(pair);
            ASSERT_FALSE(HasFatalFailure()) << "round " << round;
        }
        // unInit on a host thread leaves no library thread behind.
        EXPECT_EQ(rtk::retiredThreadCount(), 0u);
        if (exactThreadCount) {
            EXPECT_EQ(rtktest::threadCountSettling(threadsBefore), threadsBefore);
        }
    }
    answering.stop();
}

}  // namespace
