// Command exports: reads, configurations and static recordings. Each stores
// its arguments in the parameter model, encodes one frame and sends it on the
// caller's thread; answers come back through the service handlers.
#include <exception>

#include "api/library_state.h"
#include "api/sdk_service.h"

using rtk::LibraryState;
using rtk::LinkMedium;
using rtk::ParamModel;
using rtk::SettingMode;
using rtk::WorkMode;

namespace {

int32_t readCommand(const char* name) noexcept {
    try {
        if (LibraryState::instance().initialised()) rtk::sendCommand(name, 20);
    } catch (...) {
    }
    return 0;
}

struct CasterGroup {
    const char* address;
    uint32_t port;
    const char* user;
    const char* password;
    const char* mountPoint;
};

struct BaseGroup {
    double latitude, longitude, value3, value4, value5;
    uint32_t setting1, setting2, setting3, setting4;
};

// One configuration: settingMode, work mode and link medium, the model calls,
// "SetDeviceParam" sent, the log line.
void configure(const char* tag, rtk::SettingMode mode, rtk::WorkMode workMode, rtk::LinkMedium linkMedium,
               const CasterGroup* caster, const BaseGroup* base, const char* stationNumber) noexcept {
    try {
        LibraryState& s = LibraryState::instance();
        auto codec = s.initialised() ? s.codec() : nullptr;
        if (!codec) return;
        s.settingMode.store(rtk::toNumber(mode));
        uint8_t frame[4096] = {};
        const int32_t n = codec->withModel([&](ParamModel& m) {
            rtk::setWorkMode(m, workMode, linkMedium);
            if (caster) {
                rtk::setCasterSettings(m, caster->address, static_cast<uint16_t>(caster->port), caster->user,
                                       caster->password, caster->mountPoint, 0);
            }
            if (base) {
                rtk::setBasePosition(m, base->latitude, base->longitude, base->value3, base->value4,
                                     base->value5, base->setting1, base->setting2, base->setting3,
                                     base->setting4);
            }
            if (stationNumber) rtk::setStationNumber(m, stationNumber);
            return rtk::encodeCommand(m, "SetDeviceParam", frame, sizeof frame);
        });
        if (n > 0) rtk::sendRaw(frame, static_cast<std::size_t>(n));
        s.log(tag, "SetDeviceParam send");
    } catch (...) {
    }
}

}  // namespace

extern "C" {

RTKHOST_API int32_t readMainframe(void) {
    return readCommand("GetDeviceParam");
}
RTKHOST_API int32_t readCaster(void) {
    return readCommand("GetDataLink");
}
RTKHOST_API int32_t readLoction(void) {
    return readCommand("GetBaseStation");
}
RTKHOST_API int32_t readStationNumber(void) {
    return readCommand("GetCustomMade");
}
RTKHOST_API int32_t readNetConnState(void) {
    return readCommand("GetNetState");
}
RTKHOST_API int32_t readDevStorage(void) {
    return readCommand("GetDevStorage");
}
RTKHOST_API int32_t readStaticFileState(void) {
    return readCommand("GetStaticFile");
}

RTKHOST_API int32_t readStaticFileList(uint32_t count, uint32_t offset) {
    try {
        if (LibraryState::instance().initialised()) rtk::requestFileList(count, offset);
    } catch (...) {
    }
    return 0;
}

RTKHOST_API int32_t readStaticFileListAll(void) {
    return readStaticFileList(8, 0);
}

RTKHOST_API void setBaseUHF(double latitude, double longitude, double value3, double value4, double value5,
                            uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    configure("sdk setBaseUHF", SettingMode::BaseUhf, WorkMode::Base, LinkMedium::Uhf, nullptr, &base,
              nullptr);
}

RTKHOST_API void setBaseNtrip(const char* address, uint32_t port, const char* user, const char* password,
                              const char* mountPoint, intptr_t, double latitude, double longitude,
                              double value3, double value4, double value5, uint32_t setting1,
                              uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    configure("sdk setBaseNtrip", SettingMode::BaseNtrip, WorkMode::Base, LinkMedium::Network, &caster, &base,
              nullptr);
}

RTKHOST_API void setRoverUHF(const char* stationNumber) {
    configure("sdk setRoverUHF", SettingMode::RoverUhf, WorkMode::Rover, LinkMedium::Uhf, nullptr, nullptr,
              stationNumber ? stationNumber : "");
}

RTKHOST_API void setRoverNtrip(const char* address, uint32_t port, const char* user, const char* password,
                               const char* mountPoint) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    configure("sdk setRoverNtrip", SettingMode::RoverNtrip, WorkMode::Rover, LinkMedium::Network, &caster,
              nullptr, nullptr);
}

RTKHOST_API void setStaticWorkMode(void) {
    configure("sdk setStaticWorkModel", SettingMode::StaticWorkMode, WorkMode::Static, LinkMedium::Network,
              nullptr, nullptr, nullptr);
}

RTKHOST_API void setRoverNtrips(const char* address, uint32_t port, const char* user, const char* password,
                                const char* mountPoint, intptr_t, double latitude, double longitude,
                                double value3, double value4, double value5, uint32_t setting1,
                                uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    configure("sdk setRoverNtrips", SettingMode::RoverNtrips, WorkMode::Rover, LinkMedium::Network, &caster,
              &base, nullptr);
}

RTKHOST_API void setStaticNtrip(const char* address, uint32_t port, const char* user, const char* password,
                                const char* mountPoint, intptr_t, double latitude, double longitude,
                                double value3, double value4, double value5, uint32_t setting1,
                                uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    configure("sdk setStaticNtrip", SettingMode::StaticNtrip, WorkMode::StaticNetwork, LinkMedium::Network,
              &caster, &base, nullptr);
}

RTKHOST_API void startStaticFile(const char* fileName, uint16_t value, uint32_t param1, uint32_t param2) {
    try {
        LibraryState& s = LibraryState::instance();
        auto codec = s.initialised() ? s.codec() : nullptr;
        if (!codec) return;
        uint8_t frame[4096] = {};
        const int32_t n = codec->withModel([&](ParamModel& m) {
            rtk::setStaticFileName(m, fileName, value);
            rtk::setStaticParams(m, param1, param2);
            return rtk::encodeCommand(m, "SetStaticFileParam", frame, sizeof frame);
        });
        if (n > 0) rtk::sendRaw(frame, static_cast<std::size_t>(n));
        s.log("sdk setStaticFileParam", "SetStaticFileParam send");
    } catch (...) {
    }
}

RTKHOST_API void stopStaticFile(void) {
    try {
        LibraryState& s = LibraryState::instance();
        if (!s.initialised()) return;
        rtk::sendCommand("StopFileRecord");
        s.log("sdk stopStaticFile", "StopFileRecord send");
    } catch (...) {
    }
}

RTKHOST_API int32_t deleteStaticFileList(const char* const* names, int32_t count) {
    try {
        LibraryState& s = LibraryState::instance();
        auto codec = s.initialised() ? s.codec() : nullptr;
        if (!codec) return 0;
        if (count < 0 || (count > 0 && !names)) count = 0;
        uint8_t frame[4096] = {};
        const int32_t n = codec->withModel([&](ParamModel& m) {
            // The list is checked against the frame before the model changes.
            ParamModel trial = m;
            if (!rtk::setDeleteList(trial, names, static_cast<std::size_t>(count))) return int32_t{-1};
            const int32_t len = rtk::encodeCommand(trial, "DeleteStaticFile", frame, sizeof frame);
            if (len < 0) return int32_t{-1};
            rtk::setDeleteList(m, names, static_cast<std::size_t>(count));
            return len;
        });
        if (n < 0) {
            s.log("sdk DeleteStaticFile",
                  "DeleteStaticFile refused: a name is longer than 8 characters or the "
                  "list does not fit one command");
            rtk::notify(s.callbacks.result, "deleteStaticFile", -1);
            return -1;
        }
        rtk::sendRaw(frame, static_cast<std::size_t>(n));
        s.log("sdk DeleteStaticFile", "DeleteStaticFile send");
    } catch (...) {
    }
    return 0;
}

}  // extern "C"
