// The DeviceCodec: model lock, encoding under the lock, and the dispatch of
// decoded replies and parsed sentences to the handler table.
//
// A reply is decoded into the model and its handler's arguments are copied
// out (texts into buffers of this call) while the model is locked; the lock is
// released before the handler runs, so a handler may encode the next command
// and host code never runs under an internal lock.
#include "protocol/device_codec.h"

#include <cstring>
#include <utility>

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

// Handler arguments copied out of the model. Only the part of the reply kind
// being dispatched is written and read.
struct Report {
    struct {
        const char* name;
        int32_t value;
    } ack;
    struct {
        uint32_t workMode, linkMedium;
        char serialNumber[10];
        uint8_t flag;
        uint32_t byte13, byte14, byte16;
        char date[100];
        double byte27, byte28;
    } mainframe;
    struct {
        char address[32];
        uint32_t port;
        char user[32];
        char password[32];
        char mountPoint[96];
        uint32_t option;
    } caster;
    struct {
        double latitude, longitude, value3, value4, value5;
        uint32_t setting1, setting2, setting3, setting4;
    } location;
    char stationNumber[10];
    struct {
        int32_t param1, param2;
    } staticParams;
    struct {
        char fileName[10];
        uint32_t byte8, value;
        char dateTime[100];
    } staticFile;
    struct {
        char text[10240];
        uint32_t length;
        int32_t count;
    } fileList;
    int32_t netState;
    struct {
        uint64_t value1, value2;
    } storage;
};

// The device date (century, year in century, month, day) as "YYYYMMDD"; a
// year outside 1970..2999, a month outside 1..12 or a day outside 1..31 is
// replaced by 1970, 1 or 1.
void formatDeviceDate(uint32_t deviceDate, char (&out)[100]) {
    uint8_t b[4];
    std::memcpy(b, &deviceDate, 4);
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

// ---- Dispatch tables ----------------------------------------------------------

// Acknowledgements and one-byte status replies: slot 5 (results), reported
// under the name of the matching query command.
struct AckRow {
    int32_t kind;
    const char* name;
    int32_t (*value)(const ParamModel&, const uint8_t* frame);
};

int32_t noValue(const ParamModel&, const uint8_t*) {
    return 0;
}

constexpr AckRow kAcks[] = {
    {1, "GetDeviceParam", noValue},
    {3, "GetDataLink", noValue},
    {5, "GetBaseStation", [](const ParamModel&, const uint8_t* frame) -> int32_t { return frame[6]; }},
    {7, "GetCustomMade", noValue},
    {9, "GetStaticFileParam", noValue},
    {11, "GetStaticFile",
     [](const ParamModel& m, const uint8_t*) { return static_cast<int32_t>(m.staticFileStatus); }},
    {13, "StopFileRecord", noValue},
    {14, "DeleteStaticFile",
     [](const ParamModel& m, const uint8_t*) { return static_cast<int32_t>(m.deleteStatus); }},
};

// Reports: one handler slot each, arguments from the model.
struct ReportRow {
    int32_t kind;
    int slot;
    void (*capture)(const ParamModel&, Report&);
    void (*deliver)(const HandlerTable&, const Report&);
};

constexpr ReportRow kReports[] = {
    {2, 6,
     [](const ParamModel& m, Report& r) {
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
    {4, 7,
     [](const ParamModel& m, Report& r) {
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
    {6, 8,
     [](const ParamModel& m, Report& r) {
         r.location = {m.reportedLatitude, m.reportedLongitude, m.baseValue3,   m.baseValue4,  m.baseValue5,
                       m.baseSetting1,     m.baseSetting2,      m.baseSetting3, m.baseSetting4};
     },
     [](const HandlerTable& h, const Report& r) {
         const auto& a = r.location;
         if (h.location)
             h.location(a.latitude, a.longitude, a.value3, a.value4, a.value5, a.setting1, a.setting2,
                        a.setting3, a.setting4);
     }},
    {8, 9, [](const ParamModel& m, Report& r) { copyText(r.stationNumber, m.stationNumber); },
     [](const HandlerTable& h, const Report& r) {
         if (h.stationNumber) h.stationNumber(r.stationNumber);
     }},
    {10, 10,
     [](const ParamModel& m, Report& r) {
         r.staticParams = {static_cast<int32_t>(m.staticParam1), static_cast<int32_t>(m.staticParam2)};
     },
     [](const HandlerTable& h, const Report& r) {
         if (h.staticFileParam) h.staticFileParam(r.staticParams.param1, r.staticParams.param2);
     }},
    {12, 11,
     [](const ParamModel& m, Report& r) {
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
    {16, 12,
     [](const ParamModel& m, Report& r) {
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
    {17, 13, [](const ParamModel& m, Report& r) { r.netState = static_cast<int32_t>(m.netState); },
     [](const HandlerTable& h, const Report& r) {
         if (h.netConnState) h.netConnState(r.netState);
     }},
    {18, 14,
     [](const ParamModel& m, Report& r) {
         r.storage = {m.storageValue1, m.storageValue2};
     },
     [](const HandlerTable& h, const Report& r) {
         if (h.devStorage) h.devStorage(r.storage.value1, r.storage.value2);
     }},
};

// Every reply kind the decoder yields (1..18 but 15) has exactly one row.
constexpr bool dispatchComplete() {
    for (int32_t kind = 1; kind <= 18; ++kind) {
        int rows = 0;
        for (const AckRow& a : kAcks) rows += a.kind == kind;
        for (const ReportRow& r : kReports) rows += r.kind == kind;
        if (rows != (kind == 15 ? 0 : 1)) return false;
    }
    // Reports go to slots 6..14, one kind per slot (results, slot 5, takes the acks).
    for (std::size_t i = 0; i < std::size(kReports); ++i) {
        if (kReports[i].slot < 6 || kReports[i].slot > 14) return false;
        for (std::size_t j = i + 1; j < std::size(kReports); ++j)
            if (kReports[i].slot == kReports[j].slot) return false;
    }
    return true;
}
static_assert(dispatchComplete(), "each reply kind needs exactly one dispatch row");

const AckRow* findAck(int32_t kind) {
    for (const AckRow& a : kAcks)
        if (a.kind == kind) return &a;
    return nullptr;
}

const ReportRow* findReport(int32_t kind) {
    for (const ReportRow& r : kReports)
        if (r.kind == kind) return &r;
    return nullptr;
}

}  // namespace

DeviceCodec::DeviceCodec(HandlerTable handlers) : handlers_(std::move(handlers)) {}

int32_t DeviceCodec::encode(std::string_view name, uint8_t* out, std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    return encodeCommand(model_, name, out, capacity);
}

ParamModel DeviceCodec::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_;
}

void DeviceCodec::handleFrame(const uint8_t* frame, int32_t size) {
    Report report;  // filled under the lock, read after it is released
    const AckRow* ack = nullptr;
    const ReportRow* row = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int32_t kind = decodeReply(model_, frame, size);
        if (kind <= 0) return;
        if ((ack = findAck(kind)) != nullptr) {
            report.ack = {ack->name, ack->value(model_, frame)};
        } else if ((row = findReport(kind)) != nullptr) {
            row->capture(model_, report);
        } else {
            return;
        }
    }
    if (ack != nullptr) {
        if (handlers_.results) handlers_.results(0, report.ack.name, report.ack.value);
    } else {
        row->deliver(handlers_, report);
    }
}

void DeviceCodec::handleSentence(int kind, const char* sentence, std::size_t length) {
    switch (kind) {
        case 2: {
            GgaRecord r;
            parseGGA(sentence, length, r);
            const std::size_t n = length < sizeof r.raw ? length : sizeof r.raw - 1;
            std::memcpy(r.raw, sentence, n);
            if (handlers_.gga)
                handlers_.gga(r.utcTime, r.latitude, r.northSouth, r.longitude, r.eastWest, r.fixQuality,
                              r.satellites, r.hdop, r.altitude, r.geoidSeparation, r.diffAge, r.diffStation);
            if (handlers_.rawGga) handlers_.rawGga(r.raw, strnlen(r.raw, sizeof r.raw));
            break;
        }
        case 3: {
            GsaRecord r;
            parseGSA(sentence, length, r);
            const char mode[2] = {r.mode, 0};
            const char fix[2] = {r.fix, 0};
            int32_t satellites[12];
            for (std::size_t i = 0; i < 12; ++i) satellites[i] = r.satellites[i];
            if (handlers_.gsa) handlers_.gsa(mode, fix, satellites, r.pdop, r.hdop, r.vdop);
            break;
        }
        case 4: {
            GstRecord r;
            parseGST(sentence, length, r);
            if (handlers_.gst) handlers_.gst(r.latitudeError, r.longitudeError, r.altitudeError);
            break;
        }
        default:
            break;
    }
}

int32_t feed(DeviceCodec& codec, const uint8_t* bytes, int32_t length) {
    if (bytes != nullptr && length > 0) codec.scanner().scan(codec, bytes, static_cast<std::size_t>(length));
    return 0;
}

}  // namespace rtk
