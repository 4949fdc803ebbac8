/*
 * Turns an NTRIP caster's reply, fed in blocks, into mount-point records, and builds the request
 * that asks for it. feed() sends bytes first through takeHead(), which cuts the status line and
 * header lines and has judgeStatus() vet the status line. Once an empty line ends the head,
 * endOfHead() picks plain or chunked framing and takeBody() passes text on through dechunk() to
 * takeText(), which cuts lines for tableLine(). finish() handles a close or a time-out. fail() and
 * markComplete() both set done_, after which every entry point ignores input; only the first
 * problem is kept.
 */
#include "ntrip/source_table.h"

#include <algorithm>
#include <cstring>

namespace rtk {
namespace {

constexpr std::string_view kEndOfTable = "ENDSOURCETABLE";
constexpr std::size_t kMinStrFields = 16;
// Longest part of a caster's line quoted in a problem text.
constexpr std::size_t kShownChars = 64;
// Fifteen hex digits are at most 2^60 - 1, so chunkLeft_ * 16 + v can never overflow its 64 bits.
constexpr int kMaxChunkSizeDigits = 15;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Only ASCII A-Z is changed, so the result does not depend on the C locale, as std::tolower's
// would.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A line of the peer's, fit for a log message: cut, control bytes replaced.
std::string shown(std::string_view line) {
    std::string out(line.substr(0, kShownChars));
    for (char& c : out) {
        // Bytes 0x80 and above become '?' too, so a log line holds only printable ASCII.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    return out;
}

int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Cuts the next line (ended by LF, with or without CR before it) out of
// buffer from `start`. `scanned` remembers how far the buffer was already
// searched in vain, so no byte is searched twice.
bool nextLine(const std::string& buffer, std::size_t& start, std::size_t& scanned, std::string_view& line) {
    // Example: buffer "SOURCE" with no LF sets scanned to 6; after "TABLE 200 OK\r\n" is appended
    // the search starts at 6, and the line is cut from `start` without its CR.
    const std::size_t from = std::max(start, scanned);
    const std::size_t eol = buffer.find('\n', from);
    if (eol == std::string::npos) {
        scanned = buffer.size();
        return false;
    }
    line = std::string_view(buffer).substr(start, eol - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = eol + 1;
    return true;
}

// Binary data rather than a line of text: control bytes other than tab.
bool looksBinary(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 on do not count as binary, so UTF-8 text in a status line passes.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

bool isTableLine(std::string_view line) {
    return startsWith(line, "STR;") || startsWith(line, "CAS;") || startsWith(line, "NET;") ||
           line == kEndOfTable;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
    std::string out;
    // Four characters for every started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // A short last group is padded with zero bytes so the same shifts work for it.
            v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // n input bytes fill n + 1 characters; the rest of the four are '=', so one trailing
            // byte gives two characters and "==".
            out += k <= n ? kBase64Alphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> splitText(std::string_view text, std::string_view delimiter) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    // Leading characters found anywhere in the delimiter are skipped, so ";;a" split at ";" gives
    // just {"a"}.
    std::size_t pos = text.find_first_not_of(delimiter);
    if (pos == std::string_view::npos) return out;
    if (delimiter.empty()) {
        out.emplace_back(text.substr(pos));
        return out;
    }
    for (;;) {
        const std::size_t hit = text.find(delimiter, pos);
        if (hit == std::string_view::npos) {
            out.emplace_back(text.substr(pos));
            return out;
        }
        out.emplace_back(text.substr(pos, hit - pos));
        pos = hit + delimiter.size();
        // A text that ends in the delimiter gets an empty last element here, since the loop would
        // otherwise stop without one.
        if (pos == text.size()) {
            out.emplace_back();
            return out;
        }
    }
}

bool validCasterCredentials(std::string_view user, std::string_view password) {
    auto clean = [](std::string_view t) {
        // Control bytes would break the header line; ':' is refused only in the user name, because
        // the password follows the first ':'.
        if (t.size() > kMaxCasterCredential) return false;
        for (const char ch : t) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == 0x7F) return false;
        }
        return true;
    };
    return clean(user) && clean(password) && user.find(':') == std::string_view::npos;
}

std::string sourceTableRequest(std::string_view user, std::string_view password) {
    if (user.empty()) return std::string(kSourceTableRequest);
    constexpr std::string_view kBeforeConnection =
        "GET / HTTP/1.1\r\nUser-Agent: NTRIP ZODUDE\r\nAccept: */*\r\n";
    // The compile-time check keeps the split point true if the request text changes: the
    // Authorization line goes right before what remains, the Connection line and the empty line.
    static_assert(kSourceTableRequest.substr(0, kBeforeConnection.size()) == kBeforeConnection);
    std::string credentials(user);
    credentials += ':';
    credentials += password;
    std::string request(kBeforeConnection);
    request += "Authorization: Basic " + base64(credentials) + "\r\n";
    request += kSourceTableRequest.substr(kBeforeConnection.size());
    return request;
}

std::optional<SourceStream> sourceStream(std::string_view line) {
    std::vector<std::string> f = splitText(line, ";");
    // At least 16 fields makes index 10 and the other named fields up to 15 present; shorter STR
    // lines are dropped.
    if (f.size() < kMinStrFields || f[0] != "STR") return std::nullopt;
    SourceStream s;
    s.line = std::string(line);
    std::string* const fields[] = {
        &s.mountPoint, &s.identifier,  &s.format,         &s.formatDetails, &s.carrier, &s.navSystem,
        &s.network,    &s.country,     &s.latitude,       &s.longitude,     &s.nmea,    &s.solution,
        &s.generator,  &s.compression, &s.authentication, &s.fee,           &s.bitrate, &s.misc};
    constexpr std::size_t kNamed = sizeof fields / sizeof fields[0];
    // Field i lands in the (i - 1)th member, so mountPoint takes field 1 and misc takes field 18.
    for (std::size_t i = 1; i < f.size() && i <= kNamed; ++i) *fields[i - 1] = std::move(f[i]);
    // Fields past the 18th are joined back with ';': a line of 20 fields gives misc = f[18] + ";"
    // + f[19].
    for (std::size_t i = kNamed + 1; i < f.size(); ++i) s.misc += ';' + f[i];
    return s;
}

std::string sourceRecord(std::string_view line) {
    const std::vector<std::string> f = splitText(line, ";");
    if (f.size() < kMinStrFields || f[0] != "STR") return {};
    // Gives the same five fields tableLine() stores in records_.
    return f[1] + ';' + f[3] + ';' + f[4] + ';' + f[9] + ';' + f[10];
}

SourceTableReader::SourceTableReader(std::size_t maxBytes) : maxBytes_(maxBytes) {}

bool SourceTableReader::feed(const uint8_t* bytes, std::size_t count) {
    if (done_ || !bytes || count == 0) return done_;
    // The block is cut at the size bound: with maxBytes 10, total 8 and a block of 5, take is 2
    // and overBound is true.
    std::size_t take = std::min(count, maxBytes_ - total_);
    bool overBound = take < count;
    // The reply is text: it ends at a NUL byte.
    bool textEnds = false;
    if (const void* nul = std::memchr(bytes, 0, take)) {
        take = static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - bytes);
        textEnds = true;
        // Text that ended at a NUL stopped short of the bound, so it is not reported as too large.
        overBound = false;
    }
    total_ += take;
    if (phase_ == Phase::Body) {
        takeBody(bytes, take);
    } else {
        head_.append(reinterpret_cast<const char*>(bytes), take);
        takeHead();
        // Still waiting for the status line when the NUL came: no line end came before the binary
        // byte.
        if (!done_ && textEnds && phase_ == Phase::StatusLine) {
            // A NUL before the first line has ended: binary data, not a status line.
            statusLine_ = head_.substr(0, kMaxStatusLine);
            fail(Problem::NotSourceTable, "not a source table: the caster answered with binary data");
        }
    }
    // A NUL is treated like a close by the caster: whatever was read is finished as it stands.
    if (!done_ && textEnds) finish(End::PeerClosed);
    if (!done_ && overBound) {
        fail(Problem::TooLarge,
             "source table too large: reading stopped after " + std::to_string(total_) + " bytes");
    }
    return done_;
}

void SourceTableReader::takeHead() {
    std::size_t start = 0;
    std::string_view line;
    while (!done_ && nextLine(head_, start, headScanned_, line)) {
        if (phase_ == Phase::StatusLine) {
            phase_ = Phase::Head;
            statusLine_ = std::string(line.substr(0, kMaxStatusLine));
            // A rejected status line has already called fail(); leaving at once keeps the rest of
            // head_ unread.
            if (!judgeStatus(line)) return;
        } else if (line.empty()) {
            // Bytes after the empty line belong to the body and are handed on once the framing is
            // known.
            std::string rest = head_.substr(start);
            head_.clear();
            headScanned_ = 0;
            endOfHead();
            takeBody(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
            return;
        } else if (line == kEndOfTable) {
            // A reply without an empty line: the table began on its second line.
            for (const std::string& l : headLines_) tableLine(l);
            tableLine(line);
            return;
        } else {
            headLines_.emplace_back(line);
        }
    }
    // Lines already cut are dropped, and headScanned_ is moved back by the same amount so it still
    // points past the searched bytes.
    head_.erase(0, start);
    headScanned_ = headScanned_ > start ? headScanned_ - start : 0;
    // A first line longer than kMaxStatusLine without any LF is taken for binary data instead of
    // waiting for more.
    if (!done_ && phase_ == Phase::StatusLine && head_.size() > kMaxStatusLine) {
        statusLine_ = head_.substr(0, kMaxStatusLine);
        fail(Problem::NotSourceTable,
             "not a source table: the caster answered with binary data (no line end in " +
                 std::to_string(kMaxStatusLine) + " bytes)");
    }
}

bool SourceTableReader::judgeStatus(std::string_view line) {
    if (looksBinary(line)) {
        fail(Problem::NotSourceTable, "not a source table: the caster answered with binary data");
        return false;
    }
    if (startsWith(line, "ICY")) {
        fail(Problem::NotSourceTable,
             "not a source table: the caster answered with a data stream (" + shown(line) + ")");
        return false;
    }
    if (startsWith(line, "HTTP/")) {
        const std::size_t space = line.find(' ');
        // The three characters after the first space are the code: "HTTP/1.1 401 Unauthorized"
        // gives "401" and fails; "HTTP/1.1" alone gives an empty code and fails too.
        const std::string_view code =
            space == std::string_view::npos ? std::string_view{} : line.substr(space + 1, 3);
        if (code.size() != 3 || code[0] != '2') {
            fail(Problem::HttpError, "not a source table: the caster answered \"" + shown(line) + "\"");
            return false;
        }
    }
    // "SOURCETABLE 200 OK", an HTTP success, or a caster's own first line.
    return true;
}

void SourceTableReader::endOfHead() {
    for (const std::string& header : headLines_) {
        const std::size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        // The header name is matched without case and without surrounding blanks; the value counts
        // as chunked when "chunked" occurs anywhere in it.
        if (lowered(trimmed(std::string_view(header).substr(0, colon))) != "transfer-encoding") continue;
        if (lowered(std::string_view(header).substr(colon + 1)).find("chunked") != std::string::npos) {
            chunked_ = true;
        }
    }
    headLines_.clear();
    phase_ = Phase::Body;
}

void SourceTableReader::takeBody(const uint8_t* bytes, std::size_t count) {
    if (chunked_) {
        dechunk(bytes, count);
    } else {
        takeText(reinterpret_cast<const char*>(bytes), count);
    }
}

// Chunked transfer coding: size in hex [;extension] CR LF, data, CR LF, ...,
// a size of 0, trailer lines, an empty line. Chunk boundaries fall anywhere.
void SourceTableReader::dechunk(const uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count && !done_) {
        const uint8_t c = bytes[i];
        switch (chunk_) {
            case Chunk::Size: {
                const int v = hexValue(c);
                if (v >= 0) {
                    if (++chunkDigits_ > kMaxChunkSizeDigits) {
                        fail(Problem::BadChunk, "source table unreadable: chunk size out of range");
                        return;
                    }
                    // Size digits build up in hex: "1A\r\n" gives 26 data bytes.
                    chunkLeft_ = chunkLeft_ * 16 + static_cast<uint64_t>(v);
                } else if (chunkDigits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                    chunk_ = Chunk::Extension;
                } else if (chunkDigits_ > 0 && c == '\r') {
                    chunk_ = Chunk::SizeLf;
                } else {
                    fail(Problem::BadChunk, "source table unreadable: broken chunked transfer framing");
                    return;
                }
                ++i;
                break;
            }
            case Chunk::Extension:
                if (c == '\r') chunk_ = Chunk::SizeLf;
                ++i;
                break;
            case Chunk::SizeLf:
                if (c != '\n') {
                    fail(Problem::BadChunk, "source table unreadable: broken chunked transfer framing");
                    return;
                }
                // A size of 0 is the last chunk; trailer lines follow it.
                chunk_ = chunkLeft_ == 0 ? Chunk::Trailer : Chunk::Data;
                // Each trailer line starts out taken as empty until a byte other than CR comes.
                trailerLineEmpty_ = true;
                ++i;
                break;
            case Chunk::Data: {
                // A chunk can run past this block; chunkLeft_ keeps the rest for the next feed().
                const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(chunkLeft_, count - i));
                takeText(reinterpret_cast<const char*>(bytes + i), n);
                chunkLeft_ -= n;
                i += n;
                if (chunkLeft_ == 0) chunk_ = Chunk::DataCr;
                break;
            }
            case Chunk::DataCr:
            case Chunk::DataLf:
                if (c != (chunk_ == Chunk::DataCr ? '\r' : '\n')) {
                    fail(Problem::BadChunk, "source table unreadable: broken chunked transfer framing");
                    return;
                }
                if (chunk_ == Chunk::DataLf) {
                    // The size is reset only after the CR LF that ends the data, ready for the
                    // next size line.
                    chunkDigits_ = 0;
                    chunkLeft_ = 0;
                }
                chunk_ = chunk_ == Chunk::DataCr ? Chunk::DataLf : Chunk::Size;
                ++i;
                break;
            case Chunk::Trailer:
                if (c == '\r') {
                    chunk_ = Chunk::TrailerLf;
                } else {
                    trailerLineEmpty_ = false;
                }
                ++i;
                break;
            case Chunk::TrailerLf:
                if (c != '\n') {
                    fail(Problem::BadChunk, "source table unreadable: broken chunked transfer framing");
                    return;
                }
                ++i;
                // An empty trailer line ends the body; a line with text is skipped and the next
                // one is watched.
                if (trailerLineEmpty_) {
                    // The body is over: its last line needs no CR LF.
                    chunk_ = Chunk::Finished;
                    // The body's last line may lack its line end, so what is left in pending_ is
                    // read as a line.
                    if (!pending_.empty()) tableLine(pending_);
                    markComplete();
                    return;
                }
                trailerLineEmpty_ = true;
                chunk_ = Chunk::Trailer;
                break;
            case Chunk::Finished:
                return;
        }
    }
}

void SourceTableReader::takeText(const char* text, std::size_t count) {
    pending_.append(text, count);
    std::size_t start = 0;
    std::string_view line;
    while (!done_ && nextLine(pending_, start, pendingScanned_, line)) tableLine(line);
    // After completion the remaining text is left unread, so pending_ is not trimmed.
    if (done_) return;
    pending_.erase(0, start);
    pendingScanned_ = pendingScanned_ > start ? pendingScanned_ - start : 0;
}

void SourceTableReader::tableLine(std::string_view line) {
    if (done_) return;
    // CAS and NET lines yield no record but still show that the reply is a table.
    if (isTableLine(line)) tableLineSeen_ = true;
    if (line == kEndOfTable) {
        markComplete();
        return;
    }
    std::optional<SourceStream> stream = sourceStream(line);
    if (!stream) return;
    records_.push_back(stream->mountPoint + ';' + stream->format + ';' + stream->formatDetails + ';' +
                       stream->latitude + ';' + stream->longitude);
    streams_.push_back(std::move(*stream));
}

void SourceTableReader::finish(End why) {
    if (done_) return;
    const bool closed = why == End::PeerClosed;
    // A close that leaves one line without a line end: that line is judged as the status line.
    if (phase_ == Phase::StatusLine && closed && !head_.empty()) {
        // A reply of one line without a line end: it is the status line.
        phase_ = Phase::Head;
        statusLine_ = head_.substr(0, kMaxStatusLine);
        const std::string line = std::move(head_);
        head_.clear();
        if (!judgeStatus(line)) return;
    } else if (phase_ != Phase::Body) {
        // No empty line came: the table began on the second line.
        for (const std::string& l : headLines_) tableLine(l);
        // After a close, text left in head_ without a line end is the reply's last table line.
        if (closed && phase_ == Phase::Head && !head_.empty()) tableLine(head_);
    } else if (chunked_) {
        if (closed) {
            // A close inside a chunked body is truncation, because a full body ends only at the
            // empty trailer line.
            fail(Problem::Truncated, "source table incomplete: the caster closed inside the chunked body");
            return;
        }
    } else if (closed && !pending_.empty()) {
        tableLine(pending_);  // the reply's last line, ended by the close
    }
    if (done_) return;
    // Without a close (a time-out), the text so far is kept but flagged IdleTimeout.
    if (closed) {
        markComplete();
    } else {
        fail(Problem::IdleTimeout, "source table incomplete: the caster stopped sending");
    }
}

void SourceTableReader::fail(Problem p, std::string text) {
    // Only the first problem is kept: a later one may follow from the first and would hide it.
    if (problem_ == Problem::None) {
        problem_ = p;
        problemText_ = std::move(text);
    }
    done_ = true;
}

void SourceTableReader::markComplete() {
    if (done_) return;
    // A reply with no table line counts as a table only when its status line begins with
    // "SOURCETABLE"; a web page behind "HTTP/1.1 200 OK" fails here.
    if (!tableLineSeen_ && !statusSaysSourceTable()) {
        fail(Problem::NotSourceTable,
             "not a source table: the caster's answer holds no table (\"" + shown(statusLine_) + "\")");
        return;
    }
    done_ = true;
}

bool SourceTableReader::statusSaysSourceTable() const {
    return startsWith(statusLine_, "SOURCETABLE");
}

}  // namespace rtk
