// The dispatch tables: reply kind -> handler slot and arguments, sentence kind
// -> parser and handler slots. Each table is checked at compile time: every
// kind the decoder yields has exactly one row, and the reply rows stand at the
// index of their kind, which the lookup relies on.
#include <array>
#include <cstring>

#include "protocol/dispatch.h"
#include "protocol/frame.h"

namespace rtk {
namespace {

// Copies zero-terminated text from a field into a buffer of the same or larger
// size; the copy is always terminated, also when the field is not.
template <std::size_t To, std::size_t From>
void copyText(char (&to)[To], const char (&from)[From]) {
    static_assert(To >= From, "a report buffer must hold its field");
    const std::size_t n = strnlen(from, From - 1);
    std::memcpy(to, from, n);
    to[n] = 0;
}

// The device date (century, year in century, month, day) as "YYYYMMDD"; a
// year outside 1970..2999, a month outside 1..12 or a day outside 1..31 is
// replaced by 1970, 1 or 1.
void formatDeviceDate(uint32_t deviceDate, char (&out)[100]) {
    uint8_t b[4];
    std::memcpy(b, &deviceDate, 4);  // the four bytes in the order received
    int year = b[0] * 100 + b[1];
    if (year < 1970 || year > 2999) year = 1970;
    int month = b[2];
    if (month < 1 || month > 12) month = 1;
    int day = b[3];
    if (day < 1 || day > 31) day = 1;
    // "%.4d%.2d%.2d"
    std::memset(out, 0, sizeof out);
    const int parts[3][2] = {{year, 4}, {month, 2}, {day, 2}};
    char* text = out;
    for (const auto& [value, width] : parts) {
        for (int i = width - 1, v = value; i >= 0; --i, v /= 10) text[i] = static_cast<char>('0' + v % 10);
        text += width;
    }
}

// ---- Replies ----------------------------------------------------------------------

using CaptureFn = void (*)(const ParamModel&, const uint8_t* frame, Report&);
using DeliverFn = void (*)(const HandlerTable&, const Report&);

struct ReplyRow {
    ReplyKind kind;
    HandlerSlot slot;
    CaptureFn capture;
    DeliverFn deliver;
};

// Acknowledgements and one-byte status replies go to the results slot under
// the name of the matching query command ("GetDeviceParam" answers
// "SetDeviceParam"); the configuration sequence keys on these names.
template <const char* Name>
void ackCapture(const ParamModel&, const uint8_t*, Report& r) {
    r.ack = {Name, 0};
}
void deliverAck(const HandlerTable& h, const Report& r) {
    if (h.results) h.results(0, r.ack.name, r.ack.value);
}

constexpr char kGetDeviceParam[] = "GetDeviceParam";
constexpr char kGetDataLink[] = "GetDataLink";
constexpr char kGetBaseStation[] = "GetBaseStation";
constexpr char kGetCustomMade[] = "GetCustomMade";
constexpr char kGetStaticFileParam[] = "GetStaticFileParam";
constexpr char kGetStaticFile[] = "GetStaticFile";
constexpr char kStopFileRecord[] = "StopFileRecord";
constexpr char kDeleteStaticFile[] = "DeleteStaticFile";

constexpr ReplyRow kReplyRows[] = {
    {ReplyKind::DeviceParamAck, HandlerSlot::Results, ackCapture<kGetDeviceParam>, deliverAck},
    {ReplyKind::DeviceParams, HandlerSlot::Mainframe,
     [](const ParamModel& m, const uint8_t*, Report& r) {
         auto& a = r.mainframe;
         a.workMode = m.workMode;
         a.linkMedium = m.linkMedium;
         copyText(a.serialNumber, m.serialNumber);
         a.flag = m.deviceByte12 == 1 ? 1 : 0;
         a.byte13 = m.deviceByte13;
         a.byte14 = m.deviceByte14;
         a.byte16 = m.deviceByte16;
         formatDeviceDate(m.deviceDate, a.date);
         a.byte27 = m.deviceByte27;
         a.byte28 = m.deviceByte28;
     },
     [](const HandlerTable& h, const Report& r) {
         const auto& a = r.mainframe;
         if (h.mainframe)
             h.mainframe(a.workMode, a.linkMedium, a.serialNumber, a.flag, a.byte13, a.byte14, a.byte16,
                         a.date, a.byte27, a.byte28);
     }},
    {ReplyKind::DataLinkAck, HandlerSlot::Results, ackCapture<kGetDataLink>, deliverAck},
    {ReplyKind::DataLink, HandlerSlot::Caster,
     [](const ParamModel& m, const uint8_t*, Report& r) {
         auto& a = r.caster;
         copyText(a.address, m.casterAddressText);
         a.port = m.casterPort;
         copyText(a.user, m.casterUser);
         copyText(a.password, m.casterPassword);
         copyText(a.mountPoint, m.mountPoint);
         a.option = m.dataLinkOption;
     },
     [](const HandlerTable& h, const Report& r) {
         const auto& a = r.caster;
         if (h.caster) h.caster(a.address, a.port, a.user, a.password, a.mountPoint, a.option);
     }},
    {ReplyKind::BaseStationStatus, HandlerSlot::Results,
     // The status byte is read from the frame: the model keeps no copy of it.
     [](const ParamModel&, const uint8_t* frame, Report& r) {
         r.ack = {kGetBaseStation, frame[kFramePayloadAt]};
     },
     deliverAck},
    {ReplyKind::BaseStation, HandlerSlot::Location,
     [](const ParamModel& m, const uint8_t*, Report& r) {
         r.location = {m.reportedLatitude, m.reportedLongitude, m.baseValue3,   m.baseValue4,  m.baseValue5,
                       m.baseSetting1,     m.baseSetting2,      m.baseSetting3, m.baseSetting4};
     },
     [](const HandlerTable& h, const Report& r) {
         const auto& a = r.location;
         if (h.location)
             h.location(a.latitude, a.longitude, a.value3, a.value4, a.value5, a.setting1, a.setting2,
                        a.setting3, a.setting4);
     }},
    {ReplyKind::StationNumberAck, HandlerSlot::Results, ackCapture<kGetCustomMade>, deliverAck},
    {ReplyKind::StationNumber, HandlerSlot::StationNumber,
     [](const ParamModel& m, const uint8_t*, Report& r) { copyText(r.stationNumber, m.stationNumber); },
     [](const HandlerTable& h, const Report& r) {
         if (h.stationNumber) h.stationNumber(r.stationNumber);
     }},
    {ReplyKind::StaticParamsAck, HandlerSlot::Results, ackCapture<kGetStaticFileParam>, deliverAck},
    {ReplyKind::StaticParams, HandlerSlot::StaticFileParam,
     [](const ParamModel& m, const uint8_t*, Report& r) {
         r.staticParams = {static_cast<int32_t>(m.staticParam1), static_cast<int32_t>(m.staticParam2)};
     },
     [](const HandlerTable& h, const Report& r) {
         if (h.staticFileParam) h.staticFileParam(r.staticParams.param1, r.staticParams.param2);
     }},
    {ReplyKind::StaticFileStatus, HandlerSlot::Results,
     [](const ParamModel& m, const uint8_t*, Report& r) {
         r.ack = {kGetStaticFile, static_cast<int32_t>(m.staticFileStatus)};
     },
     deliverAck},
    {ReplyKind::StaticFile, HandlerSlot::StaticFile,
     [](const ParamModel& m, const uint8_t*, Report& r) {
         auto& a = r.staticFile;
         copyText(a.fileName, m.recordFileName);
         a.byte8 = m.recordByte8;
         a.value = m.recordValue;
         copyText(a.dateTime, m.recordTimeText);
     },
     [](const HandlerTable& h, const Report& r) {
         const auto& a = r.staticFile;
         if (h.staticFile) h.staticFile(a.fileName, a.byte8, a.value, a.dateTime);
     }},
    {ReplyKind::StopRecordAck, HandlerSlot::Results, ackCapture<kStopFileRecord>, deliverAck},
    {ReplyKind::DeleteStatus, HandlerSlot::Results,
     [](const ParamModel& m, const uint8_t*, Report& r) {
         r.ack = {kDeleteStaticFile, static_cast<int32_t>(m.deleteStatus)};
     },
     deliverAck},
    {ReplyKind::FileList, HandlerSlot::StaticFileList,
     [](const ParamModel& m, const uint8_t*, Report& r) {
         auto& a = r.fileList;
         // The listing may hold zero bytes of the receiver's names: copy by length.
         const std::size_t n = m.fileListLength < sizeof a.text ? m.fileListLength : sizeof a.text - 1;
         std::memcpy(a.text, m.fileListText, n);
         a.text[n] = 0;
         a.length = static_cast<uint32_t>(n);
         a.count = m.fileListCount;
     },
     [](const HandlerTable& h, const Report& r) {
         if (h.staticFileList) h.staticFileList(r.fileList.text, r.fileList.length, r.fileList.count);
     }},
    {ReplyKind::NetState, HandlerSlot::NetConnState,
     [](const ParamModel& m, const uint8_t*, Report& r) { r.netState = static_cast<int32_t>(m.netState); },
     [](const HandlerTable& h, const Report& r) {
         if (h.netConnState) h.netConnState(r.netState);
     }},
    {ReplyKind::DevStorage, HandlerSlot::DevStorage,
     [](const ParamModel& m, const uint8_t*, Report& r) {
         r.storage = {m.storageValue1, m.storageValue2};
     },
     [](const HandlerTable& h, const Report& r) {
         if (h.devStorage) h.devStorage(r.storage.value1, r.storage.value2);
     }},
};

// Each kind 1..18 but 15 has one row; acknowledgements go to the results
// slot, every report to a slot of its own among 6..14.
constexpr bool replyRowsConsistent() {
    for (int32_t kind = 1; kind <= kLargestReplyKind; ++kind) {
        int rows = 0;
        for (const ReplyRow& r : kReplyRows) rows += toNumber(r.kind) == kind;
        if (rows != (kind == 15 ? 0 : 1)) return false;
    }
    for (std::size_t i = 0; i < std::size(kReplyRows); ++i) {
        const int32_t slot = static_cast<int32_t>(kReplyRows[i].slot);
        if (slot < static_cast<int32_t>(HandlerSlot::Results) ||
            slot > static_cast<int32_t>(HandlerSlot::DevStorage))
            return false;
        if (kReplyRows[i].slot == HandlerSlot::Results) continue;
        for (std::size_t j = i + 1; j < std::size(kReplyRows); ++j)
            if (kReplyRows[i].slot == kReplyRows[j].slot) return false;
    }
    return true;
}
static_assert(replyRowsConsistent(), "each reply kind needs exactly one dispatch row");

// The rows by kind number, for a lookup in one step.
constexpr std::array<const ReplyRow*, kLargestReplyKind + 1> indexReplyRows() {
    std::array<const ReplyRow*, kLargestReplyKind + 1> index{};
    for (const ReplyRow& r : kReplyRows) index[static_cast<std::size_t>(toNumber(r.kind))] = &r;
    return index;
}
constexpr auto kReplyIndex = indexReplyRows();

const ReplyRow* findReplyRow(ReplyKind kind) {
    const int32_t k = toNumber(kind);
    if (k < 0 || k > kLargestReplyKind) return nullptr;
    return kReplyIndex[static_cast<std::size_t>(k)];
}

// ---- Sentences ------------------------------------------------------------------

// The GGA slot gets the parsed record, the raw GGA slot the sentence as text
// (cut to its 511-character field); each only when it is active.
void forwardGga(const HandlerTable& h, const char* sentence, std::size_t length) {
    if (h.active(HandlerSlot::Gga)) {
        GgaFields r;
        parseGGA(sentence, length, r);
        h.gga(r.utcTime, r.latitude, r.northSouth, r.longitude, r.eastWest, r.fixQuality, r.satellites,
              r.hdop, r.altitude, r.geoidSeparation, r.diffAge, r.diffStation);
    }
    if (h.active(HandlerSlot::RawGga)) {
        char raw[sizeof GgaRecord::raw];
        const std::size_t n = length < sizeof raw ? length : sizeof raw - 1;
        std::memcpy(raw, sentence, n);
        raw[n] = 0;
        h.rawGga(raw, strnlen(raw, n));
    }
}

void forwardGsa(const HandlerTable& h, const char* sentence, std::size_t length) {
    if (!h.active(HandlerSlot::Gsa)) return;
    GsaRecord r;
    parseGSA(sentence, length, r);
    const char mode[2] = {r.mode, 0};
    const char fix[2] = {r.fix, 0};
    int32_t satellites[12];
    for (std::size_t i = 0; i < 12; ++i) satellites[i] = r.satellites[i];
    h.gsa(mode, fix, satellites, r.pdop, r.hdop, r.vdop);
}

void forwardGst(const HandlerTable& h, const char* sentence, std::size_t length) {
    if (!h.active(HandlerSlot::Gst)) return;
    GstRecord r;
    parseGST(sentence, length, r);
    h.gst(r.latitudeError, r.longitudeError, r.altitudeError);
}

struct SentenceRow {
    SentenceKind kind;
    void (*forward)(const HandlerTable&, const char*, std::size_t);
};

constexpr SentenceRow kSentenceRows[] = {
    {SentenceKind::Gga, forwardGga},
    {SentenceKind::Gsa, forwardGsa},
    {SentenceKind::Gst, forwardGst},
};

constexpr bool sentenceRowsConsistent() {
    for (std::size_t i = 0; i < std::size(kSentenceRows); ++i)
        for (std::size_t j = i + 1; j < std::size(kSentenceRows); ++j)
            if (kSentenceRows[i].kind == kSentenceRows[j].kind) return false;
    return std::size(kSentenceRows) == 3;
}
static_assert(sentenceRowsConsistent(), "one row for each of GGA, GSA and GST");

// The rows stand in the order of their kinds' numbers, one after the other,
// so that a kind finds its row in one step.
constexpr int32_t kFirstSentenceKind = static_cast<int32_t>(SentenceKind::Gga);
constexpr bool sentenceRowsAdjacent() {
    for (std::size_t i = 0; i < std::size(kSentenceRows); ++i)
        if (static_cast<int32_t>(kSentenceRows[i].kind) != kFirstSentenceKind + static_cast<int32_t>(i))
            return false;
    return true;
}
static_assert(sentenceRowsAdjacent(), "sentence rows in the order of their kinds, without gaps");

}  // namespace

bool captureReport(ReplyKind kind, const ParamModel& m, const uint8_t* frame, Report& out) {
    const ReplyRow* row = findReplyRow(kind);
    if (row == nullptr) return false;
    out.kind = kind;
    row->capture(m, frame, out);
    return true;
}

void deliverReport(const HandlerTable& h, const Report& report) {
    if (const ReplyRow* row = findReplyRow(report.kind)) row->deliver(h, report);
}

void dispatchSentence(const HandlerTable& h, SentenceKind kind, const char* sentence, std::size_t length) {
    const auto row = static_cast<std::size_t>(static_cast<int32_t>(kind) - kFirstSentenceKind);
    if (row < std::size(kSentenceRows)) kSentenceRows[row].forward(h, sentence, length);
}

}  // namespace rtk
