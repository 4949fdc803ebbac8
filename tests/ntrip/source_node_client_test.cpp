// The source-table client against a loopback fake caster: whole tables in
// many pieces, chunked replies, replies that are no table, a refusing caster,
// a caster that closes at once, and stopping.
#include "ntrip/source_node_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/shared_loop.h"
#include "socket/timing.h"
#include "tests/ntrip/fake_caster.h"

namespace {

using namespace std::chrono_literals;
using rtktest::CasterScript;
using rtktest::FakeCaster;
using Texts = std::vector<std::string>;

// Everything the client reports, in order.
class Events {
  public:
    rtk::SourceNodeEvents attach() {
        rtk::SourceNodeEvents e;
        e.status = [this](const char* message, int32_t code) {
            add([&] { statuses.push_back({message, code}); });
        };
        e.log = [this](const char* tag, const char* message) {
            add([&] { logs.push_back(std::string(tag) + ": " + message); });
        };
        e.bytes = [this](const uint8_t* b, int32_t n) {
            add([&] {
                bytes.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
                idleSteps += n == 0;
            });
        };
        e.list = [this](const Texts& records) {
            add([&] { lists.push_back(records); });
            if (onList) onList();
        };
        return e;
    }

    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
    bool waitForCode(int32_t code, std::chrono::milliseconds timeout = 10s) {
        return waitFor([&] { return count(code) > 0; }, timeout);
    }
    // Call with mutex held (inside waitFor) or after the client stopped.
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
    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : logs) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, int32_t>> statuses;
    Texts logs;
    std::string bytes;
    int idleSteps = 0;
    std::vector<Texts> lists;
    std::function<void()> onList;

  private:
    template <class F>
    void add(F&& f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        changed.notify_all();
    }
};

class SourceNodeClientTest : public ::testing::Test {
  protected:
    void SetUp() override { rtk::setTimeScale(0.05); }
    void TearDown() override {
        rtk::setTimeScale(1.0);
        // The client's last use of the shared loop may end on the loop's own
        // thread, which cannot join itself; a session's unInit reaps the loop
        // on the host's thread, and so does this test.
        rtk::reapSharedLoop();
        EXPECT_FALSE(rtk::sharedLoopExists());
    }

    std::unique_ptr<rtk::SourceNodeClient> startClient(uint16_t port) {
        auto c = std::make_unique<rtk::SourceNodeClient>(events.attach());
        c->start("127.0.0.1", port);
        return c;
    }

    Events events;
};

TEST_F(SourceNodeClientTest, CasterRepliesTable) {
    std::vector<std::string> lines;
    Texts many;
    for (int i = 0; i < 400; ++i) {
        lines.push_back(rtktest::strLine(i));
        many.push_back(rtktest::strRecord(i));
    }
    const std::string manyBody = rtktest::tableBody(lines);
    const std::string body = rtktest::exampleTableBody();
    const std::string chunked = rtktest::chunkedReply(manyBody, {manyBody.find('\r') + 1}, 61);

    struct Case {
        const char* name;
        CasterScript script;
        Texts records;
        const char* logPart;  // a problem line, or nullptr for none
    };
    const Case cases[] = {
        {"example table", {{rtktest::sourceTableReply(body)}, 0ms, true}, rtktest::exampleRecords(), nullptr},
        {"several hundred mount points in many small writes",
         {rtktest::pieces(rtktest::sourceTableReply(manyBody), 700), 1ms, true},
         many,
         nullptr},
        {"chunked, cut inside lines and CR LF", {rtktest::pieces(chunked, 333), 1ms, true}, many, nullptr},
        {"ended by the close, no ENDSOURCETABLE",
         {{"SOURCETABLE 200 OK\r\n\r\n" + rtktest::strLine(1) + "\r\n"}, 0ms, false},
         {rtktest::strRecord(1)},
         nullptr},
        {"only headers, then silence",
         {{"SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n"}, 0ms, true},
         {},
         "incomplete"},
        {"HTTP 401",
         {{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n" + body}, 0ms, false},
         {},
         "401 Unauthorized"},
        {"binary data (an RTCM stream)",
         {{std::string("\xD3\x00\x13\x3E\xD0\x00\x03\x8A\x0E\xDE\xEF\x34\xB4\xBD\x62\xAC\x09\x41\x98"
                       "\x6F\x33\x36\x0B\x98",
                       24)},
          0ms,
          true},
         {},
         "binary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events& e = events;
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            e.statuses.clear();
            e.logs.clear();
            e.bytes.clear();
            e.lists.clear();
        }
        FakeCaster caster(c.script);
        auto client = startClient(caster.port());
        ASSERT_TRUE(e.waitForCode(1011));
        std::string sent;
        for (const std::string& w : c.script.writes) sent += w;
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            ASSERT_EQ(e.lists.size(), 1u);
            EXPECT_EQ(e.lists[0], c.records);
            EXPECT_EQ(e.bytes, sent) << "every block reaches the bytes event";
        }
        EXPECT_EQ(e.codes(), (std::vector<int32_t>{1010, 1011}));
        EXPECT_EQ(caster.received(), std::string(rtk::kSourceTableRequest));
        EXPECT_TRUE(e.logged("sdk getSourceNode: getSourceNode send"));
        if (c.logPart) {
            EXPECT_TRUE(e.logged(c.logPart));
        } else {
            std::lock_guard<std::mutex> lock(e.mutex);
            EXPECT_EQ(e.logs.size(), 1u) << "no problem is logged";
        }
        EXPECT_EQ(client->linkId(), -1);
        client.reset();
    }
}

TEST_F(SourceNodeClientTest, RefusingCasterFailsOnceAfterTwoSeconds) {
    rtk::setTimeScale(1.0);  // the real pause
    const auto begin = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    auto client = startClient(rtktest::unusedLoopbackPort());
    EXPECT_EQ(client->linkId(), rtk::kSourceNodeLinkId);
    const bool ended = events.waitForCode(1011);
    // Unlike the device link's, the caster link's failures print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(ended);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms) << "reported after the link's pause";
    EXPECT_EQ(events.codes(), (std::vector<int32_t>{1012, 1011}));
    EXPECT_EQ(events.statuses[0].first, "SourceNode Connect failed");
    EXPECT_EQ(client->linkId(), -1);
    EXPECT_TRUE(events.lists.empty());
}

TEST_F(SourceNodeClientTest, CasterClosingAtOnceIsRetriedThreeTimes) {
    FakeCaster caster({{}, 0ms, false});
    testing::internal::CaptureStderr();
    auto client = startClient(caster.port());
    const bool ended = events.waitForCode(1011);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no \"Receive failed(-1)\" line";
    ASSERT_TRUE(ended);
    EXPECT_EQ(caster.connections(), 4);
    EXPECT_EQ(events.codes(), (std::vector<int32_t>{1010, 1010, 1010, 1010, 1013, 1011}));
    EXPECT_TRUE(events.logged("retry 3 of 3"));
    EXPECT_TRUE(events.lists.empty());
    EXPECT_EQ(caster.received(),
              std::string(rtk::kSourceTableRequest) + std::string(rtk::kSourceTableRequest) +
                  std::string(rtk::kSourceTableRequest) + std::string(rtk::kSourceTableRequest));
}

TEST_F(SourceNodeClientTest, SizeBoundEndsTheReply) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) lines.push_back(rtktest::strLine(i));
    FakeCaster caster(
        {rtktest::pieces(rtktest::sourceTableReply(rtktest::tableBody(lines)), 500), 1ms, true});
    rtk::SourceNodeOptions options;
    options.maxTableBytes = 2000;
    rtk::SourceNodeClient client(events.attach(), options);
    client.start("127.0.0.1", caster.port());
    ASSERT_TRUE(events.waitForCode(1011));
    EXPECT_TRUE(events.logged("too large"));
    ASSERT_EQ(events.lists.size(), 1u);
    EXPECT_GT(events.lists[0].size(), 5u);
    EXPECT_LT(events.lists[0].size(), 100u);
}

// A caster that drips its table keeps the request open no longer than its
// overall bound: the list comes with what was read, and the bound is logged.
TEST_F(SourceNodeClientTest, OverallBoundEndsADrippingReply) {
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) lines.push_back(rtktest::strLine(i));
    FakeCaster caster(
        {rtktest::pieces(rtktest::sourceTableReply(rtktest::tableBody(lines)), 200), 5ms, true});
    rtk::SourceNodeOptions options;
    options.overallTimeout = 3000ms;  // 150 ms at the test scale; the table takes about 1 s
    rtk::SourceNodeClient client(events.attach(), options);
    client.start("127.0.0.1", caster.port());
    ASSERT_TRUE(events.waitForCode(1011));
    EXPECT_TRUE(events.logged("did not finish it within 3000 ms"));
    EXPECT_EQ(events.codes(), (std::vector<int32_t>{1010, 1011}));
    ASSERT_EQ(events.lists.size(), 1u);
    EXPECT_GT(events.lists[0].size(), 0u);
    EXPECT_LT(events.lists[0].size(), lines.size());
}

TEST_F(SourceNodeClientTest, UnusableAddressIsReportedAtOnce) {
    struct Case {
        const char* host;
        int32_t port;
    };
    // 32 characters: cut to 31 it would be another host.
    const char* longHost = "caster-with-a-long-name.example1";
    for (const Case c :
         {Case{nullptr, 2101}, Case{"127.0.0.1", 0}, Case{"127.0.0.1", 70000}, Case{longHost, 2101}}) {
        Events e;
        rtk::SourceNodeClient client(e.attach());
        client.start(c.host, c.port);
        EXPECT_EQ(e.codes(), (std::vector<int32_t>{1012, 1011})) << c.port;
        EXPECT_EQ(e.statuses[0].first, "SourceNode connect fail");
        EXPECT_EQ(client.linkId(), -1);
        if (c.host == longHost) {
            EXPECT_TRUE(e.logged("longer than 31 characters"));
        }
    }
}

TEST_F(SourceNodeClientTest, StopEndsAnExchangeUnderWayWithoutFurtherEvents) {
    FakeCaster caster({{"SOURCETABLE 200 OK\r\n\r\n"}, 0ms, true});  // then silence
    auto client = startClient(caster.port());
    ASSERT_TRUE(events.waitForCode(1010));
    client->stop();
    const std::size_t seen = events.codes().size();
    EXPECT_EQ(client->linkId(), -1);
    ASSERT_TRUE(caster.peer().waitFor([&] { return !caster.peer().send(std::string("x")); }, 2s))
        << "the connection is closed";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.codes().size(), seen);
    EXPECT_TRUE(events.lists.empty());
}

TEST_F(SourceNodeClientTest, ClientDestroyedFromItsOwnListEvent) {
    FakeCaster caster({{rtktest::sourceTableReply(rtktest::exampleTableBody())}, 0ms, true});
    std::unique_ptr<rtk::SourceNodeClient> client = std::make_unique<rtk::SourceNodeClient>(events.attach());
    std::atomic<bool> started{false};
    std::atomic<bool> destroyed{false};
    events.onList = [&] {  // on the client's own thread
        while (!started.load()) std::this_thread::yield();
        client.reset();
        destroyed.store(true);
    };
    client->start("127.0.0.1", caster.port());
    started.store(true);
    ASSERT_TRUE(events.waitFor([&] { return !events.lists.empty(); }));
    for (int i = 0; i < 1000 && !destroyed.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(destroyed.load());
    ASSERT_TRUE(caster.peer().waitFor([&] { return !caster.peer().send(std::string("x")); }, 2s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.codes(), (std::vector<int32_t>{1010})) << "nothing after the stop";
}

}  // namespace
