// Every field of the STR lines, the caster's status line, LF-only tables,
// answers that are no source table, and the request with credentials. Each
// reply is fed whole, byte by byte and split at every offset.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ntrip/source_table.h"

namespace {

using rtk::SourceTableReader;
using Problem = SourceTableReader::Problem;
using End = SourceTableReader::End;

// A full STR line of nineteen fields, with UTF-8 bytes in the mount point and identifier and a ';'
// inside the last field; the next test checks its split field by field.
const std::string kMunich =
    "STR;M\xc3\x9cNCHEN;M\xc3\xbcnchen Mitte;RTCM "
    "3.3;1005(10),1077(1),1087(1);2;GPS+GLO;SAPOS;DEU;48.14;11.58;"
    "1;1;Trimble;none;B;Y;9600;a;b";
// Sixteen fields, STR plus fifteen, ending at the authentication field: the shortest line
// sourceStream accepts, as dropping its last field below shows.
const std::string kSydney = "STR;SYD1;Sydney;CMR;0(1);1;GPS;AUS;AUS;-33.87;151.21;0;0;gen;none;N";

// Gathers what one reader run yields, so that every case and every way of feeding it is checked
// the same way.
struct Outcome {
    std::vector<rtk::SourceStream> streams;
    std::vector<std::string> records;
    std::string status;
    Problem problem;
};

// Feeds the blocks in order to one fresh reader, then reports the end only when the case has one.
// Every reply here must leave the reader complete, whether the data itself or finish ended it.
Outcome read(const std::vector<std::string>& blocks, std::optional<End> end) {
    SourceTableReader r;
    for (const std::string& b : blocks) r.feed(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    if (end) r.finish(*end);
    EXPECT_TRUE(r.complete());
    return {r.streams(), r.records(), r.statusLine(), r.problem()};
}

TEST(SourceStreams, EveryFieldOfTheStrLine) {
    const std::optional<rtk::SourceStream> m = rtk::sourceStream(kMunich);
    ASSERT_TRUE(m);
    // The whole input line is kept next to the split fields.
    EXPECT_EQ(m->line, kMunich);
    EXPECT_EQ(m->mountPoint, "M\xc3\x9cNCHEN");
    EXPECT_EQ(m->identifier, "M\xc3\xbcnchen Mitte");
    EXPECT_EQ(m->format, "RTCM 3.3");
    EXPECT_EQ(m->formatDetails, "1005(10),1077(1),1087(1)");
    EXPECT_EQ(m->carrier, "2");
    EXPECT_EQ(m->navSystem, "GPS+GLO");
    EXPECT_EQ(m->network, "SAPOS");
    EXPECT_EQ(m->country, "DEU");
    EXPECT_EQ(m->latitude, "48.14");
    EXPECT_EQ(m->longitude, "11.58");
    EXPECT_EQ(m->nmea, "1");
    EXPECT_EQ(m->solution, "1");
    EXPECT_EQ(m->generator, "Trimble");
    EXPECT_EQ(m->compression, "none");
    EXPECT_EQ(m->authentication, "B");
    EXPECT_EQ(m->fee, "Y");
    EXPECT_EQ(m->bitrate, "9600");
    EXPECT_EQ(m->misc, "a;b") << "a ';' inside the last field is kept";

    // The fewest fields a stream has: the fee, bit rate and misc are absent.
    const std::optional<rtk::SourceStream> s = rtk::sourceStream(kSydney);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->authentication, "N");
    EXPECT_EQ(s->fee, "");
    EXPECT_EQ(s->bitrate, "");
    EXPECT_EQ(s->misc, "");
    // Cutting at the last ';' leaves fifteen fields, one short, so the line is refused.
    EXPECT_FALSE(rtk::sourceStream(kSydney.substr(0, kSydney.rfind(';'))));
    // A CAS line with as many fields is refused as well: only STR lines become streams.
    EXPECT_FALSE(rtk::sourceStream("CAS;a;b;c;d;e;f;g;h;i;j;k;l;m;n;o"));
}

TEST(SourceStreams, RepliesWholeByteByByteAndSplitAnywhere) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<End> end;
        std::vector<std::string> mountPoints;
        Problem problem;
        std::string status;
    };
    // The body of the first two cases holds a CAS line, which yields no stream, the two STR lines
    // and the end marker.
    const std::string table =
        "CAS;c;2101;x;y;0;DEU;0;0;h\n" + kMunich + "\n" + kSydney + "\nENDSOURCETABLE\n";
    // The status is the reply's first line without its line end. In the 1100-'x' case there is no
    // line end, so the status is the first 1024 bytes, and the reader gives up with no end
    // reported. The HTTP 200 web page and the NTRIP 2 table share a status line but differ in
    // Content-Type and body, and only the second is read as a table.
    const Case cases[] = {
        {"LF-only line ends",
         "SOURCETABLE 200 OK\nContent-Type: text/plain\n\n" + table,
         std::nullopt,
         {"M\xc3\x9cNCHEN", "SYD1"},
         Problem::None,
         "SOURCETABLE 200 OK"},
        {"CR LF and LF mixed",
         "SOURCETABLE 200 OK\r\n\r\n" + kMunich + "\r\n" + kSydney + "\nENDSOURCETABLE\r\n",
         std::nullopt,
         {"M\xc3\x9cNCHEN", "SYD1"},
         Problem::None,
         "SOURCETABLE 200 OK"},
        {"HTTP 400",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html>bad</html>",
         End::PeerClosed,
         {},
         Problem::HttpError,
         "HTTP/1.1 400 Bad Request"},
        {"HTTP 401 with LF only",
         "HTTP/1.0 401 Unauthorized\nWWW-Authenticate: Basic realm=\"t\"\n\n",
         End::PeerClosed,
         {},
         Problem::HttpError,
         "HTTP/1.0 401 Unauthorized"},
        {"ICY stream",
         "ICY 200 OK\r\n\r\n\xd3\x01\x13",
         std::nullopt,
         {},
         Problem::NotSourceTable,
         "ICY 200 OK"},
        {"binary data with a line end",
         "\xd3\x01\x13\x3e\xd0\x01\r\n\x05",
         std::nullopt,
         {},
         Problem::NotSourceTable,
         "\xd3\x01\x13\x3e\xd0\x01"},
        {"binary data ended by the close",
         "\x01\x02\x03",
         End::PeerClosed,
         {},
         Problem::NotSourceTable,
         "\x01\x02\x03"},
        {"text without a line end in 1024 bytes",
         std::string(1100, 'x'),
         std::nullopt,
         {},
         Problem::NotSourceTable,
         std::string(1024, 'x')},
        {"a web page with status 200",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>caster</body></html>\r\n",
         End::PeerClosed,
         {},
         Problem::NotSourceTable,
         "HTTP/1.1 200 OK"},
        {"an empty table is a table",
         "SOURCETABLE 200 OK\r\n\r\nENDSOURCETABLE\r\n",
         std::nullopt,
         {},
         Problem::None,
         "SOURCETABLE 200 OK"},
        {"NTRIP 2 table",
         "HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\n\r\n" + kSydney + "\r\nENDSOURCETABLE\r\n",
         std::nullopt,
         {"SYD1"},
         Problem::None,
         "HTTP/1.1 200 OK"},
    };
    // Every reply is fed whole as feed 0, byte by byte as feed 1, and in two parts from feed 2 on,
    // feed i being cut at offset i - 1. A 40-byte reply thus gets 41 feeds.
    for (const Case& c : cases) {
        std::vector<std::vector<std::string>> feeds = {{c.reply}};
        std::vector<std::string> bytes;
        for (const char ch : c.reply) bytes.emplace_back(1, ch);
        feeds.push_back(bytes);
        for (std::size_t cut = 1; cut < c.reply.size(); ++cut)
            feeds.push_back({c.reply.substr(0, cut), c.reply.substr(cut)});
        for (std::size_t i = 0; i < feeds.size(); ++i) {
            const Outcome o = read(feeds[i], c.end);
            std::vector<std::string> mounts;
            for (const rtk::SourceStream& s : o.streams) mounts.push_back(s.mountPoint);
            ASSERT_EQ(mounts, c.mountPoints) << c.name << ", feed " << i;
            // Each stream comes with one record, so the two lists always have the same length.
            ASSERT_EQ(o.records.size(), o.streams.size()) << c.name;
            ASSERT_EQ(o.problem, c.problem) << c.name << ", feed " << i;
            ASSERT_EQ(o.status, c.status) << c.name << ", feed " << i;
        }
    }
    // The five-field records of an LF-only table are those of the same table
    // with CR LF.
    const Outcome lf = read({"SOURCETABLE 200 OK\n\n" + kMunich + "\nENDSOURCETABLE\n"}, std::nullopt);
    ASSERT_EQ(lf.records.size(), 1u);
    // The record from an LF-ended table equals the record made from the bare line, so no stray CR
    // or LF is left in it.
    EXPECT_EQ(lf.records[0], rtk::sourceRecord(kMunich));
}

TEST(SourceTableRequest, CredentialsAddABasicAuthorisationLine) {
    // With an empty user and password the request is the plain constant.
    EXPECT_EQ(rtk::sourceTableRequest("", ""), std::string(rtk::kSourceTableRequest))
        << "without credentials the request stays as it is";
    // Credentials add one Authorization line between Accept and Connection, holding the Base64 of
    // the user, ':' and the password.
    EXPECT_EQ(rtk::sourceTableRequest("user", "pass"),
              "GET / HTTP/1.1\r\nUser-Agent: NTRIP ZODUDE\r\nAccept: */*\r\n"
              "Authorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\n");
    // Padding: "u:" and "u:p" and a password holding ':' and UTF-8.
    EXPECT_NE(rtk::sourceTableRequest("u", "").find("Basic dTo=\r\n"), std::string::npos);
    // Three bytes fill a whole Base64 group, so no '=' is added.
    EXPECT_NE(rtk::sourceTableRequest("u", "p").find("Basic dTpw\r\n"), std::string::npos);
    EXPECT_NE(rtk::sourceTableRequest("a", "b:\xc3\xa4").find("Basic YTpiOsOk\r\n"), std::string::npos);

    struct Case {
        std::string user, password;
        bool valid;
    } cases[] = {
        {"user", "pass", true},
        {"", "", true},
        {"user", "p:a:ss", true},
        {"us:er", "pass", false},
        {"user", "pa\r\nX-Injected: 1", false},
        {"us\ner", "pass", false},
        {std::string(255, 'u'), std::string(255, 'p'), true},
        {std::string(256, 'u'), "p", false},
        {"u", std::string(256, 'p'), false},
    };
    // The table shows the rules: a ':' is refused in the user but allowed in the password, any CR
    // or LF is refused, and each part may hold 255 bytes but not 256.
    for (const Case& c : cases) {
        EXPECT_EQ(rtk::validCasterCredentials(c.user, c.password), c.valid) << c.user << " / " << c.password;
    }
}

}  // namespace
