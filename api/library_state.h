// The one process-wide library state: callback registry, settings, the device
// link and its polling thread, the codec, the heartbeat.
//
// Objects that threads share (link manager, codec) are held by shared_ptr and
// handed out as copies, so an export racing unInit never uses a freed object.
// No internal lock is held while a host callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/periodic_timer.h"
#include "api/rtkhost.h"
#include "protocol/device_codec.h"
#include "socket/link_manager.h"

namespace rtk {

// settingMode before any configuration export: selects no configuration row.
inline constexpr uint32_t kSettingModeNone = toNumber(SettingMode::None);

inline constexpr const char* kDefaultDeviceHost = "192.168.1.1";
inline constexpr uint16_t kDefaultDevicePort = 4545;
inline constexpr const char* kDefaultIdentity1 = "76697388";
inline constexpr const char* kDefaultCredential = "604183";
inline constexpr const char* kDefaultIdentity2 = "6163140266";
inline constexpr uint8_t kLinkFlag = 1;
inline constexpr std::chrono::milliseconds kPollPeriod{100};
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{10000};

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

// Calls the callback in `slot` when one is registered.
template <class Fn, class... Args>
void notify(const std::atomic<Fn>& slot, Args&&... args) {
    if (Fn fn = slot.load()) fn(std::forward<Args>(args)...);
}

struct LinkSettings {
    std::string host = kDefaultDeviceHost;
    uint16_t port = kDefaultDevicePort;
    std::string identity1 = kDefaultIdentity1;
    std::string credential = kDefaultCredential;
    std::string identity2 = kDefaultIdentity2;
    // getSourceNode's caster credentials (empty user: none).
    std::string casterUser;
    std::string casterPassword;
};

class SourceNodeClient;
class SourceTableReader;

class LibraryState {
  public:
    static LibraryState& instance();
    ~LibraryState();

    Callbacks callbacks;
    std::atomic<int32_t> deviceLinkId{0};
    std::atomic<uint32_t> settingMode{kSettingModeNone};
    std::atomic<bool> handshakePending{false};
    PeriodicTimer heartbeat;

    // Static-file list accumulation (polling thread only).
    uint32_t staticFileListOffset = 0;
    std::string staticFileListText;

    int32_t init();
    int32_t unInit();
    bool initialised() const { return running_.load(); }

    std::shared_ptr<LinkManager> deviceLink();
    std::shared_ptr<DeviceCodec> codec();
    std::shared_ptr<SourceNodeClient> sourceNode();
    // Makes `client` the one source-table worker, stopping the earlier one.
    // False (and the client is not kept) once unInit has begun.
    bool setSourceNode(std::shared_ptr<SourceNodeClient> client);

    LinkSettings settings();
    void setDeviceAddress(const char* host, uint16_t port);
    void setLinkIdentity(const char* identity1, const char* credential, const char* identity2);
    void setCasterCredentials(std::string user, std::string password);

    // Log line through the host's log callback.
    void log(const char* tag, const char* message) { notify(callbacks.log, tag, message); }

  private:
    LibraryState() = default;
    void pollLoop(std::shared_ptr<LinkManager> link);
    void stopEverything();

    std::mutex lifecycle_;  // init and unInit
    std::mutex objects_;    // the pointers below and the settings
    std::shared_ptr<LinkManager> link_;
    std::shared_ptr<DeviceCodec> codec_;
    std::shared_ptr<SourceNodeClient> sourceNode_;
    LinkSettings settings_;

    std::atomic<bool> running_{false};
    std::mutex pollMutex_;
    std::condition_variable pollWake_;
    bool stopPolling_ = false;
    std::thread poller_;
};

// Encodes the named command (under the codec lock) and sends it on the device
// link. Returns the send result, or -1 when it cannot be encoded.
int32_t sendCommand(const char* name, std::size_t capacity = 4096);
// Sends raw bytes on the device link.
int32_t sendRaw(const uint8_t* bytes, std::size_t length);

// The service handlers for the codec's table.
HandlerTable serviceHandlers();

// Events of the device link.
void onDeviceConnected(int32_t linkId, const char* address, int32_t port1, int32_t port2);
void onDeviceData(int32_t linkId, uint32_t a, uint32_t b, const uint8_t* bytes, int32_t length);
void onDeviceError(int32_t linkId, const char* message, int32_t code);
void onDeviceLog(int32_t linkId, const char* message);

// A source-table reply, handed to the host's OnSourceTable.
void onSourceTable(const SourceTableReader& reply);

}  // namespace rtk
