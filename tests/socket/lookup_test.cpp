// The platform's look-up that a caller polls: numeric addresses answer at
// the first poll, a name some polls later, and one given up while the
// resolver works is released without waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "socket/platform.h"

namespace {

using namespace std::chrono_literals;

// Polls until the look-up answers (or gives up after `limit`).
rtk::os::LookupState pollToEnd(rtk::os::PendingLookup* l, std::vector<rtk::os::ResolvedAddress>& out,
                               rtk::os::ConnectCause* cause, int* polls) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (*polls = 1;; ++*polls) {
        const rtk::os::LookupState s = rtk::os::pollLookup(l, out, cause);
        if (s != rtk::os::LookupState::InProgress || std::chrono::steady_clock::now() > end) return s;
        std::this_thread::sleep_for(5ms);
    }
}

TEST(PolledLookup, AnswersNumbersAtOnceAndNamesLater) {
    rtk::os::startup();
    struct Case {
        const char* host;
        rtk::os::LookupState state;
        bool atOnce;
    };
    for (const Case c : {Case{"127.0.0.1", rtk::os::LookupState::Resolved, true},
                         Case{"::1", rtk::os::LookupState::Resolved, true},
                         Case{"localhost", rtk::os::LookupState::Resolved, false},
                         Case{nullptr, rtk::os::LookupState::Failed, true}}) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        const rtk::os::LookupHandle l(rtk::os::startLookup(c.host, "4545", true));
        ASSERT_TRUE(l);
        std::vector<rtk::os::ResolvedAddress> out;
        rtk::os::ConnectCause cause = rtk::os::ConnectCause::Other;
        int polls = 0;
        EXPECT_EQ(pollToEnd(l.get(), out, &cause, &polls), c.state);
        if (c.atOnce) {
            EXPECT_EQ(polls, 1);
        }
        if (c.state == rtk::os::LookupState::Resolved) {
            EXPECT_FALSE(out.empty());
            // Asked again: the same answer, the addresses given once.
            std::vector<rtk::os::ResolvedAddress> again;
            EXPECT_EQ(rtk::os::pollLookup(l.get(), again), rtk::os::LookupState::Resolved);
            EXPECT_TRUE(again.empty());
        } else {
            EXPECT_EQ(cause, rtk::os::ConnectCause::NoSuchHost);
        }
    }
    rtk::os::cleanup();
}

// Given up at once, again and again: nothing is waited for and nothing
// leaks (the sanitizer builds check), also when a blocking look-up runs
// meanwhile and releases what the resolver has finished.
TEST(PolledLookup, AbandonsWithoutWaiting) {
    rtk::os::startup();
    for (int i = 0; i < 20; ++i) rtk::os::abandonLookup(rtk::os::startLookup("localhost", "4545", true));
    rtk::os::abandonLookup(nullptr);
    std::vector<rtk::os::ResolvedAddress> out;
    EXPECT_EQ(rtk::os::resolve("localhost", "4545", true, 10s, {}, out), rtk::os::LookupOutcome::Resolved);
    EXPECT_FALSE(out.empty());
    rtk::os::cleanup();
}

}  // namespace
