// The device parameter model: every value a command needs or a reply brought
// in, and the setters through which the exports fill it. Many fields are
// written by one side and read by the other, so the model is also the memory
// of the last reply: several commands send back, unchanged, bytes that the
// receiver reported earlier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/device_modes.h"

namespace rtk {

struct ParamModel {
    // A WorkMode and a LinkMedium, as bytes: the receiver may report others.
    uint8_t workMode = 0;
    uint8_t linkMedium = 0;

    // Device parameters (device-parameter reply).
    char serialNumber[10] = {};
    uint32_t deviceDate = 0;  // bytes in memory order: century, year, month, day
    uint32_t deviceByte12 = 0;
    uint32_t deviceByte13 = 0;
    uint32_t deviceByte14 = 0;
    uint32_t deviceByte16 = 0;
    uint8_t deviceByte27 = 0;
    uint8_t deviceByte28 = 0;
    uint8_t deviceByte26 = 0;
    uint8_t deviceByte40 = 0;
    uint8_t deviceByte42 = 0;

    // Data link (caster).
    uint8_t casterAddress[4] = {};
    char casterAddressText[32] = {};
    uint16_t casterPort = 0;
    char casterUser[32] = {};
    char casterPassword[32] = {};
    char mountPoint[96] = {'R', 'T', 'C', 'M', ' ', '3', '2'};
    uint8_t dataLinkOption = 0;
    uint8_t linkByte1 = 0;
    uint32_t linkWord2 = 0;
    uint8_t linkByte12 = 0;
    uint8_t linkBlock13[46] = {};
    uint8_t linkByte119 = 0;

    // Base station.
    double baseLatitude = 0;       // radians
    double baseLongitude = 0;      // radians
    double reportedLatitude = 0;   // ddmm.mmmm
    double reportedLongitude = 0;  // dddmm.mmmm
    double baseValue3 = 0;
    double baseValue4 = 0;
    double baseValue5 = 0;
    uint8_t baseSetting1 = 0;
    uint8_t baseSetting2 = 0;
    uint8_t baseSetting3 = 0;
    uint8_t baseSetting4 = 0;
    uint8_t baseByte1 = 0;
    uint8_t baseByte46 = 0;
    uint8_t baseBlock47[8] = {};
    uint16_t baseWord55 = 0;
    uint8_t baseByte57 = 0;
    uint8_t baseByte58 = 0;
    uint8_t baseByte59 = 0;

    // Station number: 8 characters and two zero bytes.
    char stationNumber[10] = {};

    // Static recording.
    uint32_t staticParam1 = 0;
    uint32_t staticParam2 = 0;
    uint8_t staticFileName[8] = {};
    uint16_t staticFileValue = 0;
    uint32_t staticFileStatus = 0;
    char recordFileName[10] = {};
    uint32_t recordByte8 = 0;
    uint32_t recordValue = 0;
    char recordTimeText[100] = {};
    uint32_t listCount = 0;
    uint32_t listOffset = 0;
    char fileListText[10240] = {};
    uint32_t fileListLength = 0;
    uint8_t fileListCount = 0;
    uint8_t deleteList[10240] = {};
    uint32_t deleteListLength = 0;
    uint32_t deleteStatus = 0;

    // Other replies.
    uint32_t netState = 0;
    uint64_t storageValue1 = 0;
    uint64_t storageValue2 = 0;

    // Differential data.
    uint32_t diffMode = 0;
    uint8_t diffData[4096] = {};
    uint32_t diffLength = 0;
};

// ---- Field sizes and limits ---------------------------------------------------

inline constexpr std::size_t kStationNumberChars = 8;
inline constexpr std::size_t kFileNameChars = 8;
inline constexpr std::size_t kCredentialChars = 31;  // user and password
inline constexpr std::size_t kMountPointChars = 95;
inline constexpr std::size_t kMountPointWire = 30;

// ---- Setters (no locking here: the codec's users call them inside
// DeviceCodec::withModel) ----------------------------------------------------
// Texts may be null (empty). Longer texts are cut to their fields.

void setWorkMode(ParamModel& m, WorkMode workMode, LinkMedium linkMedium);
// The raw bytes, for values beyond the named modes.
void setWorkMode(ParamModel& m, uint8_t workMode, uint8_t linkMedium);
void setCasterSettings(ParamModel& m, const char* address, uint16_t port, const char* user,
                       const char* password, const char* mountPoint, uint8_t dataLinkOption);
// latitude/longitude in ddmm.mmmm; stored in radians.
void setBasePosition(ParamModel& m, double latitude, double longitude, double value3, double value4,
                     double value5, uint32_t setting1, uint32_t setting2, uint32_t setting3,
                     uint32_t setting4);
void setStationNumber(ParamModel& m, const char* text);
// An empty (or null) name becomes eight 0xFF bytes.
void setStaticFileName(ParamModel& m, const char* name, uint16_t value);
void setStaticParams(ParamModel& m, uint32_t first, uint32_t second);
void setListRequest(ParamModel& m, uint32_t count, uint32_t offset);
// Each name is padded with spaces to 8 bytes. Returns false, and leaves the
// model unchanged, when a name is longer than 8 characters or the list does
// not fit the 10240-byte field. An empty list makes "DeleteStaticFile" empty.
bool setDeleteList(ParamModel& m, const char* const* names, std::size_t count);
// Returns false, and leaves the model unchanged, when length > 4096.
bool setDiffData(ParamModel& m, uint32_t mode, const uint8_t* data, std::size_t length);

// Degrees-and-minutes (ddmm.mmmm) to radians, and radians to ddmm.mmmm with
// the receiver's eight-decimal pi.
double ddmmToRadians(double ddmm);
double radiansToDdmm(double radians);

}  // namespace rtk
