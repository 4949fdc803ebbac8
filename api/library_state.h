// The one process-wide library state: callback registry, settings, the
// session of the initialised library, the source-table client, init and
// unInit, and the stop at process exit.
//
// Locking: one mutex guards the pointers and the settings and is only ever
// held for a few instructions: never while waiting for a thread and never
// while host code runs. Objects that threads share are held by shared_ptr and
// handed out as copies, so an export racing unInit never uses a freed object.
//
// The state lives in static storage and is never destroyed: a library thread
// may still be inside a host callback when the process exits, and must find
// valid state when it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/device_session.h"
#include "api/host_call.h"
#include "api/rtkhost.h"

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

class SourceNodeClient;
class SourceTableReader;

class LibraryState {
  public:
    static LibraryState& instance();

    Callbacks callbacks;

    int32_t init();
    int32_t unInit();
    bool initialised();
    // Process exit (or unloading without unInit): no host callback starts
    // any more, every library thread is asked to stop, and those that are
    // not inside host code are waited for, a second at the most in all.
    void stopAtExit();

    // The session of the initialised library; null before init and after
    // unInit.
    std::shared_ptr<DeviceSession> session();
    // Makes `client` the one source-table request, ending the earlier one
    // without waiting for it. False (and the client is not kept) when the
    // library is not initialised.
    bool setSourceNode(std::shared_ptr<SourceNodeClient> client);

    LinkSettings settings();
    void setDeviceAddress(const char* host, uint16_t port);
    void setLinkIdentity(const char* identity1, const char* credential, const char* identity2);
    void setCasterCredentials(std::string user, std::string password);

    // Log line through the host's log callback.
    void log(const char* tag, const char* message) { notify(callbacks.log, tag, message); }
    void log(const char* tag, const std::string& message) { log(tag, message.c_str()); }

  private:
    LibraryState() = default;
    ~LibraryState() = default;

    std::mutex mutex_;  // the members below; held briefly only
    std::shared_ptr<DeviceSession> session_;
    std::shared_ptr<SourceNodeClient> sourceNode_;
    LinkSettings settings_;
    bool exiting_ = false;
    int stopsUnderWay_ = 0;  // unInit calls still stopping their session
    std::condition_variable stopsDone_;
};

// A source-table reply, handed to the host's OnSourceTable.
void onSourceTable(const SourceTableReader& reply);

}  // namespace rtk
