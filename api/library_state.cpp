#include "api/library_state.h"

#include <new>

#include "ntrip/source_node_client.h"
#include "socket/platform.h"

namespace rtk {
namespace {

// Stops the library when the process exits or the library is unloaded. It
// is made by the first init(), so it runs before the exit handlers of
// whatever the host had set up before: the host's objects that its callbacks
// use are still there while the library stops.
struct ExitStop {
    ~ExitStop() { LibraryState::instance().stopAtExit(); }
};

}  // namespace

LibraryState& LibraryState::instance() {
    // Never destroyed (see the header); built on first use.
    alignas(LibraryState) static unsigned char storage[sizeof(LibraryState)];
    static LibraryState* const state = new (storage) LibraryState();
    return *state;
}

int32_t LibraryState::init() {
    static ExitStop exitStop;
    std::shared_ptr<DeviceSession> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exiting_) return -1;
        if (session_) return 0;
        session = std::make_shared<DeviceSession>();
        session_ = session;
    }
    session->start(session);  // does nothing if an unInit came first
    return 0;
}

int32_t LibraryState::unInit() {
    std::shared_ptr<DeviceSession> session;
    std::shared_ptr<SourceNodeClient> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session = std::move(session_);
        source = std::move(sourceNode_);
        ++stopsUnderWay_;
    }
    // A host thread waits for every library thread (a callback still running
    // included): after unInit returns, none runs and unloading is safe. A
    // library thread (unInit from a callback) cannot wait for itself or for
    // another library thread's callback: it asks them to stop, and they end
    // when their callbacks return.
    const bool wait = !onWorkerThread();
    if (source) source->stop(wait);
    if (session) session->stop(wait);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        --stopsUnderWay_;
        stopsDone_.notify_all();
        if (wait) stopsDone_.wait(lock, [this] { return stopsUnderWay_ == 0; });
    }
    if (wait) joinRetiredThreads();
    return 0;
}

bool LibraryState::initialised() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr;
}

void LibraryState::stopAtExit() {
    closeHostCalls();
    // Windows has ended every other thread by now: nothing is left to stop,
    // and their locks may never be released.
    if (os::processEnding()) return;
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    std::shared_ptr<DeviceSession> session;
    std::shared_ptr<SourceNodeClient> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exiting_ = true;
        // Kept in place: nothing here is destroyed at exit.
        session = session_;
        source = sourceNode_;
    }
    if (source) source->stopAtExit(deadline);
    if (session) session->stopAtExit(deadline);
    releaseRetiredThreadsAtExit(deadline);
}

std::shared_ptr<DeviceSession> LibraryState::session() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

bool LibraryState::setSourceNode(std::shared_ptr<SourceNodeClient> client) {
    std::shared_ptr<SourceNodeClient> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!session_) return false;
        previous = std::move(sourceNode_);
        sourceNode_ = std::move(client);
    }
    // Ended without waiting: getSourceNode returns at once, also when the
    // earlier request is inside a callback (its thread is retired).
    if (previous) previous->stop(false);
    return true;
}

LinkSettings LibraryState::settings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void LibraryState::setDeviceAddress(const char* host, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.host = cutText(host, kMaxHostText);
    settings_.port = port;
}

void LibraryState::setLinkIdentity(const char* identity1, const char* credential, const char* identity2) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (identity1) settings_.identity1 = cutText(identity1, kIdentityChars);
    if (credential) settings_.credential = cutText(credential, kIdentityChars);
    if (identity2) settings_.identity2 = cutText(identity2, kIdentity2Chars);
}

void LibraryState::setCasterCredentials(std::string user, std::string password) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.casterUser = std::move(user);
    settings_.casterPassword = std::move(password);
}

}  // namespace rtk
