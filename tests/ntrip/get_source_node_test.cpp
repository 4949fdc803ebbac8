// The getSourceNode export through the host callbacks: the list as C texts,
// one request at a time, a call from inside its own callback, nothing before
// init(), and requests served by the shared I/O thread (none of their own).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/rtkhost.h"
#include "api/rtkhost_session.h"
#include "socket/timing.h"
#include "tests/ntrip/fake_caster.h"
#include "tests/support/process_probe.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// What the host's callbacks saw (plain functions: one recorder per process).
struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, int32_t>> statuses;
    std::vector<Texts> lists;
    std::size_t bytes = 0;
    std::function<void()> onList;  // runs inside the list callback

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.clear();
        lists.clear();
        bytes = 0;
        onList = nullptr;
    }
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
    int count(int32_t code) const {
        int n = 0;
        for (const auto& s : statuses) n += s.second == code;
        return n;
    }
    std::vector<int32_t> codes() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int32_t> c;
        for (const auto& s : statuses) c.push_back(s.second);
        return c;
    }
};

Host host;

void onStatus(const char* message, int32_t code) {
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.statuses.push_back({message, code});
    }
    host.changed.notify_all();
}

void onBytes(const uint8_t*, int32_t length) {
    std::lock_guard<std::mutex> lock(host.mutex);
    host.bytes += static_cast<std::size_t>(length);
}

void onList(const char* const* records, int32_t count) {
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        Texts list;
        for (int32_t i = 0; i < count; ++i) list.emplace_back(records[i]);
        host.lists.push_back(std::move(list));
        then = host.onList;
    }
    host.changed.notify_all();
    if (then) then();
}

using rtktest::threadCount;
using rtktest::threadCountSettling;

class GetSourceNodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rtk::setTimeScale(0.05);
        host.reset();
        setConnectCallBack(onStatus);
        setReceiveBytes(onBytes);
        setOnSourceNodeList(onList);
    }
    void TearDown() override {
        unInit();
        setConnectCallBack(nullptr);
        setReceiveBytes(nullptr);
        setOnSourceNodeList(nullptr);
        rtk::setTimeScale(1.0);
    }
};

TEST_F(GetSourceNodeTest, DeliversTheListAsTexts) {
    rtktest::FakeCaster caster({{rtktest::sourceTableReply(rtktest::exampleTableBody())}, 0ms, true});
    init();
    EXPECT_EQ(getSourceNode("127.0.0.1", caster.port()), 0);
    ASSERT_TRUE(host.waitFor([] { return host.count(1011) > 0; }));
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{1010, 1011}));
    std::lock_guard<std::mutex> lock(host.mutex);
    ASSERT_EQ(host.lists.size(), 1u);
    EXPECT_EQ(host.lists[0], rtktest::exampleRecords());
    EXPECT_GT(host.bytes, 0u);
}

TEST_F(GetSourceNodeTest, NullHostOrNoInit) {
    EXPECT_EQ(getSourceNode("127.0.0.1", 2101), 0);
    EXPECT_EQ(host.codes(), std::vector<int32_t>{}) << "nothing before init()";
    init();
    EXPECT_EQ(getSourceNode(nullptr, 2101), 0);
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{1012, 1011}));
    EXPECT_EQ(host.statuses[0].first, "SourceNode connect fail");
}

TEST_F(GetSourceNodeTest, ANewCallEndsThePreviousRequest) {
    rtktest::FakeCaster silent({{}, 0ms, true});  // accepts and says nothing
    rtktest::FakeCaster answering({{rtktest::sourceTableReply(rtktest::exampleTableBody())}, 0ms, true});
    init();
    const int threadsBefore = threadCount();
    getSourceNode("127.0.0.1", silent.port());
    ASSERT_TRUE(host.waitFor([] { return host.count(1010) > 0; }));
    getSourceNode("127.0.0.1", answering.port());
    ASSERT_TRUE(host.waitFor([] { return host.count(1011) > 0; }));
    // The first worker closed its connection and said nothing more.
    ASSERT_TRUE(silent.peer().waitFor([&] { return !silent.peer().send(std::string("x")); }, 2s));
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{1010, 1010, 1011}));
    // Both requests ran on the I/O thread that init() started: none grew a
    // thread, none is left behind.
    EXPECT_EQ(threadCount(), threadsBefore) << "no thread of a request";
    unInit();
    EXPECT_EQ(threadCountSettling(threadsBefore - 1), threadsBefore - 1) << "unInit ends the I/O thread";
}

TEST_F(GetSourceNodeTest, CallFromInsideItsOwnListCallback) {
    rtktest::FakeCaster caster({{rtktest::sourceTableReply(rtktest::exampleTableBody())}, 0ms, true});
    init();
    const int threadsBefore = threadCount();
    const uint16_t port = caster.port();
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.onList = [port] {
            {
                std::lock_guard<std::mutex> again(host.mutex);
                host.onList = nullptr;  // only the first time
            }
            getSourceNode("127.0.0.1", port);
        };
    }
    getSourceNode("127.0.0.1", port);
    ASSERT_TRUE(host.waitFor([] { return host.lists.size() == 2 && host.count(1011) > 0; }));
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{1010, 1010, 1011})) << "the first request ended silently";
    EXPECT_EQ(host.lists[1], rtktest::exampleRecords());
    EXPECT_EQ(threadCount(), threadsBefore) << "no thread of a request";
}

// Callbacks of the session API: how many requests saw their caster answer.
void onSessionEvent(void* user, const rtk_event* e) {
    if (e->kind == RTK_EVENT_CONNECT && e->code == 1010) ++*static_cast<std::atomic<int>*>(user);
}

// Requests of many sessions at once, each connected to its own caster: the
// one I/O thread serves them all, no thread is added per request.
TEST(GetSourceNodeThreads, ConcurrentRequestsAddNoThread) {
    // Under wine the count also shows threads of wine's own that come and go.
    if (rtktest::openHandleCount() < 0) GTEST_SKIP() << "no exact thread count here";
    rtk::setTimeScale(0.05);
    constexpr int kRequests = 6;
    std::vector<std::unique_ptr<rtktest::FakeCaster>> casters;
    std::vector<rtk_session*> sessions;
    std::vector<std::atomic<int>> connected(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        casters.push_back(std::make_unique<rtktest::FakeCaster>(rtktest::CasterScript{{}, 0ms, true}));
        rtk_session_config c{};
        c.struct_size = sizeof c;
        c.host = "127.0.0.1";
        c.port = casters.back()->port();  // never connected to as a receiver
        sessions.push_back(rtk_session_create(&c));
        ASSERT_NE(sessions.back(), nullptr);
        rtk_session_set_callback(sessions.back(), onSessionEvent, &connected[static_cast<std::size_t>(i)]);
    }
    // Counted once the casters and the sessions (with their I/O thread) exist.
    const int threadsBefore = threadCount();
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(rtk_get_source_node(sessions[static_cast<std::size_t>(i)], "127.0.0.1",
                                      casters[static_cast<std::size_t>(i)]->port()),
                  0);
    }
    for (int i = 0; i < kRequests; ++i) {
        const std::atomic<int>& n = connected[static_cast<std::size_t>(i)];
        for (int t = 0; t < 1000 && n.load() == 0; ++t) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(n.load(), 1) << "request " << i;
    }
    EXPECT_EQ(threadCount(), threadsBefore) << kRequests << " requests under way";
    for (rtk_session* s : sessions) rtk_session_destroy(s);
    EXPECT_EQ(threadCountSettling(threadsBefore - 1), threadsBefore - 1)
        << "the last session ends the I/O thread";
    rtk::setTimeScale(1.0);
}

}  // namespace
