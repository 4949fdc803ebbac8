/*
 * Splits the host's byte stream into Received units and supplies the command table, base64 and
 * NMEA checksum helpers. feed appends bytes to a buffer, and parse walks it from the front,
 * treating each position as the start of a "$$" frame, of the output-configuration packet, of a
 * printable text line, or as noise. An incomplete unit at the end stops the walk and stays
 * buffered for the next feed. flush reruns the walk in idle mode so that a trailing "log" line
 * goes out without its "saveconfig" partner.
 */
#include "tools/sim/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/frame.h"

namespace rtksim {

// parse matches this packet byte for byte, including its checksum and end byte, so any difference
// makes the start byte noise.
const std::array<uint8_t, 43> kOutputConfigPacket = {
    0x02, 0x00, 0x64, 0x25, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00,  // start, status, type, count, header
    0x07, 0x08, 0x06, 0x00, 0x03, 0x00, 0x48, 0x01, 0x00, 0x00,        // output record 1
    0x07, 0x08, 0x0D, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,        // output record 2
    0x07, 0x08, 0x26, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,        // output record 3
    0x45, 0x03,                                                        // checksum, end
};

namespace {

// Rows that share a code differ only in payload length: VC with 7 bytes is SetDeviceParam, and VC
// with 0 bytes is GetDeviceParam.
struct CommandRow {
    const char* code;
    int length;  // -1: see the special rules in commandName
    const char* name;
};

constexpr CommandRow kCommands[] = {
    {"VC", 7, "SetDeviceParam"},     {"VC", 0, "GetDeviceParam"},     {"IB", 60, "SetBaseStation"},
    {"IB", 0, "GetBaseStation"},     {"GC", 190, "SetDataLink"},      {"GC", 0, "GetDataLink"},
    {"VV", 9, "SetCustomMade"},      {"VV", 1, "GetCustomMade"},      {"GI", -1, "SetDiffData"},
    {"GI", 0, "GetDiffData"},        {"FC", 10, "CreateStaticFile"},  {"FC", 0, "GetStaticFile"},
    {"FJ", 2, "SetStaticFileParam"}, {"FJ", 0, "GetStaticFileParam"}, {"FS", 0, "StopFileRecord"},
    {"FD", -1, "DeleteStaticFile"},  {"FM", 3, "ListFileDir"},        {"GR", 0, "GetNetState"},
    {"FG", 0, "GetDevStorage"},      {"IH", 1, "SetHeartBeat"},
};

constexpr std::string_view kSaveConfig = "saveconfig\r\n";

bool printable(uint8_t b) {
    return b >= 0x20 && b <= 0x7E;
}

}  // namespace

// The table loop only matches exact lengths, so the two rows with length -1 are reached only
// through the rules after it; for example, VC with 5 bytes yields an empty name.
std::string commandName(char c1, char c2, std::size_t n) {
    for (const CommandRow& row : kCommands) {
        if (row.code[0] != c1 || row.code[1] != c2) continue;
        if (row.length >= 0 && static_cast<std::size_t>(row.length) == n) return row.name;
    }
    // Any non-zero GI length is SetDiffData, because GI with length 0 already matched GetDiffData
    // in the table; FD with 16 bytes, and also with 0 bytes, is DeleteStaticFile.
    if (c1 == 'G' && c2 == 'I' && n > 0) return "SetDiffData";
    if (c1 == 'F' && c2 == 'D' && n % 8 == 0) return "DeleteStaticFile";
    return {};
}

// The two rows with length -1 are searched as well, so SetDiffData and DeleteStaticFile count as
// command names.
bool isCommandName(std::string_view name) {
    return std::any_of(std::begin(kCommands), std::end(kCommands),
                       [&](const CommandRow& row) { return name == row.name; });
}

// Bytes left over from earlier calls sit in front of the new ones, so a unit split across reads is
// parsed once it is complete.
void StreamParser::feed(const uint8_t* data, std::size_t n, std::vector<Received>& out) {
    buf_.insert(buf_.end(), data, data + n);
    parse(out, false);
}

void StreamParser::flush(std::vector<Received>& out) {
    parse(out, true);
}

// Returns the count and zeroes it, so each skipped byte is reported exactly once.
std::size_t StreamParser::takeNoise() {
    const std::size_t n = noise_;
    noise_ = 0;
    return n;
}

// Drops any half-received unit as well as the uncollected noise count.
void StreamParser::reset() {
    buf_.clear();
    noise_ = 0;
}

void StreamParser::parse(std::vector<Received>& out, bool idle) {
    const std::size_t size = buf_.size();
    const uint8_t* b = buf_.data();
    std::size_t pos = 0;
    // Copies len bytes from pos into a new unit; the returned reference is used before the next
    // push_back, so it stays valid.
    auto unit = [&](Received::Kind kind, std::size_t len) -> Received& {
        Received r;
        r.kind = kind;
        r.raw.assign(b + pos, b + pos + len);
        out.push_back(std::move(r));
        return out.back();
    };

    while (pos < size) {
        const std::size_t avail = size - pos;
        const uint8_t c = b[pos];

        // Header layout as read here: "$$", two code letters, and a little-endian length at bytes
        // 4 and 5. Bytes 0x3C 0x00 give n = 60, which with code IB names SetBaseStation.
        if (c == '$' && avail >= 2 && b[pos + 1] == '$') {
            if (avail < 6) break;
            const std::size_t n = static_cast<std::size_t>(b[pos + 4]) | static_cast<std::size_t>(b[pos + 5])
                                                                             << 8;
            const std::string code{static_cast<char>(b[pos + 2]), static_cast<char>(b[pos + 3])};
            // Only the six header bytes are recorded and only "$$" is skipped, so a real frame
            // hidden in the claimed payload is still found.
            if (n > kMaxAcceptedPayload) {
                Received& r = unit(Received::BadFrame, 6);
                r.code = code;
                pos += 2;  // resynchronise after the "$$"
                continue;
            }
            const std::size_t total = n + rtk::kFrameOverhead;
            if (avail < total) break;
            // The checksum byte after the payload is compared with the XOR over the code, the
            // length and the payload bytes.
            const bool trailer = b[pos + 7 + n] == '\r' && b[pos + 8 + n] == '\n';
            const bool sum = rtk::xorChecksum(b + pos + 2, b + pos + 6 + n) == b[pos + 6 + n];
            Received& r = unit(trailer && sum ? Received::Frame : Received::BadFrame, total);
            r.code = code;
            r.payload.assign(b + pos + 6, b + pos + 6 + n);
            if (trailer && sum) r.name = commandName(code[0], code[1], n);
            // A frame with a good trailer is skipped whole; without one the
            // length cannot be trusted, so only the "$$" is.
            pos += trailer ? total : 2;
            continue;
        }
        // A '$' followed by any other byte is handled below as the start of a text line.
        if (c == '$' && avail == 1) break;  // may still become "$$"

        // A mismatch counts only this one byte as noise; the bytes after it are examined again.
        if (c == kOutputConfigPacket[0]) {
            const std::size_t cmp = std::min(avail, kOutputConfigPacket.size());
            if (std::memcmp(b + pos, kOutputConfigPacket.data(), cmp) == 0) {
                // The available bytes are a prefix of the packet, so the walk waits for the rest.
                if (cmp < kOutputConfigPacket.size()) break;
                Received& r = unit(Received::OutputConfig, kOutputConfigPacket.size());
                r.name = "OutputConfig";
                pos += kOutputConfigPacket.size();
                continue;
            }
            ++noise_;
            ++pos;
            continue;
        }

        // Tab, CR and LF fall outside the printable range, so the scan stops at the first CR.
        if (printable(c)) {
            // A line of printable characters ended by CR LF.
            std::size_t end = pos;
            while (end < size && printable(b[end])) {
                // A frame start inside a line ends the line as noise.
                if (end > pos && b[end] == '$' && end + 1 < size && b[end + 1] == '$') break;
                ++end;
            }
            // The scan can only stop on '$' at the break for an inner "$$", so the text before it
            // is noise and the frame is parsed next.
            if (end < size && b[end] == '$') {
                noise_ += end - pos;
                pos = end;
                continue;
            }
            // An unterminated line of 512 or more bytes is given up so that it cannot hold the
            // buffer forever.
            if (end == size) {
                if (end - pos >= kMaxTextLine) {
                    noise_ += end - pos;
                    pos = end;
                    continue;
                }
                break;
            }
            // The non-printable byte that ended the line is examined on the next pass, where it
            // may start the output-configuration packet.
            if (b[end] != '\r') {
                noise_ += end - pos;
                pos = end;
                continue;
            }
            if (end + 1 == size) break;  // CR seen, LF not yet
            // The CR itself then counts as noise on the next pass.
            if (b[end + 1] != '\n') {
                noise_ += end - pos;
                pos = end;
                continue;
            }
            // len covers the CR LF, which stays inside the unit.
            std::size_t len = end + 2 - pos;
            const std::string_view line(reinterpret_cast<const char*>(b + pos), len);
            if (line.rfind("log ", 0) == 0) {
                // A "log" command and the "saveconfig" line that follows it
                // form one command.
                const std::size_t rest = size - (pos + len);
                const std::string_view next(reinterpret_cast<const char*>(b + pos + len),
                                            std::min(rest, kSaveConfig.size()));
                // With no bytes yet after the line, next is empty and matches as a prefix, so a
                // lone "log" line waits until flush emits it.
                if (next == kSaveConfig) {
                    len += kSaveConfig.size();
                } else if (next == kSaveConfig.substr(0, next.size()) && !idle) {
                    break;  // may still be completed
                }
            }
            // name and payload both hold the full text, including its CR LF (and the "saveconfig"
            // line when it was merged).
            Received& r = unit(Received::Text, len);
            r.name.assign(reinterpret_cast<const char*>(b + pos), len);
            r.payload = r.raw;
            pos += len;
            continue;
        }

        ++noise_;
        ++pos;
    }
    // Only consumed bytes are removed; an incomplete unit stays at the front for the next feed.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' and for any byte outside the alphabet.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

// The reserved size is exactly the output length: 1 to 3 input bytes give 4 characters.
std::string base64Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8 |
                           static_cast<uint8_t>(in[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte, 0x4D, gives sextets 19 and 16, so the output is "TQ==". Two leftover
    // bytes give three characters and one '='.
    const std::size_t left = in.size() - i;
    if (left > 0) {
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
        if (left == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Empty input decodes to empty output and returns true.
bool base64Decode(std::string_view in, std::string& out) {
    out.clear();
    if (in.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int s[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char ch = in[i + static_cast<std::size_t>(k)];
            // '=' is accepted only in the last group and only in its third or fourth place, so
            // "A=B=" and "AB=C" fail.
            if (ch == '=' && last && k >= 2) {
                s[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return false;  // data after '='
            s[k] = sextet(ch);
            if (s[k] < 0) return false;
        }
        const uint32_t v = static_cast<uint32_t>(s[0]) << 18 | static_cast<uint32_t>(s[1]) << 12 |
                           static_cast<uint32_t>(s[2]) << 6 | static_cast<uint32_t>(s[3]);
        out += static_cast<char>(v >> 16 & 0xFF);
        // Each '=' removes one byte from the end of the group's three.
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return true;
}

// The checksum is the XOR of the body bytes only, without '$' or '*'. A body of "A" gives
// "$A*41\r\n".
std::string nmeaSentence(std::string_view body) {
    uint8_t sum = 0;
    for (char ch : body) sum = static_cast<uint8_t>(sum ^ static_cast<uint8_t>(ch));
    char tail[8];
    // The eight-byte buffer holds '*', two hex digits, CR LF and the terminating NUL.
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    std::string s;
    s.reserve(body.size() + 6);
    s += '$';
    s += body;
    s += tail;
    return s;
}

}  // namespace rtksim
