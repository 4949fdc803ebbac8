/*
 * Cuts NMEA sentences out of a raw receiver byte stream while stepping over length-prefixed "$$"
 * frames, groups a recording's sentences into epochs that each start at a GGA, and loads a
 * recording from disk. SentenceCutter::feed keeps any unfinished tail in its buffer between calls,
 * so replayEpochs, which feeds the whole recording in one call, loses a last sentence that never
 * got its CR LF.
 */
#include "tools/sim/recording.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rtksim {

namespace {

// Frames the receiver sends: "$$", two code letters, a 16-bit little-endian
// payload length N, the payload, a checksum byte, CR LF: N + 9 bytes.
constexpr std::size_t kFrameOverhead = 9;
// A length field above this is taken as noise, not a frame, so a stray "$$" cannot make the cutter
// wait for up to 64 KiB.
constexpr std::size_t kMaxFramePayload = 8192;

bool talkerChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isGga(std::string_view sentence) {
    return sentence.size() > 6 && sentence.substr(3, 3) == "GGA";
}

}  // namespace

void SentenceCutter::feed(const uint8_t* bytes, std::size_t n, std::vector<std::string>& sentences) {
    buffer_.append(reinterpret_cast<const char*>(bytes), n);
    // Bytes before at are consumed; the tail from at on is kept for the next feed.
    std::size_t at = 0;
    while (at < buffer_.size()) {
        const std::size_t dollar = buffer_.find('$', at);
        if (dollar == std::string::npos) {
            at = buffer_.size();
            break;
        }
        at = dollar;
        const std::size_t left = buffer_.size() - at;
        if (left < 2) break;
        if (buffer_[at + 1] == '$') {
            if (left < 6) break;
            // Length bytes 0x10 0x00 give 16, so the whole frame is 16 + 9 = 25 bytes.
            const std::size_t payload =
                static_cast<unsigned char>(buffer_[at + 4]) |
                (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[at + 5])) << 8);
            if (payload > kMaxFramePayload) {
                at += 2;  // no frame: look on behind it
                continue;
            }
            if (left < payload + kFrameOverhead) break;
            at += payload + kFrameOverhead;
            continue;
        }
        if (!talkerChar(buffer_[at + 1])) {
            ++at;
            continue;
        }
        // Sentences have no "$" inside, so a "$" before the CR LF means this one was cut short.
        const std::size_t end = buffer_.find("\r\n", at);
        const std::size_t next = buffer_.find('$', at + 1);
        if (next != std::string::npos && (end == std::string::npos || next < end)) {
            at = next;  // a sentence cut short: the next one begins here
            continue;
        }
        const std::size_t limit = at + kMaxSentence;
        if (end == std::string::npos) {
            if (buffer_.size() > limit) {
                ++at;  // too long for a sentence
                continue;
            }
            break;
        }
        // For at = 0, a CR LF at 300 gives 302 > 256, so the line is noise and only its "$" is
        // dropped.
        if (end + 2 > limit) {
            ++at;
            continue;
        }
        sentences.push_back(buffer_.substr(at, end + 2 - at));
        at = end + 2;
    }
    buffer_.erase(0, at);
}

// Sentences before the first GGA land in the first epoch because an empty list always opens one.
std::vector<std::string> replayEpochs(const std::vector<uint8_t>& recording) {
    SentenceCutter cutter;
    std::vector<std::string> sentences;
    cutter.feed(recording.data(), recording.size(), sentences);
    std::vector<std::string> epochs;
    for (const std::string& s : sentences) {
        if (epochs.empty() || isGga(s)) epochs.emplace_back();
        epochs.back() += s;
    }
    return epochs;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    // The output is cleared only after a successful open, so a failed open leaves it untouched.
    bytes.clear();
    uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    // On a read error the bytes read so far stay in the output, yet false is returned.
    const bool failed = std::ferror(f) != 0;
    if (failed) error = "read error";
    std::fclose(f);
    return !failed;
}

}  // namespace rtksim
