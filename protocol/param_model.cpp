// Setters of the parameter model and the degrees-and-minutes conversions.
#include "protocol/param_model.h"

#include <cmath>
#include <cstring>

namespace rtk {
namespace {

// Clears the whole field, then copies at most maxChars characters of text
// (null reads as empty). The field keeps at least one terminating zero as
// long as maxChars < fieldSize.
template <std::size_t FieldSize>
void copyText(char (&field)[FieldSize], const char* text, std::size_t maxChars) {
    static_assert(FieldSize > 0);
    if (maxChars > FieldSize) maxChars = FieldSize;
    std::memset(field, 0, FieldSize);
    if (text == nullptr) return;
    std::memcpy(field, text, strnlen(text, maxChars));
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads one decimal number the way "%d" would (leading white space, optional
// sign, at least one digit) and returns its low 8 bits. Arbitrarily long digit
// runs are fine: only the low bits are kept, so nothing overflows.
bool readDecimalLow8(const char*& p, uint8_t& value) {
    const char* q = p;
    while (isSpace(*q)) ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (!isDigit(*q)) return false;
    uint32_t v = 0;  // modulo 2^32, which keeps the low 8 bits exact
    while (isDigit(*q)) v = v * 10u + static_cast<uint32_t>(*q++ - '0');
    if (negative) v = 0u - v;
    value = static_cast<uint8_t>(v & 0xFF);
    p = q;
    return true;
}

}  // namespace

void setWorkMode(ParamModel& m, WorkMode workMode, LinkMedium linkMedium) {
    setWorkMode(m, toByte(workMode), toByte(linkMedium));
}

void setWorkMode(ParamModel& m, uint8_t workMode, uint8_t linkMedium) {
    m.workMode = workMode;
    m.linkMedium = linkMedium;
}

void setCasterSettings(ParamModel& m, const char* address, uint16_t port, const char* user,
                       const char* password, const char* mountPoint, uint8_t dataLinkOption) {
    // Dotted IPv4 address "a.b.c.d"; the numbers read before the first
    // mismatch are kept, the rest stay zero. Host names are not resolved.
    std::memset(m.casterAddress, 0, sizeof m.casterAddress);
    if (address != nullptr) {
        const char* p = address;
        for (std::size_t i = 0; i < sizeof m.casterAddress; ++i) {
            if (i > 0) {
                if (*p != '.') break;
                ++p;
            }
            if (!readDecimalLow8(p, m.casterAddress[i])) break;
        }
    }
    m.casterPort = port;
    copyText(m.casterUser, user, kCredentialChars);
    copyText(m.casterPassword, password, kCredentialChars);
    copyText(m.mountPoint, mountPoint, kMountPointChars);
    m.dataLinkOption = dataLinkOption;
}

void setBasePosition(ParamModel& m, double latitude, double longitude, double value3, double value4,
                     double value5, uint32_t setting1, uint32_t setting2, uint32_t setting3,
                     uint32_t setting4) {
    m.baseLatitude = ddmmToRadians(latitude);
    m.baseLongitude = ddmmToRadians(longitude);
    m.baseValue3 = value3;
    m.baseValue4 = value4;
    m.baseValue5 = value5;
    m.baseSetting1 = static_cast<uint8_t>(setting1 & 0xFF);
    m.baseSetting2 = static_cast<uint8_t>(setting2 & 0xFF);
    m.baseSetting3 = static_cast<uint8_t>(setting3 & 0xFF);
    m.baseSetting4 = static_cast<uint8_t>(setting4 & 0xFF);
}

void setStationNumber(ParamModel& m, const char* text) {
    copyText(m.stationNumber, text, kStationNumberChars);
}

void setStaticFileName(ParamModel& m, const char* name, uint16_t value) {
    static_assert(sizeof m.staticFileName == kFileNameChars);
    if (name == nullptr || name[0] == '\0') {
        std::memset(m.staticFileName, 0xFF, sizeof m.staticFileName);
    } else {
        std::memset(m.staticFileName, 0, sizeof m.staticFileName);
        std::memcpy(m.staticFileName, name, strnlen(name, kFileNameChars));
    }
    m.staticFileValue = value;
}

void setStaticParams(ParamModel& m, uint32_t first, uint32_t second) {
    m.staticParam1 = first;
    m.staticParam2 = second;
}

void setListRequest(ParamModel& m, uint32_t count, uint32_t offset) {
    m.listCount = count;
    m.listOffset = offset;
}

bool setDeleteList(ParamModel& m, const char* const* names, std::size_t count) {
    if (count == 0) {
        m.deleteList[0] = 0;
        m.deleteListLength = 0;
        return true;
    }
    if (names == nullptr || count > sizeof m.deleteList / kFileNameChars) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] != nullptr && strnlen(names[i], kFileNameChars + 1) > kFileNameChars) return false;
    }
    std::memset(m.deleteList, 0, sizeof m.deleteList);
    uint8_t* entry = m.deleteList;
    for (std::size_t i = 0; i < count; ++i, entry += kFileNameChars) {
        const std::size_t n = names[i] == nullptr ? 0 : std::strlen(names[i]);
        std::memset(entry, ' ', kFileNameChars);
        if (n > 0) std::memcpy(entry, names[i], n);
    }
    m.deleteListLength = static_cast<uint32_t>(count * kFileNameChars);
    return true;
}

bool setDiffData(ParamModel& m, uint32_t mode, const uint8_t* data, std::size_t length) {
    if (length > sizeof m.diffData || (length > 0 && data == nullptr)) return false;
    std::memset(m.diffData, 0, sizeof m.diffData);
    if (length > 0) std::memcpy(m.diffData, data, length);
    m.diffMode = mode;
    m.diffLength = static_cast<uint32_t>(length);
    return true;
}

double ddmmToRadians(double ddmm) {
    constexpr double kPi = 3.141592653589793;
    const double degrees = std::trunc(ddmm / 100.0);
    const double minutes = ddmm - degrees * 100.0;
    return (degrees + minutes / 60.0) / 180.0 * kPi;
}

double radiansToDdmm(double radians) {
    // The receiver's conversion, with its eight-decimal pi; kept as is so
    // that reported positions match what the receiver shows.
    constexpr double kReceiverPi = 3.14159265;
    const double degrees = radians / kReceiverPi * 180.0;
    const double scaled = std::trunc(degrees * 100.0);
    double whole;
    if (scaled > -2147483648.0 && scaled < 2147483648.0) {
        whole = static_cast<double>(static_cast<int32_t>(scaled) / 100);
    } else {
        whole = std::trunc(scaled / 100.0);  // out of int32 range (or NaN)
    }
    return (degrees - whole) * 60.0 + whole * 100.0;
}

}  // namespace rtk
