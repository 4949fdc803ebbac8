// rtkhost sourcetable against casters that answer whatever a case needs:
// refusals, streams, garbage, LF-only tables, protected tables, UTF-8 names,
// silence. No receiver, so these cases are quick.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/tool_runner.h"
#include "tools/cli/utf8.h"
#include "tools/sim/caster.h"
#include "tools/sim/net.h"

namespace {

using clitest::runTool;
using clitest::ToolRun;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A caster on 127.0.0.1 that answers each connection, once its request has
// arrived, with reply(request), then closes. An empty reply closes at once;
// `silent` keeps the connection open without a word until stop.
class RawCaster {
  public:
    using Reply = std::function<std::string(const std::string& request)>;

    explicit RawCaster(Reply reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
        namespace net = rtksim::net;
        listen_ = net::listenLoopback(0, port_);
        net::makeWakePipe(wake_);
        thread_ = std::thread([this] { run(); });
    }
    ~RawCaster() {
        stop_.store(true);
        rtksim::net::wake(wake_[1]);
        thread_.join();
        for (int fd : {listen_, wake_[0], wake_[1]}) rtksim::net::closeFd(fd);
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    // Waits for fd or the wake pipe; false when woken or after timeoutMs.
    bool readable(int fd, int timeoutMs) {
        const int fds[2] = {fd, wake_[0]};
        bool ready[2] = {};
        return rtksim::net::waitReadable(fds, ready, 2, timeoutMs) > 0 && ready[0] && !ready[1];
    }

    void run() {
        namespace net = rtksim::net;
        while (!stop_.load()) {
            if (!readable(listen_, -1)) continue;
            const int fd = net::acceptClient(listen_);
            if (fd < 0) continue;
            std::string request;
            uint8_t buf[2048];
            while (request.find("\r\n\r\n") == std::string::npos && readable(fd, 2000)) {
                const long n = net::receiveSome(fd, buf, sizeof buf);
                if (n == 0) break;
                if (n > 0) request.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            if (silent_) {
                while (!stop_.load() && readable(fd, 100)) {
                    if (net::receiveSome(fd, buf, sizeof buf) == 0) break;
                }
                while (!stop_.load()) readable(fd, 100);
            } else {
                const std::string answer = reply_(request);
                net::sendAll(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
                net::shutdownWrite(fd);
                while (readable(fd, 1000) && net::receiveSome(fd, buf, sizeof buf) != 0) {
                }
            }
            net::closeFd(fd);
        }
    }

    Reply reply_;
    bool silent_;
    uint16_t port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

std::string table(const std::vector<std::string>& lines, const char* lineEnd = "\r\n") {
    std::string body;
    for (const std::string& l : lines) body += l + lineEnd;
    return std::string("SOURCETABLE 200 OK") + lineEnd + "Content-Type: text/plain" + lineEnd + lineEnd +
           body + "ENDSOURCETABLE" + lineEnd;
}

const std::string kMunich =
    "STR;M\xc3\x9cNCHEN;M\xc3\xbcnchen;RTCM "
    "3.3;1005(10),1077(1);2;GPS+GLO;SAPOS;DEU;48.14;11.58;1;1;Trimble;none;B;"
    "Y;9600;eins;zwei";
const std::string kTokyo =
    "STR;\xe6\x9d\xb1\xe4\xba\xac;Tokyo;RTCM 3.2;1004(1);2;GPS;JP;JPN;35.68;139.69;0;0;g;none;N;N;1200;";
const std::string kBroken = "STR;BAD\x9cNAME;x;RTCM 3.2;1004(1);2;GPS;N;DEU;north;;0;0;g;none;N;N;;";

std::string at(const RawCaster& c) {
    return "127.0.0.1:" + std::to_string(c.port());
}

TEST(Sourcetable, RefusalsStreamsAndGarbageExitOneWithTheCastersOwnStatusLine) {
    struct Case {
        const char* name;
        std::string reply;
        const char* message;
    } cases[] = {
        {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"NTRIP\"\r\n\r\n",
         "refused: HTTP/1.1 401 Unauthorized (the caster wants a user: give --user)"},
        {"400", "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html>Bad Request</html>",
         "refused: HTTP/1.1 400 Bad Request"},
        {"404", "HTTP/1.0 404 Not Found\r\n\r\n", "refused: HTTP/1.0 404 Not Found"},
        {"ICY stream", "ICY 200 OK\r\n\r\n\xd3\x01\x02\x03\x04",
         "did not answer with a source table: \"ICY 200 OK\""},
        {"binary garbage", "\xd3\x01\x13\x3e\xd0\x0b\x55\xaa\r\n\x01\x02",
         "did not answer with a source table: \"\\xD3?"
         "?>\\xD0?U\\xAA\""},
        {"a web page", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>welcome</html>\r\n",
         "did not answer with a source table: \"HTTP/1.1 200 OK\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawCaster caster([&](const std::string&) { return c.reply; });
        const ToolRun r = runTool({"sourcetable", at(caster), "--timeout", "10"});
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(contains(r.err, "rtkhost: the caster at " + at(caster) + " " + c.message))
            << r.describe();
        EXPECT_TRUE(r.out.empty()) << r.describe();
    }
}

TEST(Sourcetable, LfOnlyTablesAndUtf8NamesRoundTripThroughJsonAndTheTable) {
    RawCaster caster([](const std::string&) { return table({kMunich, kTokyo, kBroken}, "\n"); });
    ToolRun r = runTool({"sourcetable", at(caster), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // Valid UTF-8 comes out as it is, a byte that is not UTF-8 as the text \x9C.
    EXPECT_TRUE(contains(r.out, "\"mountPoint\":\"M\xc3\x9cNCHEN\",\"identifier\":\"M\xc3\xbcnchen\""))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\"mountPoint\":\"\xe6\x9d\xb1\xe4\xba\xac\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"mountPoint\":\"BAD\\\\x9CNAME\"")) << r.out;
    ASSERT_EQ(r.out.back(), '\n');
    const std::string json = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(rtkcli::visibleText(json), json)
        << "the whole output is valid UTF-8 without control characters";
    EXPECT_TRUE(contains(r.out, "\"status\":\"SOURCETABLE 200 OK\",\"complete\":true,\"count\":3")) << r.out;
    // Every field, numbers as numbers.
    EXPECT_TRUE(
        contains(r.out,
                 "\"format\":\"RTCM 3.3\",\"formatDetails\":\"1005(10),1077(1)\",\"carrier\":2,"
                 "\"navSystem\":\"GPS+GLO\",\"network\":\"SAPOS\",\"country\":\"DEU\",\"latitude\":48.14,"
                 "\"longitude\":11.58,\"nmeaRequired\":true,\"networkSolution\":true,\"generator\":"
                 "\"Trimble\",\"compression\":\"none\",\"authentication\":\"basic\",\"fee\":true,"
                 "\"bitrate\":9600,\"misc\":\"eins;zwei\""))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\"latitude\":null,\"longitude\":null")) << r.out;

    // The text table lines its columns up by what a terminal shows.
    r = runTool({"sourcetable", at(caster)});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    std::vector<std::size_t> formatColumn;
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = r.out.substr(start, end - start);
        for (const char* format : {"FORMAT", "RTCM 3.3", "RTCM 3.2"}) {
            const std::size_t at = line.find(format);
            if (at != std::string::npos) {
                formatColumn.push_back(rtkcli::displayWidth(line.substr(0, at)));
                break;
            }
        }
    }
    ASSERT_EQ(formatColumn.size(), 4u) << r.out;
    for (std::size_t column : formatColumn) EXPECT_EQ(column, formatColumn[0]) << r.out;
    EXPECT_TRUE(contains(r.out, "BAD\\x9CNAME")) << r.out;
}

TEST(Sourcetable, NearSortsByDistanceAndWideShowsEveryField) {
    rtksim::FakeCaster caster;
    ASSERT_TRUE(caster.start());
    const std::string where = "127.0.0.1:" + std::to_string(caster.port());
    ToolRun r = runTool({"sourcetable", where, "--near", "52.5,13.4", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const std::vector<std::string> order = {"DEMO_NEAR", "DEMO_MSM", "DEMO_RTCM3", "DEMO_CMR"};
    std::size_t last = 0;
    for (const std::string& m : order) {
        const std::size_t at = r.out.find("\"mountPoint\":\"" + m + "\"");
        ASSERT_NE(at, std::string::npos) << m << "\n" << r.out;
        EXPECT_GT(at, last) << m << " out of order\n" << r.out;
        last = at;
    }
    EXPECT_TRUE(contains(r.out, "\"distanceKm\":2.224")) << "DEMO_NEAR lies 2.2 km away\n" << r.out;

    r = runTool({"sourcetable", where, "--near", "-33.9,151.2", "--wide"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_LT(r.out.find("DEMO_CMR"), r.out.find("DEMO_RTCM3")) << r.out;
    for (const char* column :
         {"DISTANCE", "IDENTIFIER", "CARRIER", "NAV SYSTEM", "NETWORK", "COUNTRY", "NMEA", "SOLUTION",
          "GENERATOR", "COMPRESSION", "AUTH", "FEE", "BITRATE", "MISC"})
        EXPECT_TRUE(contains(r.out, column)) << column << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "Virtual reference")) << r.out;
    EXPECT_TRUE(contains(r.out, "needs NMEA")) << r.out;
    caster.stop();
}

TEST(Sourcetable, ProtectedTableWithTheUserAndAPasswordFromTheEnvironment) {
    // base64("surveyor:1") is c3VydmV5b3I6MQ==.
    RawCaster caster([](const std::string& request) {
        if (contains(request, "\r\nAuthorization: Basic c3VydmV5b3I6MQ==\r\n")) return table({kMunich});
        return std::string("HTTP/1.1 401 Unauthorized\r\n\r\n");
    });
    ToolRun r = runTool({"sourcetable", at(caster), "--user", "surveyor", "-v"}, std::chrono::seconds(60),
                        {{"RTKHOST_CASTER_PASSWORD", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "1 mount point at " + at(caster))) << r.describe();
    EXPECT_FALSE(contains(r.err, "c3VydmV5b3I6MQ")) << r.describe();

    r = runTool({"sourcetable", at(caster), "--user", "surveyor"}, std::chrono::seconds(60),
                {{"RTKHOST_CASTER_PASSWORD", "wrong"}});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "refused: HTTP/1.1 401 Unauthorized (check the user name and password)"))
        << r.describe();
    ASSERT_EQ(caster.requests().size(), 2u);
    EXPECT_TRUE(contains(caster.requests()[1], "\r\nAuthorization: Basic c3VydmV5b3I6d3Jvbmc=\r\n"));

    // Without a password from the environment and without a terminal to ask on.
    r = runTool({"sourcetable", at(caster), "--user", "surveyor"});
    EXPECT_EQ(r.exitCode, 2) << r.describe();
    EXPECT_TRUE(contains(r.err, "--user needs a password: set RTKHOST_CASTER_PASSWORD")) << r.describe();
    EXPECT_EQ(caster.requests().size(), 2u) << "nothing was sent";
}

TEST(Sourcetable, CastersThatSayNothingAndCastersNobodyListensOn) {
    {
        // Accepts, reads the request, never answers: the tool's own time limit.
        RawCaster caster(nullptr, true);
        const ToolRun r = runTool({"sourcetable", at(caster), "--timeout", "2"});
        EXPECT_EQ(r.exitCode, 3) << r.describe();
        EXPECT_TRUE(contains(
            r.err, "the caster at " + at(caster) + " accepted the connection but sent nothing within 2 s"))
            << r.describe();
    }
    {
        // Closes every connection at once: the library's retries, then no table.
        RawCaster caster([](const std::string&) { return std::string(); });
        const ToolRun r = runTool({"sourcetable", at(caster)});
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(contains(r.err, "closed the connection without answering (4 attempts)")) << r.describe();
    }
    const std::string port = std::to_string(clitest::closedPort());
    ToolRun r = runTool({"sourcetable", "127.0.0.1:" + port});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(
        r.err, "rtkhost: cannot connect to the caster at 127.0.0.1:" + port + ": connection refused"))
        << r.describe();
    EXPECT_LT(r.seconds, 1.9) << "said at the failure, not after the library's pause";
    EXPECT_FALSE(contains(r.err, "SourceNode")) << "the library's own lines only with -v";
    // An IPv6 literal reaches the library without its brackets.
    r = runTool({"sourcetable", "[::1]:" + port});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "rtkhost: cannot connect to the caster at [::1]:" + port + ": "))
        << r.describe();
}

}  // namespace
