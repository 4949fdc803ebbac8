// The fake NTRIP caster: what a client reads from it.
#include "tools/sim/caster.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tools/cli/text.h"
#include "tools/sim/net.h"

namespace {

// Connects to 127.0.0.1:port, sends `request` and reads until the caster
// closes (bounded); returns what was read.
std::string fetch(uint16_t port, const std::string& request) {
    namespace net = rtksim::net;
    // connectLoopback gives a negative descriptor when nothing accepts, and the empty string
    // returned then is what the check after stop() relies on; an empty result also follows from a
    // connection that closes before sending anything.
    const int fd = net::connectLoopback(port);
    std::string got;
    if (fd < 0) return got;
    if (!request.empty()) net::sendAll(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size());
    // The whole read is bounded by 5 s, and each wait below lasts at most 100 ms, so the deadline
    // is checked again at least that often.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        bool ready = false;
        // A timeout or a failed wait only loops back to the deadline check; nothing is read in
        // that pass.
        if (net::waitReadable(&fd, &ready, 1, 100) <= 0) continue;
        uint8_t buf[8192];
        const long n = net::receiveSome(fd, buf, sizeof buf);
        // A zero-byte receive is the caster's close and ends the read; a negative result is
        // ignored and the loop waits again.
        if (n == 0) break;
        if (n > 0) got.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    net::closeFd(fd);
    return got;
}

TEST(FakeCaster, AnswersAnyRequestWithTheSourceTableAndCloses) {
    rtksim::FakeCaster caster;
    ASSERT_TRUE(caster.start());
    const std::string request = "GET / HTTP/1.1\r\nUser-Agent: NTRIP test\r\nAccept: */*\r\n\r\n";
    const std::string reply = fetch(caster.port(), request);
    EXPECT_EQ(reply, caster.response());
    ASSERT_EQ(reply.rfind("SOURCETABLE 200 OK\r\n", 0), 0u);
    // The body starts 4 bytes after the first blank line, so its length is size minus body minus
    // 4: a 1000-byte reply whose blank line starts at 200 must announce "Content-Length: 796".
    const std::size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(reply.size() - body - 4) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 16), "ENDSOURCETABLE\r\n");
    EXPECT_LT(reply.size(), 4096u) << "the default table fits one receive block";

    // Every STR line has the 19 fields of the source-table format.
    int strLines = 0;
    // Lines are split on '\n' alone, so each keeps its '\r'; 19 fields are 18 semicolons, and the
    // '\r' stays inside the last field.
    for (const std::string& line : rtkcli::splitOn(reply.substr(body + 4), '\n')) {
        if (line.rfind("STR;", 0) != 0) continue;
        ++strLines;
        EXPECT_EQ(rtkcli::splitOn(line, ';').size(), 19u) << line;
    }
    EXPECT_GE(strLines, 3);
    EXPECT_NE(reply.find("\r\nCAS;"), std::string::npos);
    EXPECT_NE(reply.find("\r\nNET;"), std::string::npos);

    ASSERT_EQ(caster.requests().size(), 1u);
    EXPECT_EQ(caster.requests()[0], request);
    caster.stop();
}

TEST(FakeCaster, ServesItsTableToEachConnectionEvenWithoutARequest) {
    rtksim::FakeCaster caster;
    // The single STR line replaces the default table, so the reply carries no CAS line.
    caster.setTable({"STR;ONLY;x;RTCM 3;d;2;GPS;N;XXX;1.00;2.00;0;0;g;none;N;N;1;m"});
    ASSERT_TRUE(caster.start());
    const std::string first = fetch(caster.port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(first.find("\r\n\r\nSTR;ONLY;"), std::string::npos);
    EXPECT_EQ(first.find("CAS;"), std::string::npos);
    // A client that sends nothing still gets the table after a short wait.
    EXPECT_EQ(fetch(caster.port(), ""), first);
    // Each fetch is one accepted connection, the request-less one included.
    EXPECT_EQ(caster.connections(), 2);
    caster.stop();
    caster.stop();  // repeatable
    EXPECT_TRUE(fetch(caster.port(), "GET / HTTP/1.0\r\n\r\n").empty()) << "nobody listens after stop";
}

}  // namespace
