// Command exports: reads, configurations and static recordings. Each stores
// its arguments in the parameter model, encodes one frame and sends it on the
// caller's thread; answers come back through the service handlers.
#include <cstring>
#include <optional>
#include <string>

#include "api/session.h"
#include "api/session_ops.h"

using rtk::guardedExport;
using rtk::LinkMedium;
using rtk::ParamModel;
using rtk::Session;
using rtk::SettingMode;
using rtk::WorkMode;

namespace {

// The receiver takes the base64 text of "user:password" in two fields of the
// data-link command, 58 characters in all (28 + 30, see the encoder).
constexpr std::size_t kCredentialsWireChars = 58;

// A null text counts as length 0, so a null caster field passes every length check below.
std::size_t textLength(const char* text) {
    return text ? std::strlen(text) : 0;
}

// 0 when the request was sent or no link is configured, -1 when it could not
// be sent (see rtkhost.h).
int32_t sendResult(int32_t sent) {
    // Folds any non-negative send result into 0 and any negative one into -1, so the host sees
    // only success or failure.
    return sent < 0 ? -1 : 0;
}

// Why caster settings cannot reach the receiver whole, or nothing. The
// password itself never appears.
std::optional<std::string> casterRefusal(const rtk::ops::CasterGroup& c) {
    // The checks run in order (address, user, password, then their encoded size), and only the
    // first that fails is reported.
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
    // The base64 length of "user:password", rounded up to whole 4-character groups. For example, a
    // 10-character user and a 30-character password make 41 characters, (41 + 2) / 3 * 4 = 56,
    // which fits; a 32-character password makes 43, giving 60, which is refused.
    const std::size_t encoded = (user + 1 + password + 2) / 3 * 4;
    if (encoded > kCredentialsWireChars) {
        return "user and password take " + std::to_string(encoded) +
               " characters in base64, more than the receiver takes (" +
               std::to_string(kCredentialsWireChars) + "); use shorter ones";
    }
    return std::nullopt;
}

}  // namespace

namespace rtk::ops {

// Returns 0 when the session has no device or an exception escapes. Otherwise the result of
// sendCommand is folded by sendResult.
int32_t readCommand(Session& s, const char* name) {
    return guardedExport(int32_t{0}, [&] {
        auto session = s.device();
        return session ? sendResult(session->sendCommand(name, 20)) : int32_t{0};
    });
}

// One configuration: checked, then settingMode, the values (kept for the
// rest of the sequence), "SetDeviceParam" sent, the log line. -1 when
// refused (the outcome reported) or not started.
int32_t configure(Session& s, const char* tag, const char* outcome, SettingMode mode, WorkMode workMode,
                  LinkMedium linkMedium, const CasterGroup* caster, const BaseGroup* base,
                  const char* stationNumber) {
    // The refusal happens before any value is built or stored, so a refused caster leaves the
    // parameter model as it was and sends no frame. The outcome event still counts it as failed
    // and reports it to the host.
    return guardedExport(int32_t{-1}, [&] {
        auto session = s.device();
        if (!session) return int32_t{-1};
        if (caster) {
            if (const auto why = casterRefusal(*caster)) {
                s.log(tag, "SetDeviceParam not sent: " + *why);
                s.events().outcome(outcome, -1);
                return int32_t{-1};
            }
        }
        // Null caster texts become empty strings, so the stored values never hold null pointers.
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
        // The frame is built into this zeroed stack buffer. Only a positive length from
        // beginConfiguration is sent; zero or a negative length sends nothing.
        uint8_t frame[4096] = {};
        const int32_t n =
            session->beginConfiguration(rtk::toNumber(mode), std::move(values), frame, sizeof frame);
        if (n > 0) session->sendFrame(frame, static_cast<std::size_t>(n));
        s.log(tag, "SetDeviceParam send");
        return int32_t{0};
    });
}

// count and offset go to requestFileList unchanged; this export does no range check of its own.
int32_t readFileList(Session& s, uint32_t count, uint32_t offset) {
    return guardedExport(int32_t{0}, [&] {
        auto session = s.device();
        return session ? sendResult(session->requestFileList(count, offset)) : int32_t{0};
    });
}

int32_t readFileListAll(Session& s) {
    return guardedExport(int32_t{0}, [&] {
        auto session = s.device();
        if (!session) return int32_t{0};
        // A listing cut short (a dropped link, a lost page) leaves nothing
        // behind for this one.
        session->restartListing();
        // The full listing always starts at offset 0 with a page of kListPage entries.
        return sendResult(session->requestFileList(rtk::kListPage, 0));
    });
}

// Maps each configuration to its log tag, outcome name, setting mode, work mode and link medium.
// It also decides which groups pass through: UHF and static-mode configurations drop any caster,
// and rover configurations without "s" drop the base. Only RoverUhf passes a station number; a
// null one becomes "" so that the field is still set.
int32_t configure(Session& s, Configuration which, const CasterGroup* caster, const BaseGroup* base,
                  const char* stationNumber) {
    switch (which) {
        case Configuration::BaseUhf:
            return configure(s, "sdk setBaseUHF", "baseUHF", SettingMode::BaseUhf, WorkMode::Base,
                             LinkMedium::Uhf, nullptr, base, nullptr);
        case Configuration::BaseNtrip:
            return configure(s, "sdk setBaseNtrip", "baseNtrip", SettingMode::BaseNtrip, WorkMode::Base,
                             LinkMedium::Network, caster, base, nullptr);
        case Configuration::RoverUhf:
            return configure(s, "sdk setRoverUHF", "roverUHF", SettingMode::RoverUhf, WorkMode::Rover,
                             LinkMedium::Uhf, nullptr, nullptr, stationNumber ? stationNumber : "");
        case Configuration::RoverNtrip:
            return configure(s, "sdk setRoverNtrip", "roverNtrip", SettingMode::RoverNtrip, WorkMode::Rover,
                             LinkMedium::Network, caster, nullptr, nullptr);
        case Configuration::StaticWorkMode:
            return configure(s, "sdk setStaticWorkModel", "staticWorkMode", SettingMode::StaticWorkMode,
                             WorkMode::Static, LinkMedium::Network, nullptr, nullptr, nullptr);
        case Configuration::RoverNtrips:
            return configure(s, "sdk setRoverNtrips", "roverNtrips", SettingMode::RoverNtrips,
                             WorkMode::Rover, LinkMedium::Network, caster, base, nullptr);
        case Configuration::StaticNtrip:
            return configure(s, "sdk setStaticNtrip", "staticNtrip", SettingMode::StaticNtrip,
                             WorkMode::StaticNetwork, LinkMedium::Network, caster, base, nullptr);
    }
    // A value outside the enumerators returns -1 without touching the session or sending anything.
    return -1;
}

// A null file name is sent as an empty one. Like configure, it sends the frame only when the
// encoded length is positive, and it returns 0 once a device exists.
int32_t startStaticFile(Session& s, const char* fileName, uint16_t value, uint32_t param1, uint32_t param2) {
    return guardedExport(int32_t{-1}, [&] {
        auto session = s.device();
        if (!session) return int32_t{-1};
        uint8_t frame[4096] = {};
        const int32_t n =
            session->beginRecording({fileName ? fileName : "", value, param1, param2}, frame, sizeof frame);
        if (n > 0) session->sendFrame(frame, static_cast<std::size_t>(n));
        s.log("sdk setStaticFileParam", "SetStaticFileParam send");
        return int32_t{0};
    });
}

// StopFileRecord goes out through sendCommand with its default arguments; the send result is not
// passed back.
int32_t stopStaticFile(Session& s) {
    return guardedExport(int32_t{-1}, [&] {
        auto session = s.device();
        if (!session) return int32_t{-1};
        session->sendCommand("StopFileRecord");
        s.log("sdk stopStaticFile", "StopFileRecord send");
        return int32_t{0};
    });
}

// Unlike configure, this returns 0 when there is no device or an exception escapes. A refused list
// returns -1.
int32_t deleteStaticFileList(Session& s, const char* const* names, int32_t count) {
    return guardedExport(int32_t{0}, [&] {
        auto session = s.device();
        if (!session) return int32_t{0};
        // A negative count, or a positive count with a null array, is treated as an empty list
        // rather than refused.
        if (count < 0 || (count > 0 && !names)) count = 0;
        uint8_t frame[4096] = {};
        // The model is changed only inside withModel, so the check, the encoding and the update
        // happen as one step on the codec's model.
        const int32_t n = session->codec().withModel([&](ParamModel& m) {
            // The list is checked against the frame before the model changes.
            ParamModel trial = m;
            if (!rtk::setDeleteList(trial, names, static_cast<std::size_t>(count))) return int32_t{-1};
            const int32_t len = rtk::encodeCommand(trial, "DeleteStaticFile", frame, sizeof frame);
            if (len < 0) return int32_t{-1};
            // The same input already passed on the copy, so this second call is expected to
            // succeed and its result is not checked.
            rtk::setDeleteList(m, names, static_cast<std::size_t>(count));
            return len;
        });
        if (n < 0) {
            s.log("sdk DeleteStaticFile",
                  "DeleteStaticFile refused: a name is longer than 8 characters or the "
                  "list does not fit one command");
            s.events().outcome("deleteStaticFile", -1);
            return int32_t{-1};
        }
        // Unlike the configuration exports, this one returns the send result, folded by
        // sendResult.
        const int32_t sent = session->sendFrame(frame, static_cast<std::size_t>(n));
        s.log("sdk DeleteStaticFile", "DeleteStaticFile send");
        return sendResult(sent);
    });
}

}  // namespace rtk::ops

using rtk::defaultSession;
using rtk::ops::BaseGroup;
using rtk::ops::CasterGroup;
using rtk::ops::Configuration;

extern "C" {

// Each read export of the flat API sends one query command on the default session. The answer
// arrives later through the matching flat callback.
RTKHOST_API int32_t readMainframe(void) {
    return rtk::ops::readCommand(defaultSession(), "GetDeviceParam");
}
RTKHOST_API int32_t readCaster(void) {
    return rtk::ops::readCommand(defaultSession(), "GetDataLink");
}
RTKHOST_API int32_t readLoction(void) {
    return rtk::ops::readCommand(defaultSession(), "GetBaseStation");
}
RTKHOST_API int32_t readStationNumber(void) {
    return rtk::ops::readCommand(defaultSession(), "GetCustomMade");
}
RTKHOST_API int32_t readNetConnState(void) {
    return rtk::ops::readCommand(defaultSession(), "GetNetState");
}
RTKHOST_API int32_t readDevStorage(void) {
    return rtk::ops::readCommand(defaultSession(), "GetDevStorage");
}
RTKHOST_API int32_t readStaticFileState(void) {
    return rtk::ops::readCommand(defaultSession(), "GetStaticFile");
}

// Unlike readStaticFileListAll, this export leaves any listing in progress as it is.
RTKHOST_API int32_t readStaticFileList(uint32_t count, uint32_t offset) {
    return rtk::ops::readFileList(defaultSession(), count, offset);
}

RTKHOST_API int32_t readStaticFileListAll(void) {
    return rtk::ops::readFileListAll(defaultSession());
}

// The flat configuration exports return nothing, so a refusal reaches the host only through the
// outcome result event and the log line.
RTKHOST_API void setBaseUHF(double latitude, double longitude, double value3, double value4, double value5,
                            uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    rtk::ops::configure(defaultSession(), Configuration::BaseUhf, nullptr, &base, nullptr);
}

// The intptr_t argument is unnamed and never used.
RTKHOST_API void setBaseNtrip(const char* address, uint32_t port, const char* user, const char* password,
                              const char* mountPoint, intptr_t, double latitude, double longitude,
                              double value3, double value4, double value5, uint32_t setting1,
                              uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    rtk::ops::configure(defaultSession(), Configuration::BaseNtrip, &caster, &base, nullptr);
}

// A null station number is sent as an empty one (see the dispatch in configure).
RTKHOST_API void setRoverUHF(const char* stationNumber) {
    rtk::ops::configure(defaultSession(), Configuration::RoverUhf, nullptr, nullptr, stationNumber);
}

RTKHOST_API void setRoverNtrip(const char* address, uint32_t port, const char* user, const char* password,
                               const char* mountPoint) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    rtk::ops::configure(defaultSession(), Configuration::RoverNtrip, &caster, nullptr, nullptr);
}

RTKHOST_API void setStaticWorkMode(void) {
    rtk::ops::configure(defaultSession(), Configuration::StaticWorkMode, nullptr, nullptr, nullptr);
}

RTKHOST_API void setRoverNtrips(const char* address, uint32_t port, const char* user, const char* password,
                                const char* mountPoint, intptr_t, double latitude, double longitude,
                                double value3, double value4, double value5, uint32_t setting1,
                                uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    rtk::ops::configure(defaultSession(), Configuration::RoverNtrips, &caster, &base, nullptr);
}

RTKHOST_API void setStaticNtrip(const char* address, uint32_t port, const char* user, const char* password,
                                const char* mountPoint, intptr_t, double latitude, double longitude,
                                double value3, double value4, double value5, uint32_t setting1,
                                uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mountPoint};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    rtk::ops::configure(defaultSession(), Configuration::StaticNtrip, &caster, &base, nullptr);
}

RTKHOST_API void startStaticFile(const char* fileName, uint16_t value, uint32_t param1, uint32_t param2) {
    rtk::ops::startStaticFile(defaultSession(), fileName, value, param1, param2);
}

RTKHOST_API void stopStaticFile(void) {
    rtk::ops::stopStaticFile(defaultSession());
}

// Returns -1 when the list is refused. Otherwise it returns 0 when the frame was sent or there is
// no device.
RTKHOST_API int32_t deleteStaticFileList(const char* const* names, int32_t count) {
    return rtk::ops::deleteStaticFileList(defaultSession(), names, count);
}

}  // extern "C"
