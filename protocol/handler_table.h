// The handler table: the fourteen functions through which decoded replies
// and parsed sentences leave the protocol layer. An empty slot is skipped.
// Text arguments are valid only during the call.
#pragma once

#include <cstdint>
#include <functional>

namespace rtk {

// Slot numbers: 1 to 4 take sentences, 5 to 14 replies.
enum class HandlerSlot : int32_t {
    Gga = 1,
    RawGga = 2,
    Gsa = 3,
    Gst = 4,
    Results = 5,  // acknowledgements and one-byte status replies
    Mainframe = 6,
    Caster = 7,
    Location = 8,
    StationNumber = 9,
    StaticFileParam = 10,
    StaticFile = 11,
    StaticFileList = 12,
    NetConnState = 13,
    DevStorage = 14,
};

struct HandlerTable {
    // 1: GGA.
    std::function<void(const char* utcTime, double latitude, const char* northSouth, double longitude,
                       const char* eastWest, int32_t fixQuality, int32_t satellites, float hdop,
                       double altitude, double geoidSeparation, int32_t diffAge, int32_t diffStation)>
        gga;
    // 2: the raw GGA sentence including CR LF, and its length.
    std::function<void(const char* sentence, uint64_t length)> rawGga;
    // 3: GSA. mode and fix point at one character each, followed by a zero byte.
    std::function<void(const char* mode, const char* fix, const int32_t* satellites12, double pdop,
                       double hdop, double vdop)>
        gsa;
    // 4: GST.
    std::function<void(double latitudeError, double longitudeError, double altitudeError)> gst;
    // 5: results: acknowledgements and one-byte status replies (code is 0).
    std::function<void(int32_t code, const char* name, int32_t value)> results;
    // 6: device parameters.
    std::function<void(uint32_t workMode, uint32_t linkMedium, const char* serialNumber, uint8_t flag,
                       uint32_t byte13, uint32_t byte14, uint32_t byte16, const char* date, double byte27,
                       double byte28)>
        mainframe;
    // 7: data link.
    std::function<void(const char* address, uint32_t port, const char* user, const char* password,
                       const char* mountPoint, uint32_t dataLinkOption)>
        caster;
    // 8: base station (ddmm.mmmm).
    std::function<void(double latitude, double longitude, double value3, double value4, double value5,
                       uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4)>
        location;
    // 9: station number.
    std::function<void(const char* stationNumber)> stationNumber;
    // 10: static file parameters.
    std::function<void(int32_t param1, int32_t param2)> staticFileParam;
    // 11: static file record.
    std::function<void(const char* fileName, uint32_t byte8, uint32_t recordValue, const char* dateTime)>
        staticFile;
    // 12: one directory listing page: text, its length in bytes, entry count.
    std::function<void(const char* listing, uint32_t length, int32_t count)> staticFileList;
    // 13: network connection state.
    std::function<void(int32_t state)> netConnState;
    // 14: device storage.
    std::function<void(uint64_t value1, uint64_t value2)> devStorage;

    // Optional: whether the handler of a sentence slot (1 to 4) has anything
    // to do now, for instance whether the host has registered the callback it
    // forwards to. A sentence none of whose slots is set and active is not
    // parsed, nor even verified. Without it, every slot that is set is active.
    std::function<bool(HandlerSlot slot)> sentenceSlotActive;

    // True when the slot's handler is set and active.
    bool active(HandlerSlot slot) const {
        bool set = false;
        switch (slot) {
            case HandlerSlot::Gga:
                set = static_cast<bool>(gga);
                break;
            case HandlerSlot::RawGga:
                set = static_cast<bool>(rawGga);
                break;
            case HandlerSlot::Gsa:
                set = static_cast<bool>(gsa);
                break;
            case HandlerSlot::Gst:
                set = static_cast<bool>(gst);
                break;
            default:
                return true;  // reply handlers always take part
        }
        return set && (!sentenceSlotActive || sentenceSlotActive(slot));
    }
};

}  // namespace rtk
