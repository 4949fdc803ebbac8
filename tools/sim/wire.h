// The simulator's view of the wire: splitting the host's byte stream into
// units, naming commands, base64 and NMEA checksums. Independent of the
// library's own codec on purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/simulator.h"

namespace rtksim {

// The 43-byte output-configuration packet the host sends before the NMEA
// output commands.
extern const std::array<uint8_t, 43> kOutputConfigPacket;

// Largest payload length the parser waits for; a header claiming more is
// taken as a bad frame at once instead of stalling the stream.
inline constexpr std::size_t kMaxAcceptedPayload = 8192;

// Longest text line waited for before its bytes count as noise.
inline constexpr std::size_t kMaxTextLine = 512;

// The command name of a frame with this code and payload length, or an empty
// text when the pair matches no command.
std::string commandName(char c1, char c2, std::size_t payloadLength);

// True for the twenty command names.
bool isCommandName(std::string_view name);

// Splits the incoming stream into frames, bad frames, the output-configuration
// packet and text commands. Fills kind, name, code, payload and raw.
class StreamParser {
  public:
    void feed(const uint8_t* data, std::size_t n, std::vector<Received>& out);
    // Called when the line has been idle: a "log" line still waiting for a
    // possible "saveconfig" line is emitted on its own.
    void flush(std::vector<Received>& out);
    // True when buffered bytes wait for more input.
    bool pending() const { return !buf_.empty(); }
    // Bytes skipped as noise since the last call.
    std::size_t takeNoise();
    void reset();

  private:
    void parse(std::vector<Received>& out, bool idle);

    std::vector<uint8_t> buf_;
    std::size_t noise_ = 0;
};

std::string base64Encode(std::string_view in);
// Standard alphabet with '=' padding. False on malformed input.
bool base64Decode(std::string_view in, std::string& out);

// "$" + body + "*HH\r\n" with the NMEA checksum of body.
std::string nmeaSentence(std::string_view body);

}  // namespace rtksim
