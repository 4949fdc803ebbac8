// Through the public exports: OnSourceTable with every field and how the
// caster answered, caster credentials on the request, and the cause of a
// failed connect on the log callback before its status report.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/rtkhost.h"
#include "ntrip/source_table.h"
#include "socket/timing.h"
#include "tests/ntrip/fake_caster.h"

namespace {

using namespace std::chrono_literals;

struct Stream {
    std::string mountPoint, identifier, format, formatDetails, navSystem, network, country, generator,
        compression, authentication, fee, misc, line;
    int32_t carrier, nmeaRequired, networkSolution, bitrate;
    double latitude, longitude;
};

// What the host's callbacks saw, in order ("status 1012 ...", "log tag: message").
struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<Stream> streams;
    int tables = 0;
    int32_t outcome = -1;
    std::string statusLine;

    void add(std::string e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::move(e));
        }
        changed.notify_all();
    }
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (const std::string& e : events)
                if (e == event) return true;
            return false;
        });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

Host host;

void onStatus(const char* message, int32_t code) {
    host.add("status " + std::to_string(code) + " " + message);
}
void onLog(const char* tag, const char* message) {
    host.add(std::string("log ") + tag + ": " + message);
}
void onTable(const RtkSourceStream* streams, int32_t count, int32_t outcome, const char* statusLine) {
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        ++host.tables;
        host.outcome = outcome;
        host.statusLine = statusLine;
        host.streams.clear();
        for (int32_t i = 0; i < count; ++i) {
            const RtkSourceStream& s = streams[i];
            host.streams.push_back({s.mountPoint, s.identifier, s.format, s.formatDetails, s.navSystem,
                                    s.network, s.country, s.generator, s.compression, s.authentication, s.fee,
                                    s.misc, s.line, s.carrier, s.nmeaRequired, s.networkSolution, s.bitrate,
                                    s.latitude, s.longitude});
        }
    }
    host.add("table");
}

class SourceTableExport : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.events.clear();
            host.streams.clear();
            host.tables = 0;
        }
        setConnectCallBack(onStatus);
        setLogMsg(onLog);
        setOnSourceTable(onTable);
        init();
    }
    void TearDown() override {
        unInit();
        setSourceNodeCredentials(nullptr, nullptr);
        setConnectCallBack(nullptr);
        setLogMsg(nullptr);
        setOnSourceTable(nullptr);
        rtk::setTimeScale(1.0);
    }
};

const std::string kMunich =
    "STR;MUC1;M\xc3\xbcnchen;RTCM "
    "3.3;1005(10),1077(1);2;GPS+GLO;SAPOS;DEU;48.14;11.58;1;1;Trimble;none;B;Y;9600;"
    "a;b";
const std::string kOdd = "STR;ODD;x;CMR;0(1);L1;GPS;N;AUS;north;151.21;?;;gen;none;N;N;fast";

TEST_F(SourceTableExport, EveryFieldTheStatusLineAndTheOutcome) {
    rtktest::FakeCaster caster({{rtktest::sourceTableReply(rtktest::tableBody({kMunich, kOdd}))}, 0ms, true});
    getSourceNode("127.0.0.1", caster.port());
    ASSERT_TRUE(host.waitFor("status 1011 SourceNode disconnect success"));
    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_EQ(host.tables, 1);
    EXPECT_EQ(host.outcome, RTKHOST_SOURCETABLE_COMPLETE);
    EXPECT_EQ(host.statusLine, "SOURCETABLE 200 OK");
    ASSERT_EQ(host.streams.size(), 2u);
    const Stream& m = host.streams[0];
    EXPECT_EQ(m.mountPoint, "MUC1");
    EXPECT_EQ(m.identifier, "M\xc3\xbcnchen");
    EXPECT_EQ(m.format, "RTCM 3.3");
    EXPECT_EQ(m.formatDetails, "1005(10),1077(1)");
    EXPECT_EQ(m.carrier, 2);
    EXPECT_EQ(m.navSystem, "GPS+GLO");
    EXPECT_EQ(m.network, "SAPOS");
    EXPECT_EQ(m.country, "DEU");
    EXPECT_DOUBLE_EQ(m.latitude, 48.14);
    EXPECT_DOUBLE_EQ(m.longitude, 11.58);
    EXPECT_EQ(m.nmeaRequired, 1);
    EXPECT_EQ(m.networkSolution, 1);
    EXPECT_EQ(m.generator, "Trimble");
    EXPECT_EQ(m.compression, "none");
    EXPECT_EQ(m.authentication, "B");
    EXPECT_EQ(m.fee, "Y");
    EXPECT_EQ(m.bitrate, 9600);
    EXPECT_EQ(m.misc, "a;b");
    EXPECT_EQ(m.line, kMunich);
    // Fields that are no numbers.
    const Stream& o = host.streams[1];
    EXPECT_EQ(o.carrier, -1);
    EXPECT_TRUE(std::isnan(o.latitude));
    EXPECT_DOUBLE_EQ(o.longitude, 151.21);
    EXPECT_EQ(o.nmeaRequired, -1);
    EXPECT_EQ(o.networkSolution, -1);
    EXPECT_EQ(o.bitrate, -1);
    EXPECT_EQ(o.misc, "");
}

TEST_F(SourceTableExport, RefusalsAndOtherAnswersAreTold) {
    struct Case {
        std::string reply;
        int32_t outcome;
        std::string status;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n",
         RTKHOST_SOURCETABLE_REFUSED, "HTTP/1.1 401 Unauthorized"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", RTKHOST_SOURCETABLE_REFUSED, "HTTP/1.1 404 Not Found"},
        {"ICY 200 OK\r\n\r\n\xd3\x01\x02", RTKHOST_SOURCETABLE_NOT_A_TABLE, "ICY 200 OK"},
        {"\xd3\x01\x02\x03\r\n", RTKHOST_SOURCETABLE_NOT_A_TABLE, "\xd3???"},
        {"SOURCETABLE 200 OK\n\n" + kMunich + "\nENDSOURCETABLE\n", RTKHOST_SOURCETABLE_COMPLETE,
         "SOURCETABLE 200 OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.events.clear();
        }
        rtktest::FakeCaster caster({{c.reply}, 0ms, false});
        getSourceNode("127.0.0.1", caster.port());
        ASSERT_TRUE(host.waitFor("status 1011 SourceNode disconnect success"));
        std::lock_guard<std::mutex> lock(host.mutex);
        EXPECT_EQ(host.outcome, c.outcome);
        EXPECT_EQ(host.statusLine, c.status);
    }
}

TEST_F(SourceTableExport, CredentialsGoIntoTheRequestAndNeverIntoALog) {
    EXPECT_EQ(setSourceNodeCredentials("surveyor", "s3cr:et"), 0);
    EXPECT_EQ(setSourceNodeCredentials("bad:user", "x"), -1) << "':' separates user and password";
    EXPECT_EQ(setSourceNodeCredentials("user", "two\r\nlines"), -1);
    {
        rtktest::FakeCaster caster({{rtktest::sourceTableReply(rtktest::tableBody({kMunich}))}, 0ms, true});
        getSourceNode("127.0.0.1", caster.port());
        ASSERT_TRUE(host.waitFor("status 1011 SourceNode disconnect success"));
        // base64("surveyor:s3cr:et"): the refused credentials changed nothing.
        EXPECT_EQ(caster.received(),
                  "GET / HTTP/1.1\r\nUser-Agent: NTRIP ZODUDE\r\nAccept: */*\r\n"
                  "Authorization: Basic c3VydmV5b3I6czNjcjpldA==\r\nConnection: close\r\n\r\n");
    }
    for (const std::string& e : host.snapshot()) EXPECT_EQ(e.find("s3cr"), std::string::npos) << e;

    EXPECT_EQ(setSourceNodeCredentials(nullptr, "ignored"), 0);
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.events.clear();
    }
    rtktest::FakeCaster caster({{rtktest::sourceTableReply(rtktest::tableBody({kMunich}))}, 0ms, true});
    getSourceNode("127.0.0.1", caster.port());
    ASSERT_TRUE(host.waitFor("status 1011 SourceNode disconnect success"));
    EXPECT_EQ(caster.received(), std::string(rtk::kSourceTableRequest)) << "without credentials, as before";
}

TEST_F(SourceTableExport, AFailedConnectIsLoggedWithItsCauseBeforeItsReport) {
    rtk::setTimeScale(0.01);
    const uint16_t port = rtktest::unusedLoopbackPort();
    const std::string cause = "connect to 127.0.0.1:" + std::to_string(port) + " failed: connection refused";

    getSourceNode("127.0.0.1", port);
    ASSERT_TRUE(host.waitFor("status 1011 SourceNode disconnect success"));
    EXPECT_EQ(host.snapshot(), (std::vector<std::string>{"log sdk getSourceNode: " + cause,
                                                         "status 1012 SourceNode Connect failed",
                                                         "status 1011 SourceNode disconnect success"}));

    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.events.clear();
    }
    setDeviceAddress("127.0.0.1", port);
    connectDevice();
    ASSERT_TRUE(host.waitFor("status 1002 Connect failed"));
    disConnectDevice();
    const std::vector<std::string> seen = host.snapshot();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "log sdk connectDevice: " + cause);
    EXPECT_EQ(seen[1], "status 1002 Connect failed");
}

}  // namespace
