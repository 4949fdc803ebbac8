#include "api/library_state.h"

#include <cstring>

#include "socket/timing.h"

namespace rtk {
LibraryState& LibraryState::instance() {
    // Constructed on first use and destroyed at process exit or library
    // unload; the destructor stops every thread first.
    static LibraryState state;
    return state;
}

LibraryState::~LibraryState() {
    stopEverything();
}

int32_t LibraryState::init() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    if (running_.load()) return 0;
    // A polling thread asked to stop from inside one of its own callbacks is
    // joined here at the latest.
    if (poller_.joinable()) poller_.join();

    settingMode.store(kSettingModeNone);
    handshakePending.store(false);
    deviceLinkId.store(0);
    staticFileListOffset = 0;
    staticFileListText.clear();

    auto codec = std::make_shared<DeviceCodec>(serviceHandlers());
    auto link = std::shared_ptr<LinkManager>(createLinkManager());
    setLinkEvents(link.get(), onDeviceConnected, onDeviceData, onDeviceError);
    link->setLogEvent(onDeviceLog);
    {
        std::lock_guard<std::mutex> lock(objects_);
        codec_ = codec;
        link_ = link;
    }
    {
        std::lock_guard<std::mutex> lock(pollMutex_);
        stopPolling_ = false;
    }
    poller_ = std::thread(&LibraryState::pollLoop, this, link);
    running_.store(true);
    return 0;
}

int32_t LibraryState::unInit() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    stopEverything();
    return 0;
}

void LibraryState::stopEverything() {
    std::shared_ptr<LinkManager> link;
    std::shared_ptr<SourceNodeClient> source;
    {
        std::lock_guard<std::mutex> lock(objects_);
        running_.store(false);
        link = link_;
        source = std::move(sourceNode_);
    }
    source.reset();  // the client's destructor stops its thread
    {
        std::lock_guard<std::mutex> lock(pollMutex_);
        stopPolling_ = true;
    }
    pollWake_.notify_all();
    if (link) link->shutdown();  // ends pauses, connect attempts and the link
    if (poller_.joinable()) {
        if (poller_.get_id() == std::this_thread::get_id()) {
            // Called from a callback on the polling thread: it ends when the
            // callback returns and is joined by the next init or at exit.
        } else {
            poller_.join();
        }
    }
    // Last: a connection that came up just before could still start it.
    heartbeat.expire();
    deviceLinkId.store(0);
    if (link) cleanupLinks(link.get());
}

void LibraryState::pollLoop(std::shared_ptr<LinkManager> link) {
    for (;;) {
        const int32_t id = deviceLinkId.load();
        if (id > 0) link->poll(id);
        std::unique_lock<std::mutex> lock(pollMutex_);
        if (pollWake_.wait_for(lock, scaled(kPollPeriod), [this] { return stopPolling_; })) return;
    }
}

std::shared_ptr<LinkManager> LibraryState::deviceLink() {
    std::lock_guard<std::mutex> lock(objects_);
    return link_;
}

std::shared_ptr<DeviceCodec> LibraryState::codec() {
    std::lock_guard<std::mutex> lock(objects_);
    return codec_;
}

std::shared_ptr<SourceNodeClient> LibraryState::sourceNode() {
    std::lock_guard<std::mutex> lock(objects_);
    return sourceNode_;
}

bool LibraryState::setSourceNode(std::shared_ptr<SourceNodeClient> client) {
    std::shared_ptr<SourceNodeClient> previous;
    {
        std::lock_guard<std::mutex> lock(objects_);
        // A client arriving while unInit runs is refused, so none outlives it.
        if (client && !running_.load()) return false;
        previous = std::move(sourceNode_);
        sourceNode_ = std::move(client);
    }
    previous.reset();  // stops the earlier worker outside the lock
    return true;
}

LinkSettings LibraryState::settings() {
    std::lock_guard<std::mutex> lock(objects_);
    return settings_;
}

void LibraryState::setDeviceAddress(const char* host, uint16_t port) {
    std::lock_guard<std::mutex> lock(objects_);
    settings_.host = cutText(host, kHostChars);
    settings_.port = port;
}

void LibraryState::setLinkIdentity(const char* identity1, const char* credential, const char* identity2) {
    std::lock_guard<std::mutex> lock(objects_);
    if (identity1) settings_.identity1 = cutText(identity1, kIdentityChars);
    if (credential) settings_.credential = cutText(credential, kIdentityChars);
    if (identity2) settings_.identity2 = cutText(identity2, kIdentity2Chars);
}

void LibraryState::setCasterCredentials(std::string user, std::string password) {
    std::lock_guard<std::mutex> lock(objects_);
    settings_.casterUser = std::move(user);
    settings_.casterPassword = std::move(password);
}

int32_t sendRaw(const uint8_t* bytes, std::size_t length) {
    LibraryState& s = LibraryState::instance();
    auto link = s.deviceLink();
    if (!link) return 0;
    const int32_t id = s.deviceLinkId.load();
    if (id <= 0) return 0;
    return sendOnLink(link.get(), id, bytes, length);
}

int32_t sendCommand(const char* name, std::size_t capacity) {
    auto codec = LibraryState::instance().codec();
    if (!codec) return 0;
    std::vector<uint8_t> buffer(capacity, 0);
    const int32_t n = codec->encode(name, buffer.data(), buffer.size());
    if (n < 0) return -1;
    return sendRaw(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace rtk
