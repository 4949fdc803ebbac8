// Reply decoder: recognises a verified DeviceFrame by its code and size,
// copies what it carries into the parameter model and returns the reply kind
// that the dispatch turns into one handler call.
//
// The frame sits at the start of a zero-filled working copy of
// kFrameWorkingCopy bytes. A reply shorter than its layout is still decoded:
// the missing payload bytes are read from the working copy (the frame's
// checksum, CR and LF, then zeros); hosts see exactly those values.
#include "protocol/decoder.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "protocol/base64.h"
#include "protocol/byte_order.h"
#include "protocol/frame.h"

namespace rtk {
namespace {

constexpr int32_t kAnySize = -1;

// Copies `n` bytes into a text field after clearing all of it.
template <std::size_t Size>
void setText(char (&field)[Size], const uint8_t* from, std::size_t n) {
    static_assert(Size > 0);
    std::memset(field, 0, Size);
    std::memcpy(field, from, n < Size - 1 ? n : Size - 1);
}

// Copies zero-terminated text of at most Size - 1 characters into a cleared field.
template <std::size_t Size>
void setTextCut(char (&field)[Size], const char* text, std::size_t length) {
    std::memset(field, 0, Size);
    std::memcpy(field, text, length < Size - 1 ? length : Size - 1);
}

// Writes `value` as exactly `width` decimal digits.
char* putDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

constexpr std::size_t kDateTimeChars = 19;  // "YYYY-MM-DD hh:mm:ss"

// FAT date and time words as "YYYY-MM-DD hh:mm:ss" (no terminator); parts
// out of range are replaced by fixed defaults (month and day 1, time 0).
void formatFatDateTime(uint16_t date, uint16_t time, char* out) {
    const unsigned year = (date >> 9) + 1980u;  // 1980..2107
    unsigned month = (date >> 5) & 15u;
    if (month < 1 || month > 12) month = 1;
    unsigned day = date & 31u;
    if (day == 0) day = 1;
    unsigned hour = time >> 11;
    if (hour > 23) hour = 0;
    unsigned minute = (time >> 5) & 63u;
    if (minute > 59) minute = 0;
    unsigned second = (time & 31u) * 2;
    if (second > 58) second = 0;
    out = putDigits(out, year, 4);
    *out++ = '-';
    out = putDigits(out, month, 2);
    *out++ = '-';
    out = putDigits(out, day, 2);
    *out++ = ' ';
    out = putDigits(out, hour, 2);
    *out++ = ':';
    out = putDigits(out, minute, 2);
    *out++ = ':';
    putDigits(out, second, 2);
}

// ---- Long forms ---------------------------------------------------------------

void decodeDeviceParams(ParamModel& m, const uint8_t* p, std::size_t) {
    setText(m.serialNumber, p, 8);
    std::memcpy(&m.deviceDate, p + 8, 4);  // century, year, month, day in memory order
    m.deviceByte12 = p[12];
    m.deviceByte13 = p[13];
    m.deviceByte14 = p[14];
    m.deviceByte16 = p[16];
    m.workMode = p[23];
    m.linkMedium = p[24];
    m.deviceByte26 = p[26];
    m.deviceByte27 = p[27];
    m.deviceByte28 = p[28];
    m.deviceByte40 = p[40];
    m.deviceByte42 = p[42];
}

// The credentials field holds base64("user:password"): 28 characters at 59,
// or, behind the marker 0x00 0xAA at 87/88, 28 characters at 59 followed by up
// to 30 at 160.
void decodeCredentials(ParamModel& m, const uint8_t* p) {
    char encoded[100] = {};
    std::memcpy(encoded, p + 59, 30);
    std::size_t length = 28;
    if (p[87] == 0x00 && p[88] == 0xAA) {
        std::memcpy(encoded + 28, p + 160, 30);
        length = std::strlen(encoded);
    }
    uint8_t decoded[100] = {};
    // What decodes is kept when the text goes wrong part-way, as the
    // receiver's own decoder keeps what it wrote before it stopped.
    base64DecodePrefix(encoded, length, decoded, sizeof decoded - 1);

    const char* text = reinterpret_cast<const char*>(decoded);
    const std::size_t textLength = std::strlen(text);
    const char* colon = std::strrchr(text, ':');
    if (colon != nullptr) {
        setTextCut(m.casterUser, text, static_cast<std::size_t>(colon - text));
        setTextCut(m.casterPassword, colon + 1, textLength - static_cast<std::size_t>(colon - text) - 1);
    } else {
        // No separator: the text without its first character is the password.
        setTextCut(m.casterUser, text, 0);
        setTextCut(m.casterPassword, text + (textLength > 0 ? 1 : 0), textLength > 0 ? textLength - 1 : 0);
    }
}

void decodeDataLink(ParamModel& m, const uint8_t* p, std::size_t) {
    m.dataLinkOption = p[0];
    m.linkByte1 = p[1];
    m.linkWord2 = loadLe32(p + 2);
    // "%d.%d.%d.%d" of the four bytes.
    std::memset(m.casterAddressText, 0, sizeof m.casterAddressText);
    char* out = m.casterAddressText;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *out++ = '.';
        out = std::to_chars(out, out + 3, p[6 + i]).ptr;
    }
    m.casterPort = loadBe16(p + 10);
    m.linkByte12 = p[12];
    std::memcpy(m.linkBlock13, p + 13, sizeof m.linkBlock13);
    decodeCredentials(m, p);
    setText(m.mountPoint, p + 89, 30);
    m.linkByte119 = p[119];
}

void decodeBaseStation(ParamModel& m, const uint8_t* p, std::size_t) {
    m.workMode = p[0];
    m.baseByte1 = p[1];
    m.baseSetting3 = p[2];
    m.baseSetting1 = p[3];
    m.baseSetting2 = p[5];
    m.reportedLatitude = radiansToDdmm(loadDouble(p + 6));
    m.reportedLongitude = radiansToDdmm(loadDouble(p + 14));
    m.baseValue3 = loadDouble(p + 22);
    m.baseValue4 = loadDouble(p + 30);
    m.baseValue5 = loadDouble(p + 38);
    m.baseByte46 = p[46];
    std::memcpy(m.baseBlock47, p + 47, sizeof m.baseBlock47);
    m.baseWord55 = loadLe16(p + 55);
    m.baseByte57 = 63;  // '?', whatever the reply holds
    m.baseByte58 = p[58];
    m.baseByte59 = p[59];
}

void decodeStationNumber(ParamModel& m, const uint8_t* p, std::size_t) {
    setText(m.stationNumber, p + 1, 8);
}

void decodeStaticParams(ParamModel& m, const uint8_t* p, std::size_t) {
    m.staticParam1 = p[0];
    m.staticParam2 = p[1];
}

void decodeStaticFileStatus(ParamModel& m, const uint8_t* p, std::size_t) {
    m.staticFileStatus = p[0];
}

void decodeRecordFile(ParamModel& m, const uint8_t* p, std::size_t) {
    setText(m.recordFileName, p, 8);
    m.recordByte8 = p[8];
    m.recordValue = loadBe32(p + 9);
    std::memset(m.recordTimeText, 0, sizeof m.recordTimeText);
    formatFatDateTime(loadLe16(p + 13), loadLe16(p + 15), m.recordTimeText);
}

void decodeDeleteStatus(ParamModel& m, const uint8_t* p, std::size_t) {
    m.deleteStatus = p[0];
}

// A listing page: 32-byte FAT directory entries, written as
// "name.ext,YYYY-MM-DD hh:mm:ss,size" joined by ";". The text is cut at a
// whole entry so that it and its terminating zero fit fileListText; the count
// is that of the entries in the text. Each entry's date and time also go to
// standard output, one line each.
//
// The field is kept zero behind fileListLength, so clearing it means clearing
// what the last listing left beyond the new text.
void writeFileList(ParamModel& m, const char* text, std::size_t length, unsigned count) {
    const std::size_t old =
        m.fileListLength < sizeof m.fileListText ? m.fileListLength : sizeof m.fileListText;
    std::memcpy(m.fileListText, text, length);
    if (old > length) std::memset(m.fileListText + length, 0, old - length);
    m.fileListText[length] = 0;
    m.fileListLength = static_cast<uint32_t>(length);
    m.fileListCount = static_cast<uint8_t>(count);  // at most 255 entries fit the working copy
}

void decodeFileList(ParamModel& m, const uint8_t* p, std::size_t payloadLength) {
    constexpr std::size_t kEntry = 32;
    char text[sizeof m.fileListText];
    constexpr std::size_t kTextLimit = sizeof text - 1;
    std::size_t length = 0;
    unsigned count = 0;
    const std::size_t entries = payloadLength / kEntry;
    for (std::size_t i = 0; i < entries; ++i) {
        const uint8_t* e = p + i * kEntry;
        char entry[64];
        std::size_t n = 0;
        if (e[0] == ' ') {
            std::memcpy(entry, "00.", 3);
            n = 3;
        } else {
            while (n < 8 && e[n] != ' ') {
                entry[n] = static_cast<char>(e[n]);
                ++n;
            }
            entry[n++] = '.';
        }
        std::memcpy(entry + n, e + 8, 3);
        n += 3;
        entry[n++] = ',';
        char* const date = entry + n;
        formatFatDateTime(loadLe16(e + 16), loadLe16(e + 14), date);
        n += kDateTimeChars;
        entry[n++] = ',';
        n = static_cast<std::size_t>(
            std::to_chars(entry + n, entry + sizeof entry, static_cast<int32_t>(loadLe32(e + 28))).ptr -
            entry);

        const std::size_t separator = count > 0 ? 1 : 0;
        if (length + separator + n > kTextLimit) break;
        if (separator) text[length++] = ';';
        std::memcpy(text + length, entry, n);
        length += n;
        ++count;
        char line[kDateTimeChars + 2];
        std::memcpy(line, date, kDateTimeChars);
        line[kDateTimeChars] = '\r';
        line[kDateTimeChars + 1] = '\n';
        std::fwrite(line, 1, sizeof line, stdout);
    }
    writeFileList(m, text, length, count);
}

void clearFileList(ParamModel& m, const uint8_t*, std::size_t) {
    writeFileList(m, "", 0, 0);
}

void decodeNetState(ParamModel& m, const uint8_t* p, std::size_t) {
    m.netState = p[1];
}

void decodeStorage(ParamModel& m, const uint8_t* p, std::size_t) {
    m.storageValue1 = loadLe64(p);
    m.storageValue2 = loadLe64(p + 8);
}

// ---- The reply table ------------------------------------------------------------

using DecodeFn = void (*)(ParamModel&, const uint8_t* payload, std::size_t payloadLength);

// A code has a short form of one exact frame size and a long form for every
// other size. kAnySize: every size takes the long form. ReplyKind::None
// rejects that form.
struct ReplyRow {
    char code[3];
    int32_t shortSize;
    ReplyKind shortKind;
    DecodeFn shortDecode;
    ReplyKind longKind;
    DecodeFn longDecode;
};

using K = ReplyKind;
constexpr ReplyRow kReplies[] = {
    {"VC", 9, K::DeviceParamAck, nullptr, K::DeviceParams, decodeDeviceParams},
    {"GC", 9, K::DataLinkAck, nullptr, K::DataLink, decodeDataLink},
    {"IB", 10, K::BaseStationStatus, nullptr, K::BaseStation, decodeBaseStation},
    {"VV", 9, K::StationNumberAck, nullptr, K::StationNumber, decodeStationNumber},
    {"FJ", 9, K::StaticParamsAck, nullptr, K::StaticParams, decodeStaticParams},
    {"FC", 10, K::StaticFileStatus, decodeStaticFileStatus, K::StaticFile, decodeRecordFile},
    {"FS", kAnySize, K::None, nullptr, K::StopRecordAck, nullptr},
    {"FD", 10, K::DeleteStatus, decodeDeleteStatus, K::None, nullptr},
    {"FM", 9, K::FileList, clearFileList, K::FileList, decodeFileList},
    {"GR", 12, K::NetState, decodeNetState, K::None, nullptr},
    {"FG", kAnySize, K::None, nullptr, K::DevStorage, decodeStorage},
};

// Codes are unique; every kind but FileList (one kind for both forms) comes
// from exactly one form of one code, and each kind 1..18 but 15 is produced.
constexpr bool repliesConsistent() {
    for (std::size_t i = 0; i < std::size(kReplies); ++i) {
        for (std::size_t j = i + 1; j < std::size(kReplies); ++j)
            if (kReplies[i].code[0] == kReplies[j].code[0] && kReplies[i].code[1] == kReplies[j].code[1])
                return false;
        const ReplyRow& r = kReplies[i];
        if ((r.shortSize == kAnySize) != (r.shortKind == K::None)) return false;
        if (r.shortSize != kAnySize && r.shortSize < static_cast<int32_t>(kFrameOverhead)) return false;
    }
    for (int32_t kind = 1; kind <= kLargestReplyKind; ++kind) {
        int forms = 0;
        for (const ReplyRow& r : kReplies)
            forms += (toNumber(r.shortKind) == kind) + (toNumber(r.longKind) == kind);
        const int expected = kind == 15 ? 0 : kind == toNumber(K::FileList) ? 2 : 1;
        if (forms != expected) return false;
    }
    return true;
}
static_assert(repliesConsistent(), "reply codes must be unique and yield each kind 1..18 but 15 once");

// Codes are two capital letters: the rows by code, for a lookup in one step
// (the scanner asks for every frame header it meets).
constexpr std::size_t kLetters = 26;
constexpr std::array<int8_t, kLetters * kLetters> indexReplies() {
    std::array<int8_t, kLetters * kLetters> index{};
    for (auto& i : index) i = -1;
    for (std::size_t r = 0; r < std::size(kReplies); ++r)
        index[static_cast<std::size_t>(kReplies[r].code[0] - 'A') * kLetters +
              static_cast<std::size_t>(kReplies[r].code[1] - 'A')] = static_cast<int8_t>(r);
    return index;
}
constexpr bool codesAreCapitals() {
    for (const ReplyRow& r : kReplies)
        for (int i = 0; i < 2; ++i)
            if (r.code[i] < 'A' || r.code[i] > 'Z') return false;
    return true;
}
static_assert(codesAreCapitals(), "reply codes are two capital letters");
constexpr auto kReplyIndex = indexReplies();

const ReplyRow* findReply(uint8_t c1, uint8_t c2) {
    const unsigned a = c1 - unsigned{'A'}, b = c2 - unsigned{'A'};
    if (a >= kLetters || b >= kLetters) return nullptr;
    const int8_t row = kReplyIndex[a * kLetters + b];
    return row < 0 ? nullptr : &kReplies[static_cast<std::size_t>(row)];
}

}  // namespace

bool isReplyCode(uint8_t c1, uint8_t c2) {
    return findReply(c1, c2) != nullptr;
}

ReplyKind decodeReply(ParamModel& m, const uint8_t* frame, int32_t size) {
    if (frame == nullptr || size < static_cast<int32_t>(kFrameOverhead)) return K::None;
    // Every payload read must stay inside the working copy.
    if (size > static_cast<int32_t>(kFrameWorkingCopy)) return K::None;
    if (frame[0] != '$' || frame[1] != '$') return K::None;
    const ReplyRow* row = findReply(frame[kFrameCodeAt], frame[kFrameCodeAt + 1]);
    if (row == nullptr) return K::None;

    const uint8_t* payload = frame + kFramePayloadAt;
    const std::size_t payloadLength = static_cast<std::size_t>(size) - kFrameOverhead;
    const bool isShort = row->shortSize != kAnySize && size == row->shortSize;
    const ReplyKind kind = isShort ? row->shortKind : row->longKind;
    const DecodeFn decode = isShort ? row->shortDecode : row->longDecode;
    if (kind == K::None) return K::None;
    if (decode != nullptr) decode(m, payload, payloadLength);
    return kind;
}

}  // namespace rtk
