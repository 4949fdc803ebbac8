// The service handlers: decoded replies and NMEA sentences become host
// callbacks and log lines; during the connection handshake they also send the
// next request, and the results handler drives the configuration sequence.
// All run on the I/O thread (the shared event loop), inside the codec's feed().
#pragma once

#include <cstdint>

#include "protocol/device_codec.h"

namespace rtk {

class DeviceSession;

struct SDKService {
    DeviceSession& session;

    void gga(const char* utcTime, double latitude, const char* northSouth, double longitude,
             const char* eastWest, int32_t fixQuality, int32_t satellites, float hdop, double altitude,
             double geoidSeparation, int32_t diffAge, int32_t diffStation);
    void rawGga(const char* sentence, uint64_t length);
    void gsa(const char* mode, const char* fix, const int32_t* satellites12, double pdop, double hdop,
             double vdop);
    void gst(double latitudeError, double longitudeError, double altitudeError);
    void results(int32_t code, const char* name, int32_t value);
    void mainframe(uint32_t workMode, uint32_t linkMedium, const char* serialNumber, uint8_t flag,
                   uint32_t byte13, uint32_t byte14, uint32_t byte16, const char* date, double byte27,
                   double byte28);
    void caster(const char* address, uint32_t port, const char* user, const char* password,
                const char* mountPoint, uint32_t dataLinkOption);
    void location(double latitude, double longitude, double value3, double value4, double value5,
                  uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4);
    void stationNumber(const char* stationNumber);
    void staticFileParam(int32_t param1, int32_t param2);
    void staticFile(const char* fileName, uint32_t byte8, uint32_t recordValue, const char* dateTime);
    void staticFileList(const char* listing, uint32_t length, int32_t count);
    void netConnState(int32_t state);
    void devStorage(uint64_t value1, uint64_t value2);
};

// The handler table of a session's codec. Each handler does nothing once
// the link its reply came from was closed (the rest of a block is dropped).
HandlerTable serviceHandlers(DeviceSession& session);

// The 43-byte output-configuration packet and the three NMEA output commands
// sent at the end of the handshake.
extern const uint8_t kOutputConfigPacket[43];
extern const char* const kNmeaOutputCommands[3];

}  // namespace rtk
