/*
 * Builds rtk_event values from the session's reports and hands each one to up to three consumers:
 * the per-kind flat callbacks, one general callback with its user pointer, and an optional pull
 * queue. The helpers connect, result, log and bytes fill an event from blankEvent and pass it to
 * emit. log and bytes first ask wants, so no event is built when no consumer takes that kind. The
 * sink also prints or logs transport diagnostics and copies its counters into an rtk_counters
 * snapshot.
 */
#include "api/event_sink.h"

#include <cstdio>
#include <cstring>

#include "api/host_call.h"

namespace rtk {

// Text and tag start as empty strings rather than null, so consumers can read them for any kind.
rtk_event blankEvent(int32_t kind) {
    rtk_event e{};
    e.kind = kind;
    e.text = "";
    e.tag = "";
    return e;
}

// The lock keeps fn_ and user_ paired, so emit never reads one without the other. hasCallback_
// lets emit skip the lock when no callback is set.
void EventSink::setCallback(rtk_event_fn fn, void* user) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn_ = fn;
    user_ = user;
    hasCallback_.store(fn != nullptr);
}

bool EventSink::enableQueue(uint32_t capacity) {
    queue_ = EventQueue::create(capacity);
    return queue_ != nullptr;
}

bool EventSink::wants(int32_t kind) const {
    // A queue or a general callback takes every kind, so only when neither exists does the kind's
    // flat callback decide. Unknown kinds are never wanted.
    if (queue_ || hasCallback_.load(std::memory_order_relaxed)) return true;
    switch (kind) {
        case RTK_EVENT_CONNECT:
            return flat.connect.load() != nullptr;
        case RTK_EVENT_RESULT:
            return flat.result.load() != nullptr;
        case RTK_EVENT_LOG:
            return flat.log.load() != nullptr;
        case RTK_EVENT_BYTES:
            return flat.receiveBytes.load() != nullptr;
        case RTK_EVENT_GGA:
            return flat.gga.load() != nullptr;
        case RTK_EVENT_RAW_GGA:
            return flat.rawGga.load() != nullptr;
        case RTK_EVENT_GSA:
            return flat.gsa.load() != nullptr;
        case RTK_EVENT_GST:
            return flat.gst.load() != nullptr;
        case RTK_EVENT_MAINFRAME:
            return flat.mainframe.load() != nullptr;
        case RTK_EVENT_CASTER:
            return flat.caster.load() != nullptr;
        case RTK_EVENT_LOCATION:
            return flat.location.load() != nullptr;
        case RTK_EVENT_STATION_NUMBER:
            return flat.stationNumber.load() != nullptr;
        case RTK_EVENT_STATIC_FILE:
            return flat.staticFile.load() != nullptr;
        case RTK_EVENT_STATIC_FILE_LIST:
            return flat.staticFileList.load() != nullptr;
        case RTK_EVENT_STATIC_FILE_LIST_ALL:
            return flat.staticFileListAll.load() != nullptr;
        case RTK_EVENT_NET_CONN_STATE:
            return flat.netConnState.load() != nullptr;
        case RTK_EVENT_DEV_STORAGE:
            return flat.devStorage.load() != nullptr;
        case RTK_EVENT_SOURCE_NODE_LIST:
            return flat.sourceNodeList.load() != nullptr;
        case RTK_EVENT_SOURCE_TABLE:
            return flat.sourceTable.load() != nullptr;
        case RTK_EVENT_STATIC_FILE_PARAM:
            return flat.staticFileParam.load() != nullptr;
        default:
            return false;
    }
}

void EventSink::emit(const rtk_event& e) {
    // Each consumer runs host code that may end the delivery, so deliveryCurrent is checked again
    // before the general callback and before the queue.
    if (!deliveryCurrent()) return;
    callFlat(e);
    if (hasCallback_.load()) {
        rtk_event_fn fn;
        void* user;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fn = fn_;
            user = user_;
        }
        if (fn && deliveryCurrent()) {
            // The call runs inside HostCodeScope, and hostCallsOpen is asked within it. fn
            // receives a pointer to the caller's event, not a copy; only the queue copies.
            const HostCodeScope inHost;
            if (hostCallsOpen()) fn(user, &e);
        }
    }
    if (queue_ && deliveryCurrent()) queue_->push(e);
}

void EventSink::callFlat(const rtk_event& e) {
    switch (e.kind) {
        case RTK_EVENT_CONNECT:
            notify(flat.connect, e.text, e.code);
            break;
        case RTK_EVENT_RESULT:
            notify(flat.result, e.text, e.code);
            break;
        case RTK_EVENT_LOG:
            notify(flat.log, e.tag, e.text);
            break;
        case RTK_EVENT_BYTES:
            // The flat receiveBytes callback takes a 32-bit length, so the 64-bit length is
            // narrowed here.
            notify(flat.receiveBytes, e.bytes, static_cast<int32_t>(e.length));
            break;
        case RTK_EVENT_GGA: {
            const rtk_gga& g = e.u.gga;
            notify(flat.gga, g.utc_time, g.latitude, g.north_south, g.longitude, g.east_west, g.fix_quality,
                   g.satellites, static_cast<float>(g.hdop), g.altitude, g.geoid_separation, g.diff_age,
                   g.diff_station);
            break;
        }
        case RTK_EVENT_RAW_GGA:
            notify(flat.rawGga, e.text, e.length);
            break;
        case RTK_EVENT_GSA: {
            const rtk_gsa& g = e.u.gsa;
            const int32_t* s = g.satellites;
            // The flat GSA callback takes the twelve satellite numbers as separate arguments, s[0]
            // to s[11].
            notify(flat.gsa, g.mode, g.fix, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10],
                   s[11], g.pdop, g.hdop, g.vdop);
            break;
        }
        case RTK_EVENT_GST:
            notify(flat.gst, e.u.gst.latitude_error, e.u.gst.longitude_error, e.u.gst.altitude_error);
            break;
        case RTK_EVENT_MAINFRAME: {
            const rtk_mainframe& m = e.u.mainframe;
            notify(flat.mainframe, m.work_mode, m.link_medium, m.serial_number, static_cast<uint8_t>(m.flag),
                   m.byte13, m.byte14, m.byte16, m.date, m.byte27, m.byte28);
            break;
        }
        case RTK_EVENT_CASTER: {
            const rtk_caster& c = e.u.caster;
            notify(flat.caster, c.address, c.port, c.user, c.password, c.mount_point, c.data_link_option);
            break;
        }
        case RTK_EVENT_LOCATION: {
            const rtk_location& l = e.u.location;
            notify(flat.location, l.latitude, l.longitude, l.value3, l.value4, l.value5, l.setting1,
                   l.setting2, l.setting3, l.setting4);
            break;
        }
        case RTK_EVENT_STATION_NUMBER:
            notify(flat.stationNumber, e.text);
            break;
        case RTK_EVENT_STATIC_FILE: {
            const rtk_static_file& f = e.u.static_file;
            notify(flat.staticFile, f.file_name, f.value8, f.record_value, f.date_time);
            break;
        }
        case RTK_EVENT_STATIC_FILE_LIST:
            notify(flat.staticFileList, e.text, e.code);
            break;
        case RTK_EVENT_STATIC_FILE_LIST_ALL:
            notify(flat.staticFileListAll, e.text, e.code);
            break;
        case RTK_EVENT_NET_CONN_STATE:
            notify(flat.netConnState, e.code);
            break;
        case RTK_EVENT_DEV_STORAGE:
            notify(flat.devStorage, e.u.dev_storage.value1, e.u.dev_storage.value2);
            break;
        case RTK_EVENT_SOURCE_NODE_LIST:
            notify(flat.sourceNodeList, e.u.source_nodes.records, e.code);
            break;
        case RTK_EVENT_SOURCE_TABLE:
            notify(flat.sourceTable, e.u.source_table.streams, e.code, e.u.source_table.outcome, e.text);
            break;
        case RTK_EVENT_STATIC_FILE_PARAM:
            notify(flat.staticFileParam, e.code);
            break;
        default:
            break;
    }
}

void EventSink::connect(const char* message, int32_t code) {
    rtk_event e = blankEvent(RTK_EVENT_CONNECT);
    e.text = message ? message : "";
    // length is the message length without its NUL, and OwnedEvent uses it when copying the text.
    e.length = std::strlen(e.text);
    e.code = code;
    emit(e);
}

void EventSink::result(const char* text, int32_t value) {
    rtk_event e = blankEvent(RTK_EVENT_RESULT);
    e.text = text ? text : "";
    e.length = std::strlen(e.text);
    e.code = value;
    emit(e);
}

void EventSink::outcome(const char* name, int32_t value) {
    // A value of zero counts as accepted and any other value as failed. For example, value -1 adds
    // one to outcomesFailed before the result event goes out.
    auto& counter = value == 0 ? counters.outcomesAccepted : counters.outcomesFailed;
    counter.fetch_add(1, std::memory_order_relaxed);
    result(name, value);
}

void EventSink::log(const char* tag, const char* message) {
    if (!wants(RTK_EVENT_LOG)) return;
    rtk_event e = blankEvent(RTK_EVENT_LOG);
    e.tag = tag ? tag : "";
    e.text = message ? message : "";
    e.length = std::strlen(e.text);
    emit(e);
}

void EventSink::bytes(const uint8_t* bytes, int32_t length) {
    if (!wants(RTK_EVENT_BYTES)) return;
    rtk_event e = blankEvent(RTK_EVENT_BYTES);
    // A null block is replaced by a static one-byte buffer, so e.bytes is never null. A negative
    // length becomes 0, so none of that buffer is read.
    static const uint8_t kNone[1] = {};
    e.bytes = bytes ? bytes : kNone;
    e.length = length > 0 ? static_cast<uint64_t>(length) : 0;
    emit(e);
}

void EventSink::diagnostic(const char* line, bool toStandardError) {
    // Printing and logging are independent of each other: a line can go to stdout or stderr, to a
    // log event, to both, or to neither.
    if (printDiagnostics_) {
        std::FILE* stream = toStandardError ? stderr : stdout;
        std::fputs(line, stream);
        std::fflush(stream);
    }
    if (!logDiagnostics_) return;
    // The event carries the line without its line end.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    log(kTransportTag, text);
}

void EventSink::fill(rtk_counters& out) const {
    // Each counter is loaded separately, so the snapshot's values may come from slightly different
    // moments.
    out.bytes_in = counters.bytesIn.load();
    out.bytes_out = counters.bytesOut.load();
    out.frames = counters.frames.load();
    out.sentences = counters.sentences.load();
    out.bad_checksums = counters.badChecksums.load();
    out.bytes_dropped = counters.bytesDropped.load();
    out.connects = counters.connects.load();
    out.reconnects = counters.reconnects.load();
    out.commands_sent = counters.commandsSent.load();
    out.outcomes_accepted = counters.outcomesAccepted.load();
    out.outcomes_failed = counters.outcomesFailed.load();
    // Without a queue, both event counts read 0.
    out.events_queued = queue_ ? queue_->queued() : 0;
    out.events_dropped = queue_ ? queue_->dropped() : 0;
}

}  // namespace rtk
