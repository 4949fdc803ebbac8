// A session: one receiver with its settings, its event sink, its device
// session (from start to stop) and its caster request. The flat API is the
// default session; the session API makes as many as the host wants.
//
// Locking: one mutex guards the pointers and the settings and is only ever
// held for a few instructions: never while waiting for a thread and never
// while host code runs. Objects that threads share are held by shared_ptr and
// handed out as copies, so an export racing stop() never uses a freed object.
//
// The default session lives in static storage and is never destroyed: a
// library thread may still be inside a host callback when the process exits,
// and must find valid state when it returns. Every session stops at process
// exit (or when the library is unloaded without unInit).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/device_session.h"
#include "api/event_sink.h"
#include "api/host_call.h"

namespace rtk {

inline constexpr const char* kDefaultDeviceHost = "192.168.1.1";
inline constexpr uint16_t kDefaultDevicePort = 4545;
inline constexpr const char* kDefaultIdentity1 = "76697388";
inline constexpr const char* kDefaultCredential = "604183";
inline constexpr const char* kDefaultIdentity2 = "6163140266";
inline constexpr uint8_t kLinkFlag = 1;
// Process exit: how long the library waits in all for its threads that are
// not inside host code.
inline constexpr std::chrono::milliseconds kExitWait{1000};

struct LinkSettings {
    // As the host gave it (up to kMaxHostText characters kept), so that a
    // name too long for the link is refused instead of cut to another name.
    std::string host = kDefaultDeviceHost;
    uint16_t port = kDefaultDevicePort;
    std::string identity1 = kDefaultIdentity1;
    std::string credential = kDefaultCredential;
    std::string identity2 = kDefaultIdentity2;
    // getSourceNode's caster credentials (empty user: none).
    std::string casterUser;
    std::string casterPassword;
};
inline constexpr std::size_t kMaxHostText = 255;

struct SessionOptions {
    bool printDiagnostics = true;
    bool logDiagnostics = false;
    uint32_t queueCapacity = 0;
    std::chrono::milliseconds connectTimeout{0};  // 0: the link's default
    std::chrono::milliseconds sendTimeout{0};
};

class SourceNodeClient;
class SourceTableReader;

class Session {
  public:
    // Use create() (or defaultSession()): every session is registered for
    // the stop at process exit.
    Session(SessionOptions options, std::shared_ptr<EventSink> sink);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A registered session; null when the process is exiting or the queue's
    // signal could not be made.
    static std::shared_ptr<Session> create(SessionOptions options);

    EventSink& events() { return *sink_; }
    const std::shared_ptr<EventSink>& sink() const { return sink_; }
    Callbacks& callbacks() { return sink_->flat; }

    // init() and unInit() of the flat API.
    int32_t start();
    int32_t stop();
    bool started();
    // Process exit: every library thread of the session is asked to stop,
    // and those that are not inside host code are waited for until
    // `deadline` at the most.
    void stopAtExit(std::chrono::steady_clock::time_point deadline);

    // The device session from start() to stop(); null otherwise.
    std::shared_ptr<DeviceSession> device();
    // Makes `client` the one source-table request, ending the earlier one
    // without waiting for it. False (and the client is not kept) when the
    // session is not started.
    bool setSourceNode(std::shared_ptr<SourceNodeClient> client);

    LinkSettings settings();
    void setDeviceAddress(const char* host, uint16_t port);
    void setLinkIdentity(const char* identity1, const char* credential, const char* identity2);
    void setCasterCredentials(std::string user, std::string password);

    void log(const char* tag, const char* message) { sink_->log(tag, message); }
    void log(const char* tag, const std::string& message) { log(tag, message.c_str()); }

  private:
    friend void stopAllAtExit();
    friend Session& defaultSession();
    bool enlist();

    const SessionOptions options_;
    const std::shared_ptr<EventSink> sink_;

    std::mutex mutex_;  // the members below; held briefly only
    std::shared_ptr<DeviceSession> device_;
    std::shared_ptr<SourceNodeClient> sourceNode_;
    LinkSettings settings_;
    int stopsUnderWay_ = 0;  // stop() calls still stopping their device session
    std::condition_variable stopsDone_;

    // The list of sessions for the stop at process exit (guarded by its
    // lock): the links, whether this one is on it, a weak pointer to itself
    // (made by create()), and itself once the exit stop has kept it.
    Session* previous_ = nullptr;
    Session* next_ = nullptr;
    bool listed_ = false;
    bool permanent_ = false;  // the default session
    std::weak_ptr<Session> self_;
    std::shared_ptr<Session> keptAtExit_;
};

// The flat API's session (never destroyed).
Session& defaultSession();

// Process exit: no host callback starts any more and every session stops
// (a second at the most in all for the threads not inside host code).
void stopAllAtExit();
bool processExiting();

// A source-table reply, handed to the session's OnSourceTable and events.
void onSourceTable(EventSink& sink, const SourceTableReader& reply);

}  // namespace rtk
