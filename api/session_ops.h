// What the exports do, on a given session: the flat exports run them on the
// default session, the session API on the host's. Each is guarded like an
// export (no exception leaves it) and returns what the flat export of the
// same name returns (0 or -1 for those that return nothing there).
#pragma once

#include <cstdint>

#include "api/session.h"

namespace rtk::ops {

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

enum class Configuration {
    BaseUhf,
    BaseNtrip,
    RoverUhf,
    RoverNtrip,
    StaticWorkMode,
    RoverNtrips,
    StaticNtrip
};

// Lifecycle and link.
void connectDevice(Session& s);
void disconnectDevice(Session& s);
int32_t sendBuffer(Session& s, const uint8_t* bytes, uint32_t length);
// -1 (the address is kept, connectDevice refuses it) for a name too long.
int32_t setDeviceAddress(Session& s, const char* host, uint16_t port);

// Reads.
int32_t readCommand(Session& s, const char* name);
int32_t readFileList(Session& s, uint32_t count, uint32_t offset);
int32_t readFileListAll(Session& s);

// Configurations and recordings.
int32_t configure(Session& s, Configuration which, const CasterGroup* caster, const BaseGroup* base,
                  const char* stationNumber);
int32_t startStaticFile(Session& s, const char* fileName, uint16_t value, uint32_t param1, uint32_t param2);
int32_t stopStaticFile(Session& s);
int32_t deleteStaticFileList(Session& s, const char* const* names, int32_t count);

// The caster.
int32_t getSourceNode(Session& s, const char* host, int32_t port);
int32_t setSourceNodeCredentials(Session& s, const char* user, const char* password);

}  // namespace rtk::ops
