// Where a session's events go: the flat API's callbacks (the default
// session), the session's event callback with the host's user data, and the
// session's pull queue. Every event of a session, from its device link, its
// caster requests and its exports, passes through emit() as one rtk_event.
//
// emit() delivers nothing once the device-link delivery it belongs to is no
// longer current (see host_call.h) or the process is exiting; it holds no lock
// while host code runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/event_queue.h"
#include "api/rtkhost_session.h"

namespace rtk {

// The flat API's callbacks.
struct Callbacks {
    std::atomic<ConnectCallBack> connect{nullptr};
    std::atomic<ResultCallBack> result{nullptr};
    std::atomic<LogMsgCallBack> log{nullptr};
    std::atomic<ReceiveBytesCallBack> receiveBytes{nullptr};
    std::atomic<GGACallBack> gga{nullptr};
    std::atomic<RawGGACallBack> rawGga{nullptr};
    std::atomic<GSACallBack> gsa{nullptr};
    std::atomic<GSTCallBack> gst{nullptr};
    std::atomic<OnMainframe> mainframe{nullptr};
    std::atomic<OnCaster> caster{nullptr};
    std::atomic<OnLocation> location{nullptr};
    std::atomic<OnStationNumber> stationNumber{nullptr};
    std::atomic<OnStaticFile> staticFile{nullptr};
    std::atomic<OnStaticFileList> staticFileList{nullptr};
    std::atomic<OnStaticFileListAll> staticFileListAll{nullptr};
    std::atomic<OnNetConnState> netConnState{nullptr};
    std::atomic<OnDevStorage> devStorage{nullptr};
    std::atomic<OnSourceNodeList> sourceNodeList{nullptr};
    std::atomic<OnStaticFileParam> staticFileParam{nullptr};
    std::atomic<OnSourceTable> sourceTable{nullptr};
};

// rtk_counters as atomics, written on the library's threads.
struct Counters {
    std::atomic<uint64_t> bytesIn{0}, bytesOut{0}, frames{0}, sentences{0}, badChecksums{0}, bytesDropped{0},
        connects{0}, reconnects{0}, commandsSent{0}, outcomesAccepted{0}, outcomesFailed{0};
};

// The log tag of the transport's diagnostic lines.
inline constexpr const char* kTransportTag = "transport";

class EventSink {
  public:
    // Diagnostic lines: printed when printDiagnostics, log events when
    // logDiagnostics (the flat API keeps its log to the library's own lines).
    EventSink(bool printDiagnostics, bool logDiagnostics)
        : printDiagnostics_(printDiagnostics), logDiagnostics_(logDiagnostics) {}
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    Callbacks flat;
    Counters counters;

    void setCallback(rtk_event_fn fn, void* user);
    // Makes the pull queue; false when the system refused its signal.
    bool enableQueue(uint32_t capacity);
    EventQueue* queue() { return queue_.get(); }

    // Whether an event of this kind reaches anyone (the flat callback of the
    // kind, the event callback or the queue): work that only serves the host
    // is skipped otherwise.
    bool wants(int32_t kind) const;
    void emit(const rtk_event& event);

    void connect(const char* message, int32_t code);
    void result(const char* text, int32_t value);
    // The outcome of a configuration, recording or deletion (the receiver's
    // status byte, 0 for acceptance, or -1 for a refusal): counted, then
    // reported as a result.
    void outcome(const char* name, int32_t value);
    void log(const char* tag, const char* message);
    void log(const char* tag, const std::string& message) { log(tag, message.c_str()); }
    void bytes(const uint8_t* bytes, int32_t length);
    // A line of the transport: printed when asked, and a log event.
    void diagnostic(const char* line, bool toStandardError);

    void fill(rtk_counters& out) const;

  private:
    void callFlat(const rtk_event& e);

    const bool printDiagnostics_;
    const bool logDiagnostics_;
    mutable std::mutex mutex_;  // fn_ and user_
    rtk_event_fn fn_ = nullptr;
    void* user_ = nullptr;
    std::atomic<bool> hasCallback_{false};
    std::unique_ptr<EventQueue> queue_;  // set once, before any event
};

// An event record with every field empty ("" texts).
rtk_event blankEvent(int32_t kind);

}  // namespace rtk
