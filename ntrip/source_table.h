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
// stood in the line; and one SourceStream holding every field of the line.
//
// Casters that end their lines with LF alone are read too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Longest user name and password the request carries.
inline constexpr std::size_t kMaxCasterCredential = 255;

// True when user and password can go into a Basic authorisation: each at most
// kMaxCasterCredential bytes without control characters, and no ':' in the
// user name (it separates the two).
bool validCasterCredentials(std::string_view user, std::string_view password);

// The request for a caster that protects its table: kSourceTableRequest with
// an "Authorization: Basic" line (base64 of "user:password") before its
// Connection line. An empty user gives kSourceTableRequest itself. The
// credentials must be valid (validCasterCredentials).
std::string sourceTableRequest(std::string_view user, std::string_view password);

// One "STR" line of a source table: every field as it stood in the line. The
// NTRIP source-table format names them; fields the line does not have are
// empty, and fields after the 18th (some casters put ';' into the last one)
// are joined back into misc with their ';'.
struct SourceStream {
    std::string line;            // the whole line
    std::string mountPoint;      // 1
    std::string identifier;      // 2: usually the place of the base
    std::string format;          // 3: "RTCM 3.2", "CMR", ...
    std::string formatDetails;   // 4: messages and their rates, e.g. "1004(1),1006(10)"
    std::string carrier;         // 5: 0 none, 1 L1, 2 L1 and L2
    std::string navSystem;       // 6: "GPS+GLO+GAL", ...
    std::string network;         // 7
    std::string country;         // 8: ISO 3166 three letters
    std::string latitude;        // 9: degrees, north positive
    std::string longitude;       // 10: degrees, east positive
    std::string nmea;            // 11: 1 when the caster needs the client's position (GGA)
    std::string solution;        // 12: 0 single base, 1 network
    std::string generator;       // 13
    std::string compression;     // 14: compression or encryption
    std::string authentication;  // 15: N none, B basic, D digest
    std::string fee;             // 16: N no, Y yes
    std::string bitrate;         // 17: bits per second
    std::string misc;            // 18 and beyond
};

// The stream of an "STR" line of at least 16 fields; nothing for any other line.
std::optional<SourceStream> sourceStream(std::string_view line);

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
// from its second line on. Lines end with CR LF or LF alone; a block may end
// anywhere, also between CR and LF. The reply is complete at the line
// "ENDSOURCETABLE", at the end of a chunked body, or when the caller reports
// the end of input (finish()). A NUL byte ends the reply's text.
//
// Not a source table (Problem::NotSourceTable): an ICY data stream, binary
// data (control bytes in the status line, or no line end in its first
// kMaxStatusLine bytes), or a reply that holds no table line at all (no STR,
// CAS or NET line and no ENDSOURCETABLE) without saying "SOURCETABLE" in its
// status line, such as a web page. Problem::HttpError: an HTTP status other
// than 2xx (401 Unauthorized, 404 Not Found, ...).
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

    // Longest status line kept (and waited for: a reply without a line end
    // in this many bytes is taken for binary data).
    static constexpr std::size_t kMaxStatusLine = 1024;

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
    // Every field of each STR line, in the order of records().
    const std::vector<SourceStream>& streams() const { return streams_; }
    // The reply's first line as the caster sent it, without its line end
    // ("SOURCETABLE 200 OK", "HTTP/1.1 401 Unauthorized", ...); empty until
    // it is complete. Outside text: may hold any byte but NUL.
    const std::string& statusLine() const { return statusLine_; }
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
    bool statusSaysSourceTable() const;

    std::size_t maxBytes_;
    std::size_t total_ = 0;
    bool done_ = false;
    Problem problem_ = Problem::None;
    std::string problemText_;
    std::vector<std::string> records_;
    std::vector<SourceStream> streams_;
    std::string statusLine_;
    bool tableLineSeen_ = false;  // an STR, CAS or NET line, or ENDSOURCETABLE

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
