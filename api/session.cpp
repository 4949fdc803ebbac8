#include "api/session.h"

#include <algorithm>
#include <vector>

#include "ntrip/source_node_client.h"
#include "socket/platform.h"
#include "socket/shared_loop.h"

namespace rtk {
namespace {

// The sessions alive, for the stop at process exit: a list through the
// sessions themselves. Nothing the library keeps for good is on the heap, so
// a library unloaded after unInit leaves nothing behind.
struct Registry {
    std::mutex mutex;
    Session* first = nullptr;
    bool exiting = false;
};

// Built on first use in static storage, never destroyed: the exit stop and
// late library threads use it.
Registry& registry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* const r = new (storage) Registry();
    return *r;
}

// Stops every session when the process exits or the library is unloaded. It
// is made by the first session, so it runs before the exit handlers of
// whatever the host had set up before: the host's objects that its callbacks
// use are still there while the library stops.
struct ExitStop {
    ~ExitStop() { stopAllAtExit(); }
};

}  // namespace

Session::Session(SessionOptions options, std::shared_ptr<EventSink> sink)
    : options_(options), sink_(std::move(sink)) {}

Session::~Session() {
    stop();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!listed_) return;
    if (previous_) previous_->next_ = next_;
    if (next_) next_->previous_ = previous_;
    if (r.first == this) r.first = next_;
}

// Made by the first start(), as late as possible: the exit handlers the
// host set up before run after it.
void armExitStop() {
    static ExitStop exitStop;
}

bool Session::enlist() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.exiting) return false;
    next_ = r.first;
    if (next_) next_->previous_ = this;
    r.first = this;
    listed_ = true;
    return true;
}

std::shared_ptr<Session> Session::create(SessionOptions options) {
    auto session = std::make_shared<Session>(
        options, std::make_shared<EventSink>(options.printDiagnostics, options.logDiagnostics));
    if (options.queueCapacity > 0 && !session->sink_->enableQueue(options.queueCapacity)) return nullptr;
    session->self_ = session;
    if (!session->enlist()) return nullptr;
    return session;
}

Session& defaultSession() {
    // Never destroyed (see the header): built on first use in static storage,
    // its sink too (held by a pointer that owns nothing).
    static Session* const session = [] {
        alignas(EventSink) static unsigned char sinkStorage[sizeof(EventSink)];
        alignas(Session) static unsigned char sessionStorage[sizeof(Session)];
        auto* sink = new (sinkStorage) EventSink(true, false);
        auto* made = new (sessionStorage)
            Session(SessionOptions{}, std::shared_ptr<EventSink>(std::shared_ptr<void>(), sink));
        made->permanent_ = true;
        made->enlist();
        return made;
    }();
    return *session;
}

bool processExiting() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.exiting;
}

int32_t Session::start() {
    armExitStop();
    if (processExiting()) return -1;
    std::shared_ptr<DeviceSession> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (device_) return 0;
        device = std::make_shared<DeviceSession>(sink_);
        if (options_.connectTimeout.count() > 0) device->link().setConnectTimeout(options_.connectTimeout);
        if (options_.sendTimeout.count() > 0) device->link().setSendTimeout(options_.sendTimeout);
        device_ = device;
    }
    device->start(device);  // does nothing if a stop came first
    return 0;
}

int32_t Session::stop() {
    std::shared_ptr<DeviceSession> device;
    std::shared_ptr<SourceNodeClient> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device = std::move(device_);
        source = std::move(sourceNode_);
        ++stopsUnderWay_;
    }
    // A host thread waits for every library thread (a callback still running
    // included): after stop returns, none runs and unloading is safe. A
    // library thread (a stop from a callback) cannot wait for itself or for
    // another library thread's callback: it asks them to stop, and they end
    // when their callbacks return.
    const bool wait = !onWorkerThread();
    if (source) source->stop(wait);
    if (device) device->stop(wait);
    // Let go here: the loop is reaped below once no stopped session holds it.
    source.reset();
    device.reset();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        --stopsUnderWay_;
        stopsDone_.notify_all();
        if (wait) stopsDone_.wait(lock, [this] { return stopsUnderWay_ == 0; });
    }
    if (wait) {
        joinRetiredThreads();
        reapSharedLoop();
    }
    return 0;
}

bool Session::started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_ != nullptr;
}

void stopAllAtExit() {
    closeHostCalls();
    // Windows has ended every other thread by now: nothing is left to stop,
    // and their locks may never be released.
    if (os::processEnding()) return;
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    std::vector<Session*> sessions;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.exiting = true;
        for (Session* s = r.first; s; s = s->next_) {
            // Kept for good (a session that holds itself is never destroyed):
            // its threads may still be inside host code. One whose last owner
            // is destroying it right now is left to that owner.
            if (s->self_.expired() && !s->permanent_) continue;
            s->keptAtExit_ = s->self_.lock();
            sessions.push_back(s);
        }
    }
    for (Session* s : sessions) s->stopAtExit(deadline);
    stopSharedLoopAtExit();
    releaseRetiredThreadsAtExit(deadline);
}

void Session::stopAtExit(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<DeviceSession> device;
    std::shared_ptr<SourceNodeClient> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept in place: nothing here is destroyed at exit.
        device = device_;
        source = sourceNode_;
    }
    if (source) source->stopAtExit();
    if (device) device->stopAtExit(deadline);
}

std::shared_ptr<DeviceSession> Session::device() {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
}

bool Session::setSourceNode(std::shared_ptr<SourceNodeClient> client) {
    std::shared_ptr<SourceNodeClient> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!device_) return false;
        previous = std::move(sourceNode_);
        sourceNode_ = std::move(client);
    }
    // Ended without waiting: getSourceNode returns at once, also when the
    // earlier request is inside a callback (its thread is retired).
    if (previous) previous->stop(false);
    return true;
}

LinkSettings Session::settings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void Session::setDeviceAddress(const char* host, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.host = cutText(host, kMaxHostText);
    settings_.port = port;
}

void Session::setLinkIdentity(const char* identity1, const char* credential, const char* identity2) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (identity1) settings_.identity1 = cutText(identity1, kIdentityChars);
    if (credential) settings_.credential = cutText(credential, kIdentityChars);
    if (identity2) settings_.identity2 = cutText(identity2, kIdentity2Chars);
}

void Session::setCasterCredentials(std::string user, std::string password) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.casterUser = std::move(user);
    settings_.casterPassword = std::move(password);
}

}  // namespace rtk
