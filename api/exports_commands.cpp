// Command exports: reads, configurations and static recordings. Each stores
// its arguments in the parameter model, encodes one frame and sends it on the
// caller's thread; answers come back through the service handlers.
#include <cstring>
#include <optional>
#include <string>

#include "api/library_state.h"

using rtk::guardedExport;
using rtk::LibraryState;
using rtk::LinkMedium;
using rtk::ParamModel;
using rtk::SettingMode;
using rtk::WorkMode;

namespace {

// The receiver takes the base64 text of "user:password" in two fields of the
// data-link command, 58 characters in all (28 + 30, see the encoder).
constexpr std::size_t kCredentialsWireChars = 58;

std::size_t textLength(const char* text) {
    return text ? std::strlen(text) : 0;
}

// 0 when the request was sent or no link is configured, -1 when it could not
// be sent (see rtkhost.h).
int32_t sendResult(int32_t sent) {
    return sent < 0 ? -1 : 0;
}

int32_t readCommand(const char* name) {
    return guardedExport(int32_t{0}, [&] {
        auto session = LibraryState::instance().session();
        return session ? sendResult(session->sendCommand(name, 20)) : int32_t{0};
    });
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

// Why caster settings cannot reach the receiver whole, or nothing. The
// password itself never appears.
std::optional<std::string> casterRefusal(const CasterGroup& c) {
    const std::size_t address = textLength(c.address);
    const std::size_t user = textLength(c.user);
    const std::size_t password = textLength(c.password);
    if (address > rtk::kHostChars) {
        return "the caster address is " + std::to_string(address) + " characters long, more than " +
               std::to_string(rtk::kHostChars);
    }
    if (user > rtk::kCredentialChars) {
        return "the user name is " + std::to_string(user) + " characters long, more than " +
               std::to_string(rtk::kCredentialChars);
    }
    if (password > rtk::kCredentialChars) {
        return "the password is " + std::to_string(password) + " characters long, more than " +
               std::to_string(rtk::kCredentialChars);
    }
    const std::size_t encoded = (user + 1 + password + 2) / 3 * 4;
    if (encoded > kCredentialsWireChars) {
        return "user and password take " + std::to_string(encoded) +
               " characters in base64, more than the receiver takes (" +
               std::to_string(kCredentialsWireChars) + "); use shorter ones";
    }
    return std::nullopt;
}

// One configuration: checked, then settingMode, the values (kept for the
// rest of the sequence), "SetDeviceParam" sent, the log line.
void configure(const char* tag, const char* outcome, SettingMode mode, WorkMode workMode,
               LinkMedium linkMedium, const CasterGroup* caster, const BaseGroup* base,
               const char* stationNumber) {
    guardedExport([&] {
        LibraryState& s = LibraryState::instance();
        auto session = s.session();
        if (!session) return;
        if (caster) {
            if (const auto why = casterRefusal(*caster)) {
                s.log(tag, "SetDeviceParam not sent: " + *why);
                rtk::notify(s.callbacks.result, outcome, -1);
                return;
            }
        }
        rtk::ConfigurationValues values;
        values.workMode = rtk::toByte(workMode);
        values.linkMedium = rtk::toByte(linkMedium);
        if (caster) {
            values.caster =
                rtk::CasterValues{caster->address ? caster->address : "", static_cast<uint16_t>(caster->port),
                                  caster->user ? caster->user : "", caster->password ? caster->password : "",
                                  caster->mountPoint ? caster->mountPoint : ""};
        }
        if (base) {
            values.base =
                rtk::BaseValues{base->latitude, base->longitude, base->value3,   base->value4,  base->value5,
                                base->setting1, base->setting2,  base->setting3, base->setting4};
        }
        if (stationNumber) values.stationNumber = stationNumber;
        uint8_t frame[4096] = {};
        const int32_t n =
            session->beginConfiguration(rtk::toNumber(mode), std::move(values), frame, sizeof frame);
        if (n > 0) session->sendRaw(frame, static_cast<std::size_t>(n));
        s.log(tag, "SetDeviceParam send");
    });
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
    return guardedExport(int32_t{0}, [&] {
        auto session = LibraryState::instance().session();
        return session ? sendResult(session->requestFileList(count, offset)) : int32_t{0};
    });
}

RTKHOST_API int32_t readStaticFileListAll(void) {
    return guardedExport(int32_t{0}, [&] {
        auto session = LibraryState::instance().session();
        if (!session) return int32_t{0};
        // A listing cut short (a dropped link, a lost page) leaves nothing
        // behind for this one.
        session->restartListing();
        return sendResult(session->requestFileList(rtk::kListPage, 0));
    });
}

RTKHOST_API void setBaseUHF(double latitude, double longitude, double value3, double value4, double value5,
                            uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    configure("sdk setBaseUHF", "baseUHF", SettingMode::BaseUhf, WorkMode::Base, LinkMedium::Uhf, nullptr,
              &base, nullptr);
}

RTKHOST_API void setBaseNtrip(const char* address, uint32_t port, const char* user, const char* password,
                              const char* mountPoint, intptr_t, double latitude, double longitude,
                              double value3, double value4, double value5, uint32_t setting1,
                              uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    configure("sdk setBaseNtrip", "baseNtrip", SettingMode::BaseNtrip, WorkMode::Base, LinkMedium::Network,
              &caster, &base, nullptr);
}

RTKHOST_API void setRoverUHF(const char* stationNumber) {
    configure("sdk setRoverUHF", "roverUHF", SettingMode::RoverUhf, WorkMode::Rover, LinkMedium::Uhf, nullptr,
              nullptr, stationNumber ? stationNumber : "");
}

RTKHOST_API void setRoverNtrip(const char* address, uint32_t port, const char* user, const char* password,
                               const char* mountPoint) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    configure("sdk setRoverNtrip", "roverNtrip", SettingMode::RoverNtrip, WorkMode::Rover,
              LinkMedium::Network, &caster, nullptr, nullptr);
}

RTKHOST_API void setStaticWorkMode(void) {
    configure("sdk setStaticWorkModel", "staticWorkMode", SettingMode::StaticWorkMode, WorkMode::Static,
              LinkMedium::Network, nullptr, nullptr, nullptr);
}

RTKHOST_API void setRoverNtrips(const char* address, uint32_t port, const char* user, const char* password,
                                const char* mountPoint, intptr_t, double latitude, double longitude,
                                double value3, double value4, double value5, uint32_t setting1,
                                uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    configure("sdk setRoverNtrips", "roverNtrips", SettingMode::RoverNtrips, WorkMode::Rover,
              LinkMedium::Network, &caster, &base, nullptr);
}

RTKHOST_API void setStaticNtrip(const char* address, uint32_t port, const char* user, const char* password,
                                const char* mountPoint, intptr_t, double latitude, double longitude,
                                double value3, double value4, double value5, uint32_t setting1,
                                uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    configure("sdk setStaticNtrip", "staticNtrip", SettingMode::StaticNtrip, WorkMode::StaticNetwork,
              LinkMedium::Network, &caster, &base, nullptr);
}

RTKHOST_API void startStaticFile(const char* fileName, uint16_t value, uint32_t param1, uint32_t param2) {
    guardedExport([&] {
        LibraryState& s = LibraryState::instance();
        auto session = s.session();
        if (!session) return;
        uint8_t frame[4096] = {};
        const int32_t n =
            session->beginRecording({fileName ? fileName : "", value, param1, param2}, frame, sizeof frame);
        if (n > 0) session->sendRaw(frame, static_cast<std::size_t>(n));
        s.log("sdk setStaticFileParam", "SetStaticFileParam send");
    });
}

RTKHOST_API void stopStaticFile(void) {
    guardedExport([&] {
        LibraryState& s = LibraryState::instance();
        auto session = s.session();
        if (!session) return;
        session->sendCommand("StopFileRecord");
        s.log("sdk stopStaticFile", "StopFileRecord send");
    });
}

RTKHOST_API int32_t deleteStaticFileList(const char* const* names, int32_t count) {
    return guardedExport(int32_t{0}, [&] {
        LibraryState& s = LibraryState::instance();
        auto session = s.session();
        if (!session) return int32_t{0};
        if (count < 0 || (count > 0 && !names)) count = 0;
        uint8_t frame[4096] = {};
        const int32_t n = session->codec().withModel([&](ParamModel& m) {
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
            return int32_t{-1};
        }
        const int32_t sent = session->sendRaw(frame, static_cast<std::size_t>(n));
        s.log("sdk DeleteStaticFile", "DeleteStaticFile send");
        return sendResult(sent);
    });
}

}  // extern "C"
