// The "$$" command encoder: one table row per command name, each with its code
// and payload builder. Frames are built straight into the caller's buffer once
// their size is known to fit, so nothing is written for a refused frame.
#include "protocol/encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "protocol/base64.h"
#include "protocol/byte_order.h"
#include "protocol/frame.h"

namespace rtk {
namespace {

// ---- Payload fields ----------------------------------------------------------------

// Copies the zero-terminated text of a fixed field, at most maxBytes of it.
template <std::size_t N>
void putText(uint8_t* p, const char (&field)[N], std::size_t maxBytes) {
    // Writes no terminator: the payload was zero-filled, so shorter text is ended by the zeros
    // after it, while text of maxBytes or more fills the field without one.
    std::memcpy(p, field, strnlen(field, std::min(N, maxBytes)));
}

// ---- Payload layouts ----------------------------------------------------------------
// Each builder writes into a zero-filled payload of the size its row reports.

constexpr std::size_t kDataLinkPayload = 190;
// Credential offsets in the SetDataLink payload. The first field runs from 59 up to the mount
// point at 89 (59 + 30). A split form puts 28 characters at 59..86 and the marker at 87 and 88.
// The continuation field runs 160..189 and ends the 190-byte payload; the static_asserts below
// hold these sums.
constexpr std::size_t kCredentialsAt = 59;
constexpr std::size_t kCredentialsShortMax = 30;
constexpr std::size_t kCredentialsHeadChars = 28;
constexpr std::size_t kCredentialsContinuationAt = 160;
constexpr std::size_t kCredentialsContinuationChars = 30;
constexpr std::size_t kMountPointAt = 89;

// Seven bytes. Bytes 2 and 6 are constants (1 and 0xFF); the rest come from the model.
void buildSetDeviceParam(const ParamModel& m, uint8_t* p) {
    p[0] = m.workMode;
    p[1] = m.linkMedium;
    p[2] = 1;
    p[3] = m.deviceByte26;
    p[4] = m.deviceByte40;
    p[5] = m.deviceByte42;
    p[6] = 0xFF;
}

// Sixty bytes: six single bytes, five doubles at 6, 14, 22, 30 and 38 (eight bytes apart), then
// 46..59.
void buildSetBaseStation(const ParamModel& m, uint8_t* p) {
    p[0] = m.workMode;
    p[1] = m.baseByte1;
    // The receiver takes the host's settings in the order 3, 1, 4, 2.
    p[2] = m.baseSetting3;
    p[3] = m.baseSetting1;
    p[4] = m.baseSetting4;
    p[5] = m.baseSetting2;
    storeDouble(p + 6, m.baseLatitude);
    storeDouble(p + 14, m.baseLongitude);
    storeDouble(p + 22, m.baseValue3);
    storeDouble(p + 30, m.baseValue4);
    storeDouble(p + 38, m.baseValue5);
    p[46] = m.baseByte46;
    std::memcpy(p + 47, m.baseBlock47, sizeof m.baseBlock47);
    storeLe16(p + 55, m.baseWord55);
    p[57] = m.baseByte57;
    p[58] = m.baseByte58;
    p[59] = m.baseByte59;
}

// The port is the only big-endian field here; linkWord2 is little-endian.
void buildSetDataLink(const ParamModel& m, uint8_t* p) {
    p[0] = m.dataLinkOption;
    p[1] = m.linkByte1;
    storeLe32(p + 2, m.linkWord2);
    std::memcpy(p + 6, m.casterAddress, sizeof m.casterAddress);
    storeBe16(p + 10, m.casterPort);  // big-endian on the wire
    p[12] = m.linkByte12;
    std::memcpy(p + 13, m.linkBlock13, sizeof m.linkBlock13);

    // Credentials: base64 of "user:password". Up to 30 characters go in the
    // first field; longer forms are split, with the marker 0x00 0xAA after
    // the first 28 characters and the rest in the continuation field.
    uint8_t credentials[sizeof m.casterUser + 1 + sizeof m.casterPassword] = {};
    // strnlen is bounded by each field's size, so an unterminated user or password stops at the
    // end of its field and the buffer (user, ':', password) cannot overflow.
    const std::size_t userLength = strnlen(m.casterUser, sizeof m.casterUser);
    const std::size_t passwordLength = strnlen(m.casterPassword, sizeof m.casterPassword);
    std::memcpy(credentials, m.casterUser, userLength);
    credentials[userLength] = ':';
    std::memcpy(credentials + userLength + 1, m.casterPassword, passwordLength);
    // Room for the base64 of the whole buffer plus a terminator: four characters per started group
    // of three bytes. For example, "ab:cd" (5 bytes) encodes to 8 characters and takes the short
    // form.
    char encoded[(sizeof credentials + 2) / 3 * 4 + 1] = {};
    const int32_t encodedLength =
        base64Encode(credentials, userLength + 1 + passwordLength, encoded, sizeof encoded);
    // A non-positive result from base64Encode gives length 0, so no credential bytes are written
    // and the field stays zero.
    const std::size_t length = encodedLength > 0 ? static_cast<std::size_t>(encodedLength) : 0;
    if (length <= kCredentialsShortMax) {
        std::memcpy(p + kCredentialsAt, encoded, length);
    } else {
        std::memcpy(p + kCredentialsAt, encoded, kCredentialsHeadChars);
        p[kCredentialsAt + kCredentialsHeadChars] = 0x00;
        p[kCredentialsAt + kCredentialsHeadChars + 1] = 0xAA;
        // For example, 24 input bytes give 32 characters: 28 go to 59, and 4 go to 160. Anything
        // past 58 characters is cut off by the 30-character cap.
        const std::size_t rest = std::min(length - kCredentialsHeadChars, kCredentialsContinuationChars);
        std::memcpy(p + kCredentialsContinuationAt, encoded + kCredentialsHeadChars, rest);
    }

    // Bytes 89..118 hold the mount point. Byte 119 follows, and 120..159 stay zero.
    putText(p + kMountPointAt, m.mountPoint, kMountPointWire);
    p[119] = m.linkByte119;
    // 120..159 stay zero.
}

// Both CustomMade commands start with byte 3; the Set form adds the station number text after it
// in a 9-byte payload.
void buildSetCustomMade(const ParamModel& m, uint8_t* p) {
    p[0] = 3;
    putText(p + 1, m.stationNumber, kStationNumberChars);
}

void buildGetCustomMade(const ParamModel&, uint8_t* p) {
    p[0] = 3;
}

// Mode 0 or 1 sends only the mode byte. Mode 2 adds the data, capped at the diffData buffer; for
// example, a diffLength larger than the buffer sends 1 + sizeof diffData bytes. Any other mode
// gives an empty payload.
std::size_t diffDataSize(const ParamModel& m) {
    switch (m.diffMode) {
        case 0:
        case 1:
            return 1;
        case 2:
            return 1 + std::min<std::size_t>(m.diffLength, sizeof m.diffData);
        default:
            return 0;
    }
}

void buildSetDiffData(const ParamModel& m, uint8_t* p) {
    const std::size_t n = diffDataSize(m);
    // An empty payload means an unknown mode, so the builder writes nothing.
    if (n == 0) return;
    p[0] = static_cast<uint8_t>(m.diffMode);
    std::memcpy(p + 1, m.diffData, n - 1);
}

// The name buffer is copied whole, zeros included, then a 16-bit little-endian value is stored at
// offset 8 of the 10-byte payload.
void buildCreateStaticFile(const ParamModel& m, uint8_t* p) {
    std::memcpy(p, m.staticFileName, sizeof m.staticFileName);
    storeLe16(p + 8, m.staticFileValue);
}

// Only the low byte of each parameter is sent; for example, 300 goes out as 44.
void buildSetStaticFileParam(const ParamModel& m, uint8_t* p) {
    p[0] = static_cast<uint8_t>(m.staticParam1 & 0xFF);
    p[1] = static_cast<uint8_t>(m.staticParam2 & 0xFF);
}

// A list whose first byte is zero counts as empty whatever deleteListLength says. Otherwise the
// length is capped at the buffer size.
std::size_t deleteListSize(const ParamModel& m) {
    if (m.deleteList[0] == 0) return 0;
    return std::min<std::size_t>(m.deleteListLength, sizeof m.deleteList);
}

void buildDeleteStaticFile(const ParamModel& m, uint8_t* p) {
    std::memcpy(p, m.deleteList, deleteListSize(m));
}

// The count's low byte, then the offset's low 16 bits in little-endian order.
void buildListFileDir(const ParamModel& m, uint8_t* p) {
    p[0] = static_cast<uint8_t>(m.listCount & 0xFF);
    storeLe16(p + 1, static_cast<uint16_t>(m.listOffset & 0xFFFF));
}

void buildSetHeartBeat(const ParamModel&, uint8_t* p) {
    p[0] = 2;
}

// ---- Command table ------------------------------------------------------------------

using SizeFn = std::size_t (*)(const ParamModel&);
using BuildFn = void (*)(const ParamModel&, uint8_t*);

// Gives fixed-size rows the same SizeFn signature as rows whose size depends on the model.
template <std::size_t N>
std::size_t fixedSize(const ParamModel&) {
    return N;
}

// Set/Get pairs share one code. A null build leaves the payload empty, which every Get row uses
// except GetCustomMade.
struct Command {
    std::string_view name;
    char code[2];
    SizeFn payloadSize;
    BuildFn build;  // null: empty payload
};

constexpr Command kCommands[] = {
    {"SetDeviceParam", {'V', 'C'}, fixedSize<7>, buildSetDeviceParam},
    {"GetDeviceParam", {'V', 'C'}, fixedSize<0>, nullptr},
    {"SetBaseStation", {'I', 'B'}, fixedSize<60>, buildSetBaseStation},
    {"GetBaseStation", {'I', 'B'}, fixedSize<0>, nullptr},
    {"SetDataLink", {'G', 'C'}, fixedSize<kDataLinkPayload>, buildSetDataLink},
    {"GetDataLink", {'G', 'C'}, fixedSize<0>, nullptr},
    {"SetCustomMade", {'V', 'V'}, fixedSize<9>, buildSetCustomMade},
    {"GetCustomMade", {'V', 'V'}, fixedSize<1>, buildGetCustomMade},
    {"SetDiffData", {'G', 'I'}, diffDataSize, buildSetDiffData},
    {"GetDiffData", {'G', 'I'}, fixedSize<0>, nullptr},
    {"CreateStaticFile", {'F', 'C'}, fixedSize<10>, buildCreateStaticFile},
    {"GetStaticFile", {'F', 'C'}, fixedSize<0>, nullptr},
    {"SetStaticFileParam", {'F', 'J'}, fixedSize<2>, buildSetStaticFileParam},
    {"GetStaticFileParam", {'F', 'J'}, fixedSize<0>, nullptr},
    {"StopFileRecord", {'F', 'S'}, fixedSize<0>, nullptr},
    {"DeleteStaticFile", {'F', 'D'}, deleteListSize, buildDeleteStaticFile},
    {"ListFileDir", {'F', 'M'}, fixedSize<3>, buildListFileDir},
    {"GetNetState", {'G', 'R'}, fixedSize<0>, nullptr},
    {"GetDevStorage", {'F', 'G'}, fixedSize<0>, nullptr},
    {"SetHeartBeat", {'I', 'H'}, fixedSize<1>, buildSetHeartBeat},
};

// Evaluated only in the static_assert below, so a bad row fails the build instead of misbehaving
// at run time.
constexpr bool tableIsConsistent() {
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
        const Command& c = kCommands[i];
        if (c.name.size() < 2) return false;
        for (char letter : c.code)
            if (letter < 'A' || letter > 'Z') return false;
        for (std::size_t j = i + 1; j < std::size(kCommands); ++j)
            if (kCommands[j].name == c.name) return false;
    }
    return true;
}
static_assert(std::size(kCommands) == kCommandCount, "the receiver knows twenty command names");
static_assert(tableIsConsistent(), "command names must be unique, codes two capital letters");
// The largest payload (a full delete list) must stay representable.
static_assert(sizeof(ParamModel::deleteList) <= kMaxPayload);
static_assert(1 + sizeof(ParamModel::diffData) <= kMaxPayload);
static_assert(kCredentialsContinuationAt + kCredentialsContinuationChars == kDataLinkPayload);
static_assert(kCredentialsAt + kCredentialsShortMax == kMountPointAt &&
              kMountPointAt + kMountPointWire == 119);

// A linear search by exact name. Names are unique (checked above), so the first match is the only
// one.
const Command* findCommand(std::string_view name) {
    for (const Command& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

// Returns the frame length or -1. An unknown name still yields a frame with an empty payload,
// using its first two characters as the code; for example, "XQ" gives code 'X' 'Q' and a frame of
// kFrameOverhead bytes.
int32_t encodeCommand(const ParamModel& m, std::string_view name, uint8_t* out, std::size_t capacity) {
    const Command* command = findCommand(name);
    char code[2] = {0, 0};  // an unknown name shorter than two characters is padded with zeros
    std::size_t n = 0;
    if (command != nullptr) {
        code[0] = command->code[0];
        code[1] = command->code[1];
        n = command->payloadSize(m);
    } else {
        for (std::size_t i = 0; i < 2 && i < name.size(); ++i) code[i] = name[i];
    }
    const std::size_t frameLength = n + kFrameOverhead;
    // Every refusal happens here, before any byte of out is written.
    if (out == nullptr || n > kMaxPayload || frameLength > capacity) return -1;

    out[0] = '$';
    out[1] = '$';
    out[2] = static_cast<uint8_t>(code[0]);
    out[3] = static_cast<uint8_t>(code[1]);
    storeLe16(out + kFrameLengthAt, static_cast<uint16_t>(n));
    uint8_t* payload = out + 6;
    // Required: builders set only some bytes, and putText relies on the zeros to end its text.
    std::memset(payload, 0, n);
    if (command != nullptr && command->build != nullptr) command->build(m, payload);
    // The XOR covers the code, the length and the payload, from out[2] up to the checksum byte
    // itself. The trailer ends at out[8 + n].
    out[6 + n] = xorChecksum(out + 2, payload + n);
    out[7 + n] = '\r';
    out[8 + n] = '\n';
    return static_cast<int32_t>(frameLength);
}

}  // namespace rtk
