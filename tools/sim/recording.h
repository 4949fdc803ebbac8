// Recordings of what a receiver sent (the bytes as received, as
// `rtkhost monitor --record FILE` writes them) and their NMEA sentences: cut
// out of the byte stream for `monitor --raw`, grouped into epochs for the
// simulator's replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtksim {

// Cuts NMEA sentences ("$" and a talker, up to CR LF) out of a receiver's
// byte stream, fed in blocks cut anywhere. "$$" frames are passed over by
// their length field; other bytes are skipped.
class SentenceCutter {
  public:
    // Longest sentence taken; a longer line counts as noise.
    static constexpr std::size_t kMaxSentence = 256;

    // Appends the sentences completed by these bytes, each with its CR LF.
    void feed(const uint8_t* bytes, std::size_t n, std::vector<std::string>& sentences);

  private:
    std::string buffer_;
};

// The NMEA sentences of a recording grouped into epochs: each epoch begins
// at a GGA sentence and holds the sentences up to the next one (sentences
// before the first GGA form an epoch of their own).
std::vector<std::string> replayEpochs(const std::vector<uint8_t>& recording);

// Reads a whole file. False when it cannot be read.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

}  // namespace rtksim
