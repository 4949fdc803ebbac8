#include "api/device_session.h"

#include <vector>

#include "api/host_call.h"
#include "api/sdk_service.h"
#include "socket/timing.h"

namespace rtk {
namespace {

inline constexpr std::chrono::milliseconds kPauseAfterConnect{4000};

void layConfiguration(const ConfigurationValues& v, ParamModel& m) {
    setWorkMode(m, v.workMode, v.linkMedium);
    if (v.caster) {
        const CasterValues& c = *v.caster;
        setCasterSettings(m, c.address.c_str(), c.port, c.user.c_str(), c.password.c_str(),
                          c.mountPoint.c_str(), 0);
    }
    if (v.base) {
        const BaseValues& b = *v.base;
        setBasePosition(m, b.latitude, b.longitude, b.value3, b.value4, b.value5, b.setting1, b.setting2,
                        b.setting3, b.setting4);
    }
    if (v.stationNumber) setStationNumber(m, v.stationNumber->c_str());
}

void layRecording(const RecordingValues& v, ParamModel& m) {
    setStaticFileName(m, v.fileName.c_str(), v.value);
    setStaticParams(m, v.param1, v.param2);
}

}  // namespace

DeviceSession::DeviceSession(std::shared_ptr<EventSink> sink)
    : sink_(std::move(sink)),
      link_(std::make_shared<LinkManager>()),
      codec_(std::make_unique<DeviceCodec>(serviceHandlers(*this))) {
    // Each event is one delivery: once the link is closed, nothing more of it
    // reaches the host. The loop holds the session during events.
    link_->setEvents(
        [this](int32_t, const char*, int32_t, int32_t) {
            const DeliveryScope delivery(link_.get());
            runGuarded([&] { onConnected(); });
        },
        [this](int32_t, uint32_t, uint32_t, const uint8_t* bytes, int32_t length) {
            const DeliveryScope delivery(link_.get());
            runGuarded([&] { onData(bytes, length); });
        },
        [this](int32_t, const char* message, int32_t code) {
            const DeliveryScope delivery(link_.get());
            runGuarded([&] { onError(message, code); });
        });
    // A failed connect attempt names its cause on the log at once.
    link_->setLogEvent([this](int32_t, const char* message) {
        const DeliveryScope delivery(link_.get());
        runGuarded([&] { sink_->log("sdk connectDevice", message); });
    });
}

DeviceSession::~DeviceSession() {
    requestStop();
    link_->shutdown(false);
    heartbeat.expire();
    // Before the use of the loop ends (a member after this body): the last
    // use stops the loop, joined on a host thread.
    link_->detachLoop();
    cleanupLinks(link_.get());  // balances the start of the socket library
}

void DeviceSession::start(const std::shared_ptr<DeviceSession>& self) {
    std::lock_guard<std::mutex> lock(pollMutex_);
    if (stopping_ || started_) return;
    started_ = true;
    loopUse_.emplace();
    if (!loopUse_->loop()) {
        logOut("the event loop could not be started\n");
        return;
    }
    // The transport's lines are this session's.
    link_->driveOnLoop(*loopUse_->loop(), self, &DeviceSession::onDiagnostic, this);
}

void DeviceSession::requestStop() {
    std::lock_guard<std::mutex> lock(pollMutex_);
    stopping_ = true;
}

void DeviceSession::stop(bool wait) {
    requestStop();
    // Ends pauses, look-ups and connect attempts and closes the link; on a
    // host thread also waits for an event of this link running on the loop.
    link_->shutdown(wait);
    linkId.store(0);
    heartbeat.expire();
    // The session's use of the loop ends with the session (the link's state
    // on the loop refers to it until then), which a callback of the loop may
    // still hold for a moment: a host thread's unInit waits for that.
    std::lock_guard<std::mutex> lock(pollMutex_);
    if (loopUse_) loopUse_->markLeaving();
}

void DeviceSession::stopAtExit(std::chrono::steady_clock::time_point deadline) {
    requestStop();
    link_->shutdownAtExit();
    heartbeat.stopAtExit(deadline);
}

void DeviceSession::onDiagnostic(void* self, const char* line, bool toStandardError) {
    static_cast<DeviceSession*>(self)->sink_->diagnostic(line, toStandardError);
}

void DeviceSession::publishScanCounters() {
    const ScanStats& stats = codec_->scanner().stats();
    Counters& c = sink_->counters;
    c.frames.store(stats.frames, std::memory_order_relaxed);
    c.sentences.store(stats.sentences, std::memory_order_relaxed);
    c.badChecksums.store(stats.badChecksums, std::memory_order_relaxed);
    c.bytesDropped.store(stats.droppedBytes, std::memory_order_relaxed);
}

void DeviceSession::onConnected() {
    sink_->counters.connects.fetch_add(1, std::memory_order_relaxed);
    if (connectionsOfLink_.fetch_add(1) > 0)
        sink_->counters.reconnects.fetch_add(1, std::memory_order_relaxed);
    handshakePending.store(true);
    // A new connection is a new stream: the cut tail of the last one (a unit
    // the link dropped halfway) must not swallow its first bytes.
    codec_->scanner().reset();
    codec_->dropHeld();
    heldBlock_.clear();
    sendCommand("GetDeviceParam", 20);
    heartbeat.start(kHeartbeatPeriod, [this] { sendCommand("SetHeartBeat", 20); });
    // The receiver needs time before the first read of the new connection.
    // The pause ends early when the link is closed.
    if (!link_->holdReading(kPauseAfterConnect, nullptr)) link_->pause(kPauseAfterConnect);
}

void DeviceSession::onData(const uint8_t* bytes, int32_t length) {
    if (length > 0)
        sink_->counters.bytesIn.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
    feed(*codec_, bytes, length);
    if (codec_->holding()) {
        // A handler paused the delivery (holdDelivery): the rest of the block
        // is handed on when the pause ends.
        heldBlock_.assign(bytes, bytes + (length > 0 ? length : 0));
        return;
    }
    publishScanCounters();
    sink_->bytes(bytes, length);
}

bool DeviceSession::holdDelivery(std::chrono::milliseconds d, std::function<void()> then) {
    // Only a unit of a received block on the loop can be held.
    if (!link_->holdReading(d, releaser(std::move(then)))) return false;
    codec_->hold();
    return true;
}

std::function<void()> DeviceSession::releaser(std::function<void()> then) {
    return [this, then = std::move(then)] {
        const DeliveryScope delivery(link_.get());
        runGuarded([&] { releaseHeld(then); });
    };
}

void DeviceSession::releaseHeld(const std::function<void()>& then) {
    // A host that ends this thread inside a callback of the release (a
    // forced unwind) leaves the units not yet handed on held, in order, and
    // the link's next thread hands them on.
    struct CutShort {
        DeviceSession& session;
        bool finished = false;
        ~CutShort() {
            if (finished) return;
            session.codec_->hold();
            session.link_->holdReading(std::chrono::milliseconds(0), session.releaser(nullptr));
        }
    } cut{*this};
    if (then) then();
    // The units of the block after the one that paused, in order, while the
    // link is the one they came from; then the rest of the block's delivery.
    const bool released = codec_->releaseHeld([] { return deliveryCurrent(); });
    cut.finished = true;
    if (!released) return;  // held again
    if (!deliveryCurrent()) {
        heldBlock_.clear();
        return;
    }
    std::vector<uint8_t> block;
    block.swap(heldBlock_);
    publishScanCounters();
    sink_->bytes(block.data(), static_cast<int32_t>(block.size()));
}

void DeviceSession::onError(const char* message, int32_t code) {
    // A stream that ended hands on the units still held behind a header that
    // can no longer complete.
    if (code == 1003) codec_->endOfStream();
    sink_->connect(message, code);
}

int32_t DeviceSession::sendRaw(const uint8_t* bytes, std::size_t length) {
    const int32_t id = linkId.load();
    if (id <= 0) return 0;
    const int32_t sent = link_->send(id, bytes, length);
    if (sent > 0) sink_->counters.bytesOut.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
    return sent;
}

int32_t DeviceSession::sendFrame(const uint8_t* frame, std::size_t length) {
    const int32_t sent = sendRaw(frame, length);
    if (sent > 0) sink_->counters.commandsSent.fetch_add(1, std::memory_order_relaxed);
    return sent;
}

int32_t DeviceSession::sendCommand(const char* name, std::size_t capacity) {
    std::vector<uint8_t> frame(capacity, 0);
    const int32_t n = codec_->encode(name, frame.data(), frame.size());
    if (n < 0) return -1;
    return sendFrame(frame.data(), static_cast<std::size_t>(n));
}

int32_t DeviceSession::beginConfiguration(uint32_t mode, ConfigurationValues values, uint8_t* frame,
                                          std::size_t capacity) {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    settingMode.store(mode);
    configuration_ = std::move(values);
    return codec_->withModel([&](ParamModel& m) {
        layConfiguration(*configuration_, m);
        return encodeCommand(m, "SetDeviceParam", frame, capacity);
    });
}

int32_t DeviceSession::beginRecording(RecordingValues values, uint8_t* frame, std::size_t capacity) {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    recording_ = std::move(values);
    return codec_->withModel([&](ParamModel& m) {
        layRecording(*recording_, m);
        return encodeCommand(m, "SetStaticFileParam", frame, capacity);
    });
}

int32_t DeviceSession::sendSequenceCommand(const char* name) {
    std::optional<ConfigurationValues> configuration;
    std::optional<RecordingValues> recording;
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        configuration = configuration_;
        recording = recording_;
    }
    // The receiver's values as last reported, the host's laid over them.
    auto model = std::make_unique<ParamModel>(codec_->snapshot());
    if (configuration) layConfiguration(*configuration, *model);
    if (recording) layRecording(*recording, *model);
    std::vector<uint8_t> frame(4096, 0);
    const int32_t n = encodeCommand(*model, name, frame.data(), frame.size());
    if (n < 0) return -1;
    return sendFrame(frame.data(), static_cast<std::size_t>(n));
}

int32_t DeviceSession::requestFileList(uint32_t count, uint32_t offset) {
    uint8_t frame[64] = {};
    const int32_t n = codec_->withModel([&](ParamModel& m) {
        setListRequest(m, count, offset);
        return encodeCommand(m, "ListFileDir", frame, sizeof frame);
    });
    const int32_t sent = n > 0 ? sendFrame(frame, static_cast<std::size_t>(n)) : -1;
    sink_->log("sdk ListFileDir", "ListFileDir send");
    return sent;
}

void DeviceSession::restartListing() {
    std::lock_guard<std::mutex> lock(listingMutex_);
    listingUnderWay_.store(true);
    listingOffset_ = 0;
    listingText_.clear();
}

DeviceSession::ListingStep DeviceSession::addListingPage(const char* listing, uint32_t length,
                                                         int32_t count) {
    ListingStep step;
    std::lock_guard<std::mutex> lock(listingMutex_);
    listingText_.append(listing, length);
    const bool fullPage = count >= static_cast<int32_t>(kListPage);
    if (fullPage && listingOffset_ + kListPage <= kListOffsetLimit) {
        listingText_.push_back(';');
        listingOffset_ += kListPage;
        step.requestNext = true;
        step.nextOffset = listingOffset_;
        return step;
    }
    // The last page. An empty page after a full one leaves no separator behind.
    if (count == 0 && !listingText_.empty() && listingText_.back() == ';') listingText_.pop_back();
    step.finished = true;
    step.text = std::move(listingText_);
    step.total = static_cast<int32_t>(listingOffset_) + count;
    listingText_ = std::string();
    listingOffset_ = 0;
    listingUnderWay_.store(false);
    return step;
}

}  // namespace rtk
