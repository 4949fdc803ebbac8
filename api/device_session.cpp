#include "api/device_session.h"

#include <vector>

#include "api/host_call.h"
#include "api/library_state.h"
#include "api/sdk_service.h"
#include "socket/timing.h"

namespace rtk {
namespace {

inline constexpr std::chrono::milliseconds kPauseAfterConnect{4000};

}  // namespace

DeviceSession::DeviceSession()
    : link_(std::make_shared<LinkManager>()), codec_(std::make_unique<DeviceCodec>(serviceHandlers(*this))) {
    // Each event is one delivery: once the link is closed, nothing more of it
    // reaches the host. The polling thread holds the session during events.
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
}

DeviceSession::~DeviceSession() {
    requestStop();
    link_->shutdown(false);
    heartbeat.expire();
    cleanupLinks(link_.get());  // balances the start of the socket library
}

void DeviceSession::start(const std::shared_ptr<DeviceSession>& self) {
    std::lock_guard<std::mutex> lock(pollMutex_);
    if (stopping_ || started_) return;
    started_ = true;
    poller_ = WorkerThread([self] { self->pollLoop(); });
}

void DeviceSession::requestStop() {
    {
        std::lock_guard<std::mutex> lock(pollMutex_);
        stopping_ = true;
    }
    pollWake_.notify_all();
}

void DeviceSession::stop(bool wait) {
    requestStop();
    // Ends pauses, look-ups and connect attempts and closes the link; on a
    // host thread also waits for an event running on the polling thread.
    link_->shutdown(wait);
    linkId.store(0);
    if (wait) {
        poller_.join();
    } else {
        poller_.retire();
    }
    // After the polling thread: a connection coming up could have started it.
    heartbeat.expire();
}

void DeviceSession::stopAtExit(std::chrono::steady_clock::time_point deadline) {
    requestStop();
    link_->shutdown(false);
    heartbeat.stopAtExit(deadline);
    poller_.releaseAtExit(deadline);
}

void DeviceSession::pollLoop() {
    for (;;) {
        const int32_t id = linkId.load();
        if (id > 0) runGuarded([&] { link_->poll(id); });
        std::unique_lock<std::mutex> lock(pollMutex_);
        if (pollWake_.wait_for(lock, scaled(kPollPeriod), [this] { return stopping_; })) return;
    }
}

void DeviceSession::onConnected() {
    handshakePending.store(true);
    sendCommand("GetDeviceParam", 20);
    heartbeat.start(kHeartbeatPeriod, [this] { sendCommand("SetHeartBeat", 20); });
    // The receiver needs time before the first read of the new connection.
    // The pause ends early when the link is closed.
    link_->pause(kPauseAfterConnect);
}

void DeviceSession::onData(const uint8_t* bytes, int32_t length) {
    feed(*codec_, bytes, length);
    notify(LibraryState::instance().callbacks.receiveBytes, bytes, length);
}

void DeviceSession::onError(const char* message, int32_t code) {
    notify(LibraryState::instance().callbacks.connect, message, code);
}

int32_t DeviceSession::sendRaw(const uint8_t* bytes, std::size_t length) {
    const int32_t id = linkId.load();
    if (id <= 0) return 0;
    return link_->send(id, bytes, length);
}

int32_t DeviceSession::sendCommand(const char* name, std::size_t capacity) {
    std::vector<uint8_t> frame(capacity, 0);
    const int32_t n = codec_->encode(name, frame.data(), frame.size());
    if (n < 0) return -1;
    return sendRaw(frame.data(), static_cast<std::size_t>(n));
}

int32_t DeviceSession::requestFileList(uint32_t count, uint32_t offset) {
    uint8_t frame[64] = {};
    const int32_t n = codec_->withModel([&](ParamModel& m) {
        setListRequest(m, count, offset);
        return encodeCommand(m, "ListFileDir", frame, sizeof frame);
    });
    const int32_t sent = n > 0 ? sendRaw(frame, static_cast<std::size_t>(n)) : -1;
    LibraryState::instance().log("sdk ListFileDir", "ListFileDir send");
    return sent;
}

DeviceSession::ListingStep DeviceSession::addListingPage(const char* listing, uint32_t length, int32_t count) {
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
    return step;
}

}  // namespace rtk
