/*
 * Turns decoded device replies and NMEA sentences into host events and log lines, and while
 * session.handshakePending is set it also sends the next connection request. mainframe asks for
 * the data link, caster for the base station, and location ends the handshake: it sends
 * GetCustomMade and the output packet, pauses, sends the NMEA commands, clears the flag and
 * reports the connection. results looks up the reply name and session.settingMode in kSequence,
 * then sends the next setting command or reports an outcome. serviceHandlers wraps each method so
 * that it runs only while deliveryCurrent() holds, on a fresh SDKService bound to the session.
 */
#include "api/sdk_service.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "api/device_session.h"
#include "api/event_sink.h"
#include "api/host_call.h"

namespace rtk {
namespace {

// The same delay is used in both of location's paths: handed to holdDelivery, or waited out inline
// with link().pause().
inline constexpr std::chrono::milliseconds kPauseBeforeNmeaCommands{1000};

// What an acknowledgement leads to in a given setting mode.
struct SequenceRow {
    // Matched exactly. Rows with the same reply must stay next to each other, because results
    // stops scanning once it has left a run of matching names.
    std::string_view reply;
    uint32_t modes;      // bit per settingMode value; kAnyMode for all
    const char* send;    // command to send next, or null
    const char* result;  // outcome text to report, or null
    // Tag and message of a log line. It is written only when send is set, since results checks it
    // only inside that branch.
    const char* log[2];  // log line after the send, or nulls
};

// With all bits set, modeMatches accepts every mode value, including ones of 32 and above.
inline constexpr uint32_t kAnyMode = 0xFFFFFFFFu;
// One bit per listed mode, at the position of its number. For example, modes numbered 1 and 3 give
// 0b1010.
constexpr uint32_t modes(std::initializer_list<SettingMode> list) {
    uint32_t bits = 0;
    for (SettingMode m : list) bits |= 1u << toNumber(m);
    return bits;
}
using M = SettingMode;

// Within one reply name, the first row whose modes match wins. For example, a GetDataLink reply in
// RoverNtrips mode sends SetBaseStation, and the GetBaseStation reply that follows reports
// "roverNtrips". A mode with no matching row does nothing beyond the log line.
const SequenceRow kSequence[] = {
    {"GetDeviceParam", modes({M::BaseUhf}), "SetBaseStation", nullptr, {}},
    {"GetDeviceParam",
     modes({M::BaseNtrip, M::RoverNtrip, M::RoverNtrips, M::StaticNtrip}),
     "SetDataLink",
     nullptr,
     {}},
    {"GetDeviceParam", modes({M::RoverUhf}), "SetCustomMade", nullptr, {}},
    {"GetDeviceParam", modes({M::StaticWorkMode}), nullptr, "staticWorkMode", {}},
    {"GetBaseStation", modes({M::BaseUhf}), nullptr, "baseUHF", {}},
    {"GetBaseStation", modes({M::BaseNtrip}), nullptr, "baseNtrip", {}},
    {"GetBaseStation", modes({M::RoverNtrips}), nullptr, "roverNtrips", {}},
    {"GetBaseStation", modes({M::StaticNtrip}), nullptr, "staticNtrip", {}},
    {"GetCustomMade", kAnyMode, nullptr, "roverUHF", {}},
    {"GetDataLink", modes({M::BaseNtrip, M::RoverNtrips, M::StaticNtrip}), "SetBaseStation", nullptr, {}},
    {"GetDataLink", modes({M::RoverNtrip}), nullptr, "roverNtrip", {}},
    {"GetStaticFileParam",
     kAnyMode,
     "CreateStaticFile",
     nullptr,
     {"sdk startStaticFile", "CreateStaticFile send"}},
    {"GetStaticFile", kAnyMode, nullptr, "startStaticFile", {}},
    {"StopFileRecord", kAnyMode, nullptr, "stopStaticFile", {}},
    {"DeleteStaticFile", kAnyMode, nullptr, "deleteStaticFile", {}},
};

// Mode values of 32 or more match only kAnyMode rows, so the shift never reaches 32 bits.
bool modeMatches(uint32_t rowModes, uint32_t mode) {
    if (rowModes == kAnyMode) return true;
    return mode < 32 && (rowModes & (1u << mode)) != 0;
}

}  // namespace

// Sent as one raw write of all 43 bytes by location, right after GetCustomMade and before the
// pause.
const uint8_t kOutputConfigPacket[43] = {0x02, 0x00, 0x64, 0x25, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00,  //
                                         0x07, 0x08, 0x06, 0x00, 0x03, 0x00, 0x48, 0x01, 0x00, 0x00,        //
                                         0x07, 0x08, 0x0D, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,        //
                                         0x07, 0x08, 0x26, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,        //
                                         0x45, 0x03};

// The finish step sends these in array order, each as its own raw write, without the terminating
// nul.
const char* const kNmeaOutputCommands[3] = {
    "log gpgga ontime 1\r\nsaveconfig\r\n",
    "log gpgsa ontime 1\r\nsaveconfig\r\n",
    "log gpgst ontime 1\r\nsaveconfig\r\n",
};

void SDKService::gga(const char* utcTime, double latitude, const char* northSouth, double longitude,
                     const char* eastWest, int32_t fixQuality, int32_t satellites, float hdop,
                     double altitude, double geoidSeparation, int32_t diffAge, int32_t diffStation) {
    EventSink& s = session.events();
    // The log line belongs to the position: only when someone takes it.
    if (!s.wants(RTK_EVENT_GGA)) return;
    rtk_event e = blankEvent(RTK_EVENT_GGA);
    e.u.gga = rtk_gga{utcTime,    latitude, northSouth, longitude,       eastWest, fixQuality,
                      satellites, hdop,     altitude,   geoidSeparation, diffAge,  diffStation};
    s.emit(e);
    // Written after the event and only when the host takes GGA events, so a host that takes only
    // log lines sees no GGA time.
    s.log("ggac::timeUTC", utcTime);
}

void SDKService::rawGga(const char* sentence, uint64_t length) {
    rtk_event e = blankEvent(RTK_EVENT_RAW_GGA);
    e.text = sentence;
    e.length = length;
    session.events().emit(e);
}

void SDKService::gsa(const char* mode, const char* fix, const int32_t* sat, double pdop, double hdop,
                     double vdop) {
    rtk_event e = blankEvent(RTK_EVENT_GSA);
    e.u.gsa.mode = mode;
    e.u.gsa.fix = fix;
    // Always copies exactly 12 entries, so sat must point to at least 12 values.
    std::copy(sat, sat + 12, e.u.gsa.satellites);
    e.u.gsa.pdop = pdop;
    e.u.gsa.hdop = hdop;
    e.u.gsa.vdop = vdop;
    session.events().emit(e);
}

void SDKService::gst(double latitudeError, double longitudeError, double altitudeError) {
    rtk_event e = blankEvent(RTK_EVENT_GST);
    e.u.gst = rtk_gst{latitudeError, longitudeError, altitudeError};
    session.events().emit(e);
}

// The leading code is ignored. Only the name and value decide what happens.
void SDKService::results(int32_t, const char* name, int32_t value) {
    EventSink& s = session.events();
    s.log("SDKService::results", name);
    // A null name becomes empty, which matches no row, so only the log line above is written.
    const std::string_view reply(name ? name : "");
    // Read once, so the whole lookup uses one mode even if settingMode changes meanwhile.
    const uint32_t mode = session.settingMode.load();
    bool named = false;
    for (const SequenceRow& row : kSequence) {
        if (row.reply != reply) {
            // Past the run of rows for this reply, nothing further can match.
            if (named) break;  // rows of one name stand together
            continue;
        }
        named = true;
        if (!modeMatches(row.modes, mode)) continue;
        if (row.send) {
            session.sendSequenceCommand(row.send);
            if (row.log[0]) s.log(row.log[0], row.log[1]);
        }
        if (row.result) {
            // The command has already been sent. Only the outcome report is skipped once the link
            // this reply came from is closed.
            if (!deliveryCurrent()) return;
            s.outcome(row.result, value);
        }
        // At most one row acts for each reply.
        return;
    }
}

void SDKService::mainframe(uint32_t workMode, uint32_t linkMedium, const char* serialNumber, uint8_t flag,
                           uint32_t byte13, uint32_t byte14, uint32_t byte16, const char* date, double byte27,
                           double byte28) {
    EventSink& s = session.events();
    // During the handshake, a mainframe reply leads to the data-link query. It is sent before the
    // event reaches the host.
    if (session.handshakePending.load()) session.sendCommand("GetDataLink", 20);
    rtk_event e = blankEvent(RTK_EVENT_MAINFRAME);
    e.u.mainframe =
        rtk_mainframe{workMode, linkMedium, serialNumber, flag, byte13, byte14, byte16, date, byte27, byte28};
    s.emit(e);
    s.log("SDKService::mainframe==sn:", serialNumber);
    s.log("SDKService::mainframe", date);
}

void SDKService::caster(const char* address, uint32_t port, const char* user, const char* password,
                        const char* mountPoint, uint32_t dataLinkOption) {
    EventSink& s = session.events();
    // During the handshake, a caster reply leads to the base-station query.
    if (session.handshakePending.load()) session.sendCommand("GetBaseStation", 20);
    rtk_event e = blankEvent(RTK_EVENT_CASTER);
    e.u.caster = rtk_caster{address, port, user, password, mountPoint, dataLinkOption};
    s.emit(e);
    s.log("SDKService::caster", address);
}

void SDKService::location(double latitude, double longitude, double value3, double value4, double value5,
                          uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4) {
    EventSink& s = session.events();
    rtk_event e = blankEvent(RTK_EVENT_LOCATION);
    e.u.location =
        rtk_location{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    s.emit(e);
    if (s.wants(RTK_EVENT_LOG)) {
        s.log("SDKService::location", "location");
        // Zero-filled, and formatText is bounded by sizeof text, so the log text stays terminated.
        char text[100] = {};
        formatText(text, sizeof text, "%.1d-%.1d-%.1d-%.1d", static_cast<int>(setting1),
                   static_cast<int>(setting2), static_cast<int>(setting3), static_cast<int>(setting4));
        s.log("SDKService::location GGAHz", text);
    }
    // Only a location reply that arrives during the handshake, on a link still current, finishes
    // the handshake.
    if (!session.handshakePending.load() || !deliveryCurrent()) return;

    session.sendCommand("GetCustomMade", 20);
    session.sendRaw(kOutputConfigPacket, sizeof kOutputConfigPacket);
    // A disconnect during the pause ends the handshake without a report. The
    // rest of the received block waits for the end of the pause.
    DeviceSession* device = &session;
    // Captures a pointer to the session, because finish may run later from holdDelivery, after
    // this SDKService is gone.
    const auto finish = [device] {
        for (const char* command : kNmeaOutputCommands) {
            device->sendRaw(reinterpret_cast<const uint8_t*>(command), std::strlen(command));
        }
        // Over before the report: a host that reads from its callback (or
        // ends the thread in it) gets replies, not a second start-up.
        device->handshakePending.store(false);
        device->events().connect("connect success", 1000);
    };
    // If holdDelivery takes finish, it runs after the pause and this call returns at once.
    // Otherwise the link pauses here, and a failed pause leaves the handshake unfinished.
    if (session.holdDelivery(kPauseBeforeNmeaCommands, finish)) return;
    if (!session.link().pause(kPauseBeforeNmeaCommands)) return;
    finish();
}

void SDKService::stationNumber(const char* stationNumber) {
    EventSink& s = session.events();
    rtk_event e = blankEvent(RTK_EVENT_STATION_NUMBER);
    // A null number is sent as an empty text with length 0.
    e.text = stationNumber ? stationNumber : "";
    e.length = std::strlen(e.text);
    s.emit(e);
    s.log("SDKService::stationNumber", stationNumber);
}

// The second parameter is ignored.
void SDKService::staticFileParam(int32_t param1, int32_t) {
    EventSink& s = session.events();
    rtk_event e = blankEvent(RTK_EVENT_STATIC_FILE_PARAM);
    e.code = param1;
    s.emit(e);
    // Sixteen characters hold any int32 in "%d": "-2147483648" needs 11 plus the nul.
    char text[16];
    formatText(text, sizeof text, "%d", param1);
    s.log("SDKService::staticFileParam", text);
}

void SDKService::staticFile(const char* fileName, uint32_t byte8, uint32_t recordValue,
                            const char* dateTime) {
    EventSink& s = session.events();
    rtk_event e = blankEvent(RTK_EVENT_STATIC_FILE);
    e.u.static_file = rtk_static_file{fileName, byte8, recordValue, dateTime};
    s.emit(e);
    s.log("SDKService::staticFile", fileName);
}

void SDKService::staticFileList(const char* listing, uint32_t length, int32_t count) {
    EventSink& s = session.events();
    // Decided before the page is handed on: a host that takes the page and at
    // once asks for the whole listing starts that listing afresh, and this
    // page is no part of it.
    const bool joinPages = s.flat.staticFileListAll.load() != nullptr ||
                           (session.listingUnderWay() && s.wants(RTK_EVENT_STATIC_FILE_LIST_ALL));
    rtk_event e = blankEvent(RTK_EVENT_STATIC_FILE_LIST);
    e.text = listing ? listing : "";
    // The length is reported only together with a real listing; a null listing gives 0.
    e.length = listing ? length : 0;
    e.code = count;
    s.emit(e);
    s.log("SDKService::staticFileList", listing);
    if (!joinPages || !deliveryCurrent()) return;

    // Adds this page to the listing, then either names the next page's offset or hands back the
    // joined text and its total.
    DeviceSession::ListingStep step = session.addListingPage(listing, length, count);
    if (step.requestNext) {
        session.requestFileList(kListPage, step.nextOffset);
        return;
    }
    rtk_event all = blankEvent(RTK_EVENT_STATIC_FILE_LIST_ALL);
    // Points into step.text, which lives until this function returns, so it stays valid through
    // the emit and the log.
    all.text = step.text.c_str();
    all.length = step.text.size();
    all.code = step.total;
    s.emit(all);
    s.log("SDKService::staticFileListAll", step.text.c_str());
}

void SDKService::netConnState(int32_t netState) {
    EventSink& s = session.events();
    rtk_event e = blankEvent(RTK_EVENT_NET_CONN_STATE);
    e.code = netState;
    s.emit(e);
    char text[16];
    formatText(text, sizeof text, "%d", netState);
    s.log("SDKService::netConnState", text);
}

void SDKService::devStorage(uint64_t value1, uint64_t value2) {
    EventSink& s = session.events();
    rtk_event e = blankEvent(RTK_EVENT_DEV_STORAGE);
    e.u.dev_storage = rtk_dev_storage{value1, value2};
    s.emit(e);
    s.log("SDKService::devStorage", "totalStorageSize");
}

namespace {

// A handler bound to its session; it does nothing once the link its reply
// came from was closed.
template <class... Args>
auto bound(DeviceSession& session, void (SDKService::*handler)(Args...)) {
    // Keeps the session by reference, so the session must outlive every handler of the table.
    return [&session, handler](Args... args) {
        // Checked before every call. results, location and staticFileList check again before their
        // later steps.
        if (!deliveryCurrent()) return;
        (SDKService{session}.*handler)(args...);
    };
}

}  // namespace

// Binds all 14 SDKService methods. A handler the table has no SDKService method for stays as
// HandlerTable made it.
HandlerTable serviceHandlers(DeviceSession& session) {
    HandlerTable t;
    t.gga = bound(session, &SDKService::gga);
    t.rawGga = bound(session, &SDKService::rawGga);
    t.gsa = bound(session, &SDKService::gsa);
    t.gst = bound(session, &SDKService::gst);
    t.results = bound(session, &SDKService::results);
    t.mainframe = bound(session, &SDKService::mainframe);
    t.caster = bound(session, &SDKService::caster);
    t.location = bound(session, &SDKService::location);
    t.stationNumber = bound(session, &SDKService::stationNumber);
    t.staticFileParam = bound(session, &SDKService::staticFileParam);
    t.staticFile = bound(session, &SDKService::staticFile);
    t.staticFileList = bound(session, &SDKService::staticFileList);
    t.netConnState = bound(session, &SDKService::netConnState);
    t.devStorage = bound(session, &SDKService::devStorage);
    // The sentence handlers only forward to the host: a sentence whose host
    // callbacks are all unregistered need not be parsed.
    t.sentenceSlotActive = [&session](HandlerSlot slot) {
        const EventSink& s = session.events();
        switch (slot) {
            case HandlerSlot::Gga:
                return s.wants(RTK_EVENT_GGA);
            case HandlerSlot::RawGga:
                return s.wants(RTK_EVENT_RAW_GGA);
            case HandlerSlot::Gsa:
                return s.wants(RTK_EVENT_GSA);
            case HandlerSlot::Gst:
                return s.wants(RTK_EVENT_GST);
            // Every other slot is always active, so its replies are always parsed.
            default:
                return true;
        }
    };
    return t;
}

}  // namespace rtk
