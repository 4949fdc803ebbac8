// NTRIP source table: the caster request, and the reading of the caster's
// reply into mount-point records. No sockets here: bytes in, records out.
//
// A reply looks like this (NTRIP 1; NTRIP 2 answers "HTTP/1.1 200 OK" and
// may send the body with Transfer-Encoding: chunked):
//
//   SOURCETABLE 200 OK\r\n
//   Content-Type: text/plain\r\n
//   \r\n
//   CAS;caster.example;2101;Example;Org;0;DEU;48.00;11.00;http://example\r\n
//   NET;EXAMPLE;Org;B;N;http://example;none;none;none\r\n
//   STR;MOUNT1;Ident;RTCM 3.2;1004(1),1006(10);2;GPS+GLO;NET;DEU;48.10;11.50;0;0;sNTRIP;none;B;N;5000;\r\n
//   ENDSOURCETABLE\r\n
//
// Each "STR" line of at least 16 ';'-separated fields becomes one record of
// fields 1, 3, 4, 9 and 10 ("STR" is field 0):
//   "MOUNT1;RTCM 3.2;1004(1),1006(10);48.10;11.50"
// i.e. mount point;format;format details;latitude;longitude, each field as it
// stood in the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtk {

// The request, sent as these 76 bytes (no NUL). It carries no Host header and
// no authorisation; casters answer it with their source table.
inline constexpr std::string_view kSourceTableRequest =
    "GET / HTTP/1.1\r\nUser-Agent: NTRIP ZODUDE\r\nAccept: */*\r\nConnection: close\r\n\r\n";
static_assert(kSourceTableRequest.size() == 76);

inline constexpr std::size_t kDefaultMaxSourceTableBytes = std::size_t{4} << 20;

// Splits text at every occurrence of the whole delimiter. Leading characters
// that occur in the delimiter (in any order) are skipped first; an empty text,
// or one made only of such characters, gives an empty list. Between two
// delimiters an empty element is kept, and a text ending in the delimiter
// gives a last empty element: "a\r\n\r\nb" -> {"a", "", "b"}, "a;" -> {"a", ""}.
std::vector<std::string> splitText(std::string_view text, std::string_view delimiter);

// The record of one source-table line, or an empty text when the line is not
// an "STR" line of at least 16 fields.
std::string sourceRecord(std::string_view line);

// Reads a caster's reply as it arrives, block by block.
//
// The first line is the status line and is never part of the table. The table
// begins after the first empty line; a reply without any empty line is read
// from its second line on. Lines end with CR LF; a block may end anywhere,
// also between CR and LF. The reply is complete at the line
// "ENDSOURCETABLE", at the end of a chunked body, or when the caller reports
// the end of input (finish()). A NUL byte ends the reply's text.
class SourceTableReader {
  public:
    enum class Problem {
        None,
        TooLarge,        // the size bound was reached; the rest was not read
        IdleTimeout,     // the caller stopped waiting for more
        NotSourceTable,  // the caster answered with something else (a stream)
        HttpError,       // the caster answered with an HTTP error status
        BadChunk,        // the chunked transfer framing was broken
        Truncated,       // the input ended inside a chunked body
    };
    enum class End { PeerClosed, IdleTimeout };

    explicit SourceTableReader(std::size_t maxBytes = kDefaultMaxSourceTableBytes);

    // Takes one block of the reply. Returns true when the reply is complete;
    // later input is ignored.
    bool feed(const uint8_t* bytes, std::size_t count);
    // The input ended (the caster closed) or the caller gave up waiting. A
    // last line without CR LF counts after a close, not after a time-out.
    void finish(End why);

    bool complete() const { return done_; }
    std::size_t bytesRead() const { return total_; }
    const std::vector<std::string>& records() const { return records_; }
    Problem problem() const { return problem_; }
    // A readable account of the problem (empty without one).
    const std::string& problemText() const { return problemText_; }

  private:
    enum class Phase { StatusLine, Head, Body };
    enum class Chunk { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Finished };

    void takeHead();
    bool judgeStatus(std::string_view line);
    void endOfHead();
    void takeBody(const uint8_t* bytes, std::size_t count);
    void dechunk(const uint8_t* bytes, std::size_t count);
    void takeText(const char* text, std::size_t count);
    void tableLine(std::string_view line);
    void fail(Problem p, std::string text);
    void markComplete();

    std::size_t maxBytes_;
    std::size_t total_ = 0;
    bool done_ = false;
    Problem problem_ = Problem::None;
    std::string problemText_;
    std::vector<std::string> records_;

    Phase phase_ = Phase::StatusLine;
    std::string head_;  // head bytes not yet cut into lines
    std::size_t headScanned_ = 0;
    std::vector<std::string> headLines_;  // lines after the status line
    bool chunked_ = false;

    Chunk chunk_ = Chunk::Size;
    uint64_t chunkLeft_ = 0;
    int chunkDigits_ = 0;
    bool trailerLineEmpty_ = true;

    std::string pending_;  // body text not yet cut into lines
    std::size_t pendingScanned_ = 0;
};

}  // namespace rtk
