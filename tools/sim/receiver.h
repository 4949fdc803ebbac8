// The simulated receiver's state and its answers to commands. No sockets,
// no threads: the Simulator calls it under its lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/simulator.h"

namespace rtksim {

class Receiver {
  public:
    explicit Receiver(int fileCount);

    // Applies a named command to the state and returns the complete reply
    // frame, or nothing for a command that is not answered.
    std::optional<std::vector<uint8_t>> handle(const std::string& name, const std::vector<uint8_t>& payload,
                                               uint8_t status);

    // One burst of GGA, GSA and GST for the given UTC time; tick varies the
    // position by a few centimetres.
    std::string nmeaBurst(const std::string& talker, std::chrono::system_clock::time_point utc,
                          unsigned tick) const;

    SimState state() const;

    // Payload builders, exposed for the tests of the reply layouts.
    std::vector<uint8_t> deviceParamPayload() const;
    std::vector<uint8_t> dataLinkPayload() const;
    std::vector<uint8_t> baseStationPayload() const;
    std::vector<uint8_t> staticFilePayload() const;

  private:
    void applyDataLink(const std::vector<uint8_t>& p);
    void createStaticFile(const std::vector<uint8_t>& p);
    void stopRecording();
    uint32_t recordedBytes() const;

    SimState s_;
    std::array<uint8_t, 190> linkEcho_{};  // receiver bytes of the data link kept as sent back
    std::array<uint8_t, 60> baseEcho_{};   // the same for the base station
    std::array<uint8_t, 4> deviceVersion_{};
    std::chrono::system_clock::time_point recordStart_{};
    uint16_t recordDate_ = 0;
    uint16_t recordTime_ = 0;
    int nextFileNumber_ = 1;
};

// FAT date and time words of a UTC time.
uint16_t fatDate(std::chrono::system_clock::time_point t);
uint16_t fatTime(std::chrono::system_clock::time_point t);

}  // namespace rtksim
