// One initialised library, from init() to unInit(): the device link manager
// (driven on the shared event loop), the codec with its handlers, the
// heartbeat, and what the configuration sequence and the directory listing
// keep between replies.
//
// A callback of the loop holds the session while it runs, so a session
// stopped from inside one of its own callbacks stays valid until that
// callback has returned. init() after unInit() makes a new session; one
// stopped from a callback ends beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/event_sink.h"
#include "api/periodic_timer.h"
#include "protocol/device_codec.h"
#include "protocol/device_modes.h"
#include "socket/link_manager.h"
#include "socket/shared_loop.h"
#include "socket/worker_thread.h"

namespace rtk {

// settingMode before any configuration export: selects no configuration row.
inline constexpr uint32_t kSettingModeNone = toNumber(SettingMode::None);
inline constexpr std::chrono::milliseconds kPollPeriod{100};
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{10000};
// Pages of the directory are asked for 8 entries at a time; the wire carries
// the offset in 16 bits, so paging ends before it would wrap.
inline constexpr uint32_t kListPage = 8;
inline constexpr uint32_t kListOffsetLimit = 0xFFFF;

struct CasterValues {
    std::string address;
    uint16_t port = 0;
    std::string user;
    std::string password;
    std::string mountPoint;
};

struct BaseValues {
    double latitude = 0, longitude = 0, value3 = 0, value4 = 0, value5 = 0;
    uint32_t setting1 = 0, setting2 = 0, setting3 = 0, setting4 = 0;
};

struct RecordingValues {
    std::string fileName;
    uint16_t value = 0;
    uint32_t param1 = 0, param2 = 0;
};

// What the host gave to the configuration export under way (and to the
// recording under way). Every command of the sequence is encoded from the
// receiver's last reported values with these laid over them, so a reply that
// arrives in between (to an earlier read, or the end of the handshake) never
// puts the receiver's old values back into a command. Replies still update
// the model, and with it what the callbacks report.
struct ConfigurationValues {
    uint8_t workMode = 0;
    uint8_t linkMedium = 0;
    std::optional<CasterValues> caster;
    std::optional<BaseValues> base;
    std::optional<std::string> stationNumber;
};

class DeviceSession {
  public:
    explicit DeviceSession(std::shared_ptr<EventSink> sink);
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Drives the device link on the shared event loop (nothing after stop()).
    void start(const std::shared_ptr<DeviceSession>& self);
    // Closes the link, ends every pause, look-up and connect attempt, stops
    // the heartbeat. With `wait` (a host thread) it waits for a callback of
    // this link still running on the loop. The session's use of the loop
    // ends when the session is destroyed.
    void stop(bool wait);
    // Process exit: the same signals, waiting for nothing (the loop itself is
    // stopped by stopSharedLoopAtExit()).
    void stopAtExit(std::chrono::steady_clock::time_point deadline);

    LinkManager& link() { return *link_; }
    EventSink& events() { return *sink_; }
    DeviceCodec& codec() { return *codec_; }

    // The device link id connectDevice configured: 1, 0 for none, -1 failed.
    std::atomic<int32_t> linkId{0};
    std::atomic<uint32_t> settingMode{kSettingModeNone};
    std::atomic<bool> handshakePending{false};
    PeriodicTimer heartbeat;

    // Sends on the device link: the length sent; 0 when no link is
    // configured (nothing sent); -1 when it could not be sent.
    int32_t sendRaw(const uint8_t* bytes, std::size_t length);
    // sendRaw for a command frame (counted as a command when it went out).
    int32_t sendFrame(const uint8_t* frame, std::size_t length);
    // A new connection is being asked for (connectDevice): the next
    // connection made is no reconnection.
    void linkConfigured() { connectionsOfLink_.store(0); }
    // Encodes a command from the model and sends it (-1 also when it cannot
    // be encoded).
    int32_t sendCommand(const char* name, std::size_t capacity = 4096);

    // Starts a configuration: settingMode, the values laid into the model and
    // kept for the rest of the sequence, "SetDeviceParam" encoded into frame.
    // Returns the frame length or -1.
    int32_t beginConfiguration(uint32_t mode, ConfigurationValues values, uint8_t* frame,
                               std::size_t capacity);
    // Starts a recording: the values laid into the model and kept for
    // "CreateStaticFile", "SetStaticFileParam" encoded into frame.
    int32_t beginRecording(RecordingValues values, uint8_t* frame, std::size_t capacity);
    // Sends the next command of the configuration or recording under way.
    int32_t sendSequenceCommand(const char* name);

    // Directory listing: one page request (the send result); the accumulation of a whole
    // listing, started afresh by restartListing().
    int32_t requestFileList(uint32_t count, uint32_t offset);
    void restartListing();
    // A whole listing was asked for and has not finished. Pages are joined
    // into one while the flat API's OnStaticFileListAll is registered (also
    // for pages the host asks for itself), and otherwise only while a whole
    // listing is under way.
    bool listingUnderWay() const { return listingUnderWay_.load(); }
    struct ListingStep {
        bool requestNext = false;  // ask for the page at nextOffset
        uint32_t nextOffset = 0;
        bool finished = false;  // the listing is whole: text and total
        std::string text;
        int32_t total = 0;
    };
    ListingStep addListingPage(const char* listing, uint32_t length, int32_t count);

    // Inside a handler of a received unit, on the loop: the delivery of the
    // rest of the block (its later units, then the block's own report) and
    // the link's reading stop for `d`; then `then` runs and the delivery goes
    // on, in order. A close meanwhile ends it all without a report. False
    // (nothing done) outside such a handler.
    bool holdDelivery(std::chrono::milliseconds d, std::function<void()> then);

  private:
    void releaseHeld(const std::function<void()>& then);
    std::function<void()> releaser(std::function<void()> then);  // runs releaseHeld as the link's event
    void onConnected();
    void onData(const uint8_t* bytes, int32_t length);
    void onError(const char* message, int32_t code);
    void requestStop();
    void publishScanCounters();
    static void onDiagnostic(void* self, const char* line, bool toStandardError);

    std::shared_ptr<EventSink> sink_;
    std::atomic<uint64_t> connectionsOfLink_{0};
    std::shared_ptr<LinkManager> link_;
    std::unique_ptr<DeviceCodec> codec_;

    std::mutex pollMutex_;
    bool stopping_ = false;  // guarded by pollMutex_
    bool started_ = false;   // guarded by pollMutex_
    std::optional<SharedLoopUse> loopUse_;
    // The block whose delivery a handler holds (loop thread only).
    std::vector<uint8_t> heldBlock_;

    std::mutex valuesMutex_;
    std::optional<ConfigurationValues> configuration_;
    std::optional<RecordingValues> recording_;

    std::mutex listingMutex_;
    uint32_t listingOffset_ = 0;
    std::atomic<bool> listingUnderWay_{false};
    std::string listingText_;
};

}  // namespace rtk
