// The source table without sockets: splitting, records, and the reply reader
// over a table of replies, each fed whole, byte by byte and split at every
// offset.
#include "ntrip/source_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/ntrip/fake_caster.h"

namespace {

using rtk::SourceTableReader;
using Problem = SourceTableReader::Problem;
using End = SourceTableReader::End;
using Texts = std::vector<std::string>;

// Delimiter characters at the start are dropped, in any order. The text splits only at the whole
// delimiter. Empty fields in between, and after a trailing delimiter, are kept. Empty text, or
// text of delimiter characters only, gives no fields, and an empty delimiter leaves the text
// whole.
TEST(SplitText, Table) {
    struct Case {
        std::string text;
        std::string delimiter;
        Texts expected;
    };
    const Case cases[] = {
        {"", "\r\n", {}},
        {"\r\n\n\r", "\r\n", {}},
        {"a\r\n\r\nb", "\r\n", {"a", "", "b"}},
        {"a\r\n", "\r\n", {"a", ""}},
        {"\n\r\na\r\nb", "\r\n", {"a", "b"}},  // leading delimiter characters in any order
        {"a\nb\rc", "\r\n", {"a\nb\rc"}},      // only the whole delimiter splits
        {"STR;;x;", ";", {"STR", "", "x", ""}},
        {";;STR;a", ";", {"STR", "a"}},
        {"abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rtk::splitText(c.text, c.delimiter), c.expected) << '"' << c.text << '"';
    }
}

// A record comes only from an STR line of at least sixteen fields. It is five fields joined by
// ';', so the all-empty STR line gives four ';' and nothing else. CAS, NET and other types such as
// STRX give an empty record.
TEST(SourceRecord, Table) {
    struct Case {
        std::string line;
        std::string expected;
    };
    const Case cases[] = {
        {rtktest::strLine(7), rtktest::strRecord(7)},
        {rtktest::strLine(7, 16), rtktest::strRecord(7)},  // the fewest fields taken
        {rtktest::strLine(7, 15), ""},
        {"CAS;caster.example;2101;Example;Org;0;DEU;48.00;11.00;http://x;a;b;c;d;e;f", ""},
        {"NET;EXAMPLE;Org;B;N;http://net.example;none;none;none;a;b;c;d;e;f;g", ""},
        {"STRX;MP;I;F;D;2;G;N;C;1;2;0;0;s;n;B;N", ""},
        {"STR;;;;;;;;;;;;;;;", ";;;;"},  // empty fields kept as they stand
    };
    for (const Case& c : cases) EXPECT_EQ(rtk::sourceRecord(c.line), c.expected) << c.line;
}

// One reply and what the reader must yield from it. bound is the size limit handed to the reader's
// constructor, the default unless a case sets it.
struct ReplyCase {
    const char* name;
    std::string reply;
    std::optional<End> end;  // reported after the whole reply, if any
    Texts records;
    Problem problem = Problem::None;
    std::size_t bound = rtk::kDefaultMaxSourceTableBytes;
};

struct Outcome {
    bool completeBeforeEnd;
    Texts records;
    Problem problem;
};

// completeBeforeEnd tells whether the data alone finished the reader, before finish is called.
// After finish every reply must be complete, and problemText must be empty exactly when there is
// no problem.
Outcome read(const ReplyCase& c, const std::vector<std::string>& blocks) {
    SourceTableReader r(c.bound);
    for (const std::string& b : blocks) r.feed(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    const bool before = r.complete();
    if (c.end) r.finish(*c.end);
    EXPECT_TRUE(r.complete()) << c.name;
    EXPECT_EQ(r.problemText().empty(), r.problem() == Problem::None) << c.name;
    return {before, r.records(), r.problem()};
}

std::vector<ReplyCase> replyCases() {
    using namespace rtktest;
    const std::string body = exampleTableBody();
    const std::string example = sourceTableReply(body);
    // firstCr + 1 lies between the body's first CR and its LF, and firstCr + 7 lies six bytes
    // further on, inside the next line. These offsets are handed to chunkedReply.
    const std::size_t firstCr = body.find('\r');
    const std::string chunked = chunkedReply(body, {firstCr + 1, firstCr + 7}, 37);
    // The second STR line has no line end, so how the reply ends decides whether it counts: a
    // close keeps it, while an idle timeout drops it and reports IdleTimeout.
    const std::string lastLineOpen = "SOURCETABLE 200 OK\r\n\r\n" + strLine(1) + "\r\n" + strLine(2);
    // Without an empty line after the status line, the first line is taken as the status, so
    // strLine(9) gives no record. The size bound falls ten bytes into the second STR line, which
    // keeps the first record and gives TooLarge. Dropping the chunked reply's last 30 bytes still
    // leaves every record but reports Truncated. In the NUL case the body is cut after ten bytes
    // and a NUL follows, so nothing after the NUL is read and no record results.
    return {
        {"example table", example, std::nullopt, exampleRecords()},
        {"chunked, cut inside lines and CR LF", chunked, std::nullopt, exampleRecords()},
        {"no empty line: read from the second line",
         strLine(9) + "\r\n" + strLine(1) + "\r\nENDSOURCETABLE\r\n",
         std::nullopt,
         {strRecord(1)}},
        {"no empty line, ended by the close",
         "SOURCETABLE 200 OK\r\n" + strLine(1),
         End::PeerClosed,
         {strRecord(1)}},
        {"only headers", "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n", End::PeerClosed, {}},
        {"last line ended by the close", lastLineOpen, End::PeerClosed, {strRecord(1), strRecord(2)}},
        {"last line cut by the time limit",
         lastLineOpen,
         End::IdleTimeout,
         {strRecord(1)},
         Problem::IdleTimeout},
        {"lines after the end are not read", example + strLine(5) + "\r\n", std::nullopt, exampleRecords()},
        {"HTTP 401",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n" + body,
         std::nullopt,
         {},
         Problem::HttpError},
        {"ICY stream", "ICY 200 OK\r\n\r\n" + body, std::nullopt, {}, Problem::NotSourceTable},
        {"size bound",
         example,
         std::nullopt,
         {strRecord(1)},
         Problem::TooLarge,
         example.find(strLine(2)) + 10},
        {"chunked body cut by the close", chunked.substr(0, chunked.size() - 30), End::PeerClosed,
         exampleRecords(), Problem::Truncated},
        {"broken chunk framing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + body,
         std::nullopt,
         {},
         Problem::BadChunk},
        {"text ends at a NUL",
         sourceTableReply(tableBody({strLine(1)}).substr(0, 10) + '\0' + body),
         std::nullopt,
         {}},
    };
}

// Whole and byte by byte, every case is checked. In the split loop, ASSERT ends the test at the
// first failing cut instead of reporting every offset.
TEST(SourceTableReader, RepliesWholeByteByByteAndSplitAnywhere) {
    for (const ReplyCase& c : replyCases()) {
        const Outcome whole = read(c, {c.reply});
        EXPECT_EQ(whole.records, c.records) << c.name;
        EXPECT_EQ(whole.problem, c.problem) << c.name;
        // The data alone must complete the reader exactly when the case reports no end.
        EXPECT_EQ(whole.completeBeforeEnd, !c.end.has_value()) << c.name;

        std::vector<std::string> bytes;
        for (char ch : c.reply) bytes.emplace_back(1, ch);
        const Outcome single = read(c, bytes);
        EXPECT_EQ(single.records, c.records) << c.name << ", byte by byte";
        EXPECT_EQ(single.problem, c.problem) << c.name << ", byte by byte";

        for (std::size_t cut = 1; cut < c.reply.size(); ++cut) {
            const Outcome split = read(c, {c.reply.substr(0, cut), c.reply.substr(cut)});
            ASSERT_EQ(split.records, c.records) << c.name << ", split at " << cut;
            ASSERT_EQ(split.problem, c.problem) << c.name << ", split at " << cut;
        }
    }
}

// Six hundred STR lines make a reply larger than ten 4096-byte blocks, fed in pieces, to show that
// records keep their order across many feeds.
TEST(SourceTableReader, SeveralHundredMountPointsInSmallBlocks) {
    std::vector<std::string> lines;
    Texts expected;
    for (int i = 0; i < 600; ++i) {
        lines.push_back(rtktest::strLine(i));
        expected.push_back(rtktest::strRecord(i));
    }
    const std::string reply = rtktest::sourceTableReply(rtktest::tableBody(lines));
    // Makes sure the reply really spans many receive blocks, so the test keeps its point if
    // strLine becomes shorter.
    ASSERT_GT(reply.size(), 4096u * 10) << "many receive blocks";
    SourceTableReader r;
    for (const std::string& block : rtktest::pieces(reply, 1000)) {
        r.feed(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    }
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.records(), expected);
    EXPECT_EQ(r.problem(), Problem::None);
}

}  // namespace
