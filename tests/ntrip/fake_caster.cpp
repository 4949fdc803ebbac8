#include "tests/ntrip/fake_caster.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace rtktest {

std::string strLine(int i, int fields) {
    const std::string n = std::to_string(i);
    const std::vector<std::string> all = {"STR",     "MP" + n,  "Ident " + n, "RTCM 3.2", "1004(1),1005(10)",
                                          "2",       "GPS+GLO", "NET",        "DEU",      "48." + n,
                                          "11." + n, "0",       "0",          "sNTRIP",   "none",
                                          "B",       "N",       "5000",       "misc " + n};
    std::string line;
    for (int f = 0; f < fields && f < static_cast<int>(all.size()); ++f) {
        if (f > 0) line += ';';
        line += all[static_cast<std::size_t>(f)];
    }
    return line;
}

std::string strRecord(int i) {
    const std::string n = std::to_string(i);
    return "MP" + n + ";RTCM 3.2;1004(1),1005(10);48." + n + ";11." + n;
}

std::string tableBody(const std::vector<std::string>& lines) {
    std::string body;
    for (const std::string& l : lines) body += l + "\r\n";
    return body + "ENDSOURCETABLE\r\n";
}

std::string sourceTableReply(const std::string& body) {
    return "SOURCETABLE 200 OK\r\nServer: Fake Caster/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunkedReply(const std::string& body, const std::vector<std::size_t>& cuts, std::size_t every) {
    std::vector<std::size_t> at = cuts;
    for (std::size_t p = every; p < body.size(); p += every) at.push_back(p);
    at.push_back(body.size());
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t from = 0;
    char size[32];
    for (std::size_t to : at) {
        if (to <= from || to > body.size()) continue;
        std::snprintf(size, sizeof size, "%zx", to - from);
        out += size;
        out += (from == 0 ? ";name=first\r\n" : "\r\n");  // one chunk extension
        out += body.substr(from, to - from) + "\r\n";
        from = to;
    }
    return out + "0\r\nX-Trailer: done\r\n\r\n";
}

std::string exampleTableBody() {
    return tableBody({"CAS;caster.example;2101;Example;Org;0;DEU;48.00;11.00;http://caster.example",
                      "NET;EXAMPLE;Org;B;N;http://net.example;none;none;none", strLine(1), strLine(2),
                      strLine(3, 15)});
}

std::vector<std::string> exampleRecords() {
    return {strRecord(1), strRecord(2)};
}

std::vector<std::string> pieces(const std::string& text, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t p = 0; p < text.size(); p += n) out.push_back(text.substr(p, n));
    return out;
}

FakeCaster::FakeCaster(CasterScript script) : script_(std::move(script)) {
    peer_.setOnReceive([this](FakePeer& peer, const std::vector<uint8_t>& received) {
        const std::string text(received.begin(), received.end());
        const int connection = peer.connections();
        if (text.find("\r\n\r\n") == std::string::npos || answered_.load() >= connection) return;
        answered_.store(connection);
        for (std::size_t i = 0; i < script_.writes.size(); ++i) {
            if (i > 0 && script_.gap.count() > 0) std::this_thread::sleep_for(script_.gap);
            peer.send(script_.writes[i]);
        }
        if (!script_.keepOpen) peer.dropClient();
    });
}

std::string FakeCaster::received() const {
    const std::vector<uint8_t> r = peer_.received();
    return std::string(r.begin(), r.end());
}

}  // namespace rtktest
