// The fake NTRIP caster: what a client reads from it.
#include "tools/sim/caster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tools/cli/text.h"

namespace {

// Connects to 127.0.0.1:port, sends `request` and reads until the caster
// closes (bounded); returns what was read and the number of reads it took.
std::string fetch(uint16_t port, const std::string& request, int* reads = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return got;
    }
    if (!request.empty()) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int n = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) {
            if (std::chrono::steady_clock::now() > deadline) break;
            continue;
        }
        char buf[8192];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        ++n;
        got.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    if (reads) *reads = n;
    return got;
}

TEST(FakeCaster, AnswersAnyRequestWithTheSourceTableAndCloses) {
    rtksim::FakeCaster caster;
    ASSERT_TRUE(caster.start());
    const std::string request = "GET / HTTP/1.1\r\nUser-Agent: NTRIP test\r\nAccept: */*\r\n\r\n";
    const std::string reply = fetch(caster.port(), request);
    EXPECT_EQ(reply, caster.response());
    ASSERT_EQ(reply.rfind("SOURCETABLE 200 OK\r\n", 0), 0u);
    const std::size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(reply.size() - body - 4) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 16), "ENDSOURCETABLE\r\n");
    EXPECT_LT(reply.size(), 4096u) << "the default table fits one receive block";

    // Every STR line has the 19 fields of the source-table format.
    int strLines = 0;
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
    caster.setTable({"STR;ONLY;x;RTCM 3;d;2;GPS;N;XXX;1.00;2.00;0;0;g;none;N;N;1;m"});
    ASSERT_TRUE(caster.start());
    const std::string first = fetch(caster.port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(first.find("\r\n\r\nSTR;ONLY;"), std::string::npos);
    EXPECT_EQ(first.find("CAS;"), std::string::npos);
    // A client that sends nothing still gets the table after a short wait.
    EXPECT_EQ(fetch(caster.port(), ""), first);
    EXPECT_EQ(caster.connections(), 2);
    caster.stop();
    caster.stop();  // repeatable
    EXPECT_TRUE(fetch(caster.port(), "GET / HTTP/1.0\r\n\r\n").empty()) << "nobody listens after stop";
}

}  // namespace
