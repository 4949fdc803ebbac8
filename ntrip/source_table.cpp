#include "ntrip/source_table.h"

#include <algorithm>
#include <cstring>

namespace rtk {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kEndOfTable = "ENDSOURCETABLE";
constexpr std::size_t kMinStrFields = 16;
constexpr std::size_t kShownChars = 64;
constexpr int kMaxChunkSizeDigits = 15;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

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

// Cuts the next CR LF-terminated line out of buffer from `start`. `scanned`
// remembers how far the buffer was already searched in vain, so no byte is
// searched twice (a CR at the very end is searched again with what follows).
bool nextLine(const std::string& buffer, std::size_t& start, std::size_t& scanned, std::string_view& line) {
    const std::size_t from = std::max(start, scanned);
    const std::size_t eol = buffer.find(kLineEnd, from);
    if (eol == std::string::npos) {
        scanned = buffer.empty() ? 0 : buffer.size() - 1;
        return false;
    }
    line = std::string_view(buffer).substr(start, eol - start);
    start = eol + kLineEnd.size();
    return true;
}

}  // namespace

std::vector<std::string> splitText(std::string_view text, std::string_view delimiter) {
    std::vector<std::string> out;
    if (text.empty()) return out;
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
        if (pos == text.size()) {
            out.emplace_back();
            return out;
        }
    }
}

std::string sourceRecord(std::string_view line) {
    const std::vector<std::string> f = splitText(line, ";");
    if (f.size() < kMinStrFields || f[0] != "STR") return {};
    return f[1] + ';' + f[3] + ';' + f[4] + ';' + f[9] + ';' + f[10];
}

SourceTableReader::SourceTableReader(std::size_t maxBytes) : maxBytes_(maxBytes) {}

bool SourceTableReader::feed(const uint8_t* bytes, std::size_t count) {
    if (done_ || !bytes || count == 0) return done_;
    std::size_t take = std::min(count, maxBytes_ - total_);
    bool overBound = take < count;
    // The reply is text: it ends at a NUL byte.
    bool textEnds = false;
    if (const void* nul = std::memchr(bytes, 0, take)) {
        take = static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - bytes);
        textEnds = true;
        overBound = false;
    }
    total_ += take;
    if (phase_ == Phase::Body) {
        takeBody(bytes, take);
    } else {
        head_.append(reinterpret_cast<const char*>(bytes), take);
        takeHead();
    }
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
            if (!judgeStatus(line)) return;
        } else if (line.empty()) {
            std::string rest = head_.substr(start);
            head_.clear();
            headScanned_ = 0;
            endOfHead();
            takeBody(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
            return;
        } else if (line == kEndOfTable) {
            // A reply without an empty line: the table began on its second line.
            for (const std::string& l : headLines_) tableLine(l);
            markComplete();
            return;
        } else {
            headLines_.emplace_back(line);
        }
    }
    head_.erase(0, start);
    headScanned_ = headScanned_ > start ? headScanned_ - start : 0;
}

bool SourceTableReader::judgeStatus(std::string_view line) {
    if (startsWith(line, "ICY")) {
        fail(Problem::NotSourceTable,
             "not a source table: the caster answered with a data stream (" + shown(line) + ")");
        return false;
    }
    if (startsWith(line, "HTTP/")) {
        const std::size_t space = line.find(' ');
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
                chunk_ = chunkLeft_ == 0 ? Chunk::Trailer : Chunk::Data;
                trailerLineEmpty_ = true;
                ++i;
                break;
            case Chunk::Data: {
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
                if (trailerLineEmpty_) {
                    // The body is over: its last line needs no CR LF.
                    chunk_ = Chunk::Finished;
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
    if (done_) return;
    pending_.erase(0, start);
    pendingScanned_ = pendingScanned_ > start ? pendingScanned_ - start : 0;
}

void SourceTableReader::tableLine(std::string_view line) {
    if (done_) return;
    if (line == kEndOfTable) {
        markComplete();
        return;
    }
    std::string record = sourceRecord(line);
    if (!record.empty()) records_.push_back(std::move(record));
}

void SourceTableReader::finish(End why) {
    if (done_) return;
    const bool closed = why == End::PeerClosed;
    if (phase_ != Phase::Body) {
        // No empty line came: the table began on the second line.
        for (const std::string& l : headLines_) tableLine(l);
        if (closed && phase_ == Phase::Head && !head_.empty()) tableLine(head_);
    } else if (chunked_) {
        if (closed) {
            fail(Problem::Truncated, "source table incomplete: the caster closed inside the chunked body");
            return;
        }
    } else if (closed && !pending_.empty()) {
        tableLine(pending_);  // the reply's last line, ended by the close
    }
    if (done_) return;
    if (closed) {
        markComplete();
    } else {
        fail(Problem::IdleTimeout, "source table incomplete: the caster stopped sending");
    }
}

void SourceTableReader::fail(Problem p, std::string text) {
    if (problem_ == Problem::None) {
        problem_ = p;
        problemText_ = std::move(text);
    }
    done_ = true;
}

void SourceTableReader::markComplete() {
    done_ = true;
}

}  // namespace rtk
