// The receiver's operating modes and the configurations a host asks for.
//
// WorkMode and LinkMedium are the bytes of "SetDeviceParam" (and of the
// device-parameter reply, which may hold values beyond these). SettingMode
// names the configuration export that is under way; the acknowledgement
// sequence of each configuration depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace rtk {

enum class WorkMode : uint8_t {
    Base = 0,
    Rover = 1,
    Static = 2,
    StaticNetwork = 4,  // static recording with a network link
};

enum class LinkMedium : uint8_t {
    Uhf = 0,      // UHF radio
    Network = 1,  // NTRIP over the network
};

enum class SettingMode : uint32_t {
    BaseUhf = 0,         // setBaseUHF
    BaseNtrip = 1,       // setBaseNtrip
    RoverUhf = 2,        // setRoverUHF
    RoverNtrip = 3,      // setRoverNtrip
    StaticWorkMode = 5,  // setStaticWorkMode
    RoverNtrips = 6,     // setRoverNtrips
    StaticNtrip = 7,     // setStaticNtrip
    None = 0xFFFFFFFFu,  // no configuration export called yet
};

constexpr uint8_t toByte(WorkMode m) {
    return static_cast<uint8_t>(m);
}
constexpr uint8_t toByte(LinkMedium m) {
    return static_cast<uint8_t>(m);
}
constexpr uint32_t toNumber(SettingMode m) {
    return static_cast<uint32_t>(m);
}

// What each configuration puts into "SetDeviceParam".
struct Configuration {
    SettingMode mode;
    WorkMode workMode;
    LinkMedium medium;
};

inline constexpr Configuration kConfigurations[] = {
    {SettingMode::BaseUhf, WorkMode::Base, LinkMedium::Uhf},
    {SettingMode::BaseNtrip, WorkMode::Base, LinkMedium::Network},
    {SettingMode::RoverUhf, WorkMode::Rover, LinkMedium::Uhf},
    {SettingMode::RoverNtrip, WorkMode::Rover, LinkMedium::Network},
    {SettingMode::StaticWorkMode, WorkMode::Static, LinkMedium::Network},
    {SettingMode::RoverNtrips, WorkMode::Rover, LinkMedium::Network},
    {SettingMode::StaticNtrip, WorkMode::StaticNetwork, LinkMedium::Network},
};

constexpr bool configurationsConsistent() {
    for (std::size_t i = 0; i < std::size(kConfigurations); ++i) {
        if (kConfigurations[i].mode == SettingMode::None) return false;
        for (std::size_t j = i + 1; j < std::size(kConfigurations); ++j)
            if (kConfigurations[i].mode == kConfigurations[j].mode) return false;
    }
    return true;
}
static_assert(std::size(kConfigurations) == 7 && configurationsConsistent(),
              "one row per configuration export");

constexpr const Configuration* findConfiguration(SettingMode mode) {
    for (const Configuration& c : kConfigurations)
        if (c.mode == mode) return &c;
    return nullptr;
}

}  // namespace rtk
