#include "ntrip/source_node_client.h"

#include <atomic>
#include <condition_variable>
#include <string>

#include "socket/link_manager.h"
#include "socket/timing.h"

namespace rtk {
namespace {

constexpr const char* kTag = "sdk getSourceNode";
constexpr std::chrono::milliseconds kPollPeriod{100};

}  // namespace

// Everything the polling thread uses. The thread holds it too, so an event
// that destroys its own client leaves the thread with valid state until it ends.
struct SourceNodeClient::Worker {
    Worker(SourceNodeEvents e, SourceNodeOptions o) : events(std::move(e)), options(std::move(o)) {
        manager.reset(createLinkManager());
        manager->setEvents(
            [this](int32_t, const char*, int32_t, int32_t) { guard([&] { onConnected(); }); },
            [this](int32_t, uint32_t, uint32_t, const uint8_t* bytes, int32_t length) {
                guard([&] { onData(bytes, length); });
            },
            [this](int32_t, const char* message, int32_t code) { guard([&] { onError(message, code); }); });
        manager->setLogEvent([this](int32_t, const char* message) { guard([&] { log(message); }); });
    }
    ~Worker() {
        manager.reset();
        cleanupLinks(nullptr);  // balances the manager's start of the socket library
    }

    const SourceNodeEvents events;
    const SourceNodeOptions options;
    std::unique_ptr<LinkManager> manager;

    std::mutex mutex;
    std::condition_variable wake;
    int32_t linkId = -1;    // guarded by mutex
    bool stopping = false;  // guarded by mutex
    std::atomic<bool> stopped{false};

    // Polling thread only.
    SourceTableReader reader;
    std::chrono::steady_clock::time_point lastActivity{};
    int emptyReplies = 0;
    bool exchangeOver = false;

    // The polling thread: steps the link while it is configured, every 100 ms.
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || linkId != -1; });
            if (stopping) return;
            const int32_t id = linkId;
            lock.unlock();
            manager->poll(id);
            lock.lock();
            if (wake.wait_for(lock, scaled(kPollPeriod), [&] { return stopping; })) return;
        }
    }

    void setLinkId(int32_t id) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            linkId = id;
        }
        wake.notify_all();
    }

    int32_t currentLinkId() {
        std::lock_guard<std::mutex> lock(mutex);
        return linkId;
    }

    // No exception leaves an event: the thread would end the process.
    template <class F>
    static void guard(F&& f) noexcept {
        try {
            f();
        } catch (...) {
        }
    }

    // Each host event is skipped once the client is stopped; a stop from
    // inside an event silences everything after it.
    void status(const char* message, int32_t code) {
        if (!stopped.load() && events.status) events.status(message, code);
    }
    void log(const std::string& message) {
        if (!stopped.load() && events.log) events.log(kTag, message.c_str());
    }

    void onConnected() {
        if (stopped.load() || exchangeOver) return;
        status("SourceNode connect success", 1010);
        reader = SourceTableReader(options.maxTableBytes);
        lastActivity = std::chrono::steady_clock::now();
        // Credentials that cannot go into the header whole are not sent at all.
        const bool withCredentials = validCasterCredentials(options.user, options.password);
        const std::string request = withCredentials ? sourceTableRequest(options.user, options.password)
                                                    : std::string(kSourceTableRequest);
        manager->send(kSourceNodeLinkId, reinterpret_cast<const uint8_t*>(request.data()), request.size());
        log("getSourceNode send");
    }

    void onData(const uint8_t* bytes, int32_t length) {
        if (stopped.load()) return;
        if (events.bytes) events.bytes(bytes, length);
        if (stopped.load() || exchangeOver) return;
        const auto now = std::chrono::steady_clock::now();
        if (length > 0) {
            lastActivity = now;
            if (reader.feed(bytes, static_cast<std::size_t>(length))) finishExchange();
            return;
        }
        if (now - lastActivity < scaled(options.idleTimeout)) return;
        if (reader.bytesRead() == 0) {
            log("no answer from the caster within " + std::to_string(options.idleTimeout.count()) + " ms");
            exchangeOver = true;
            status("SourceNode Receive failed", 1013);
            disconnect();
            return;
        }
        reader.finish(SourceTableReader::End::IdleTimeout);
        finishExchange();
    }

    void onError(const char* message, int32_t code) {
        if (stopped.load() || exchangeOver) return;
        if (code == 1012) {  // connect failed, after the link's pause
            exchangeOver = true;
            status(message, code);
            disconnect();
            return;
        }
        // The caster closed (or the receive failed).
        if (reader.bytesRead() > 0) {
            reader.finish(SourceTableReader::End::PeerClosed);
            finishExchange();
            return;
        }
        if (++emptyReplies <= options.emptyReplyRetries) {
            log("the caster closed without answering; retry " + std::to_string(emptyReplies) + " of " +
                std::to_string(options.emptyReplyRetries));
            return;  // the link connects again at its next step
        }
        exchangeOver = true;
        status(message, code);
        disconnect();
    }

    void finishExchange() {
        exchangeOver = true;
        if (reader.problem() != SourceTableReader::Problem::None) {
            std::string text = reader.problemText();
            if (reader.problem() == SourceTableReader::Problem::IdleTimeout) {
                text += " (nothing received for " + std::to_string(options.idleTimeout.count()) + " ms)";
            }
            log(text + "; " + std::to_string(reader.records().size()) + " mount points read");
        }
        if (!stopped.load() && events.list) events.list(reader.records());
        if (!stopped.load() && events.table) events.table(reader);
        if (stopped.load()) return;
        disconnect();
    }

    // Closes the link (from inside its own event: the close does not wait for
    // the event) and reports it.
    void disconnect() {
        closeLink(manager.get(), kSourceNodeLinkId);
        setLinkId(-1);
        status("SourceNode disconnect success", 1011);
    }
};

SourceNodeClient::SourceNodeClient(SourceNodeEvents events, SourceNodeOptions options)
    : worker_(std::make_shared<Worker>(std::move(events), std::move(options))) {}

SourceNodeClient::~SourceNodeClient() {
    stop();
}

void SourceNodeClient::start(const char* host, int32_t port) {
    std::shared_ptr<Worker> w;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_ || !worker_) return;
        started_ = true;
        w = worker_;
    }
    int32_t id = -1;
    if (host && port >= 1 && port <= 65535) {
        const SourceNodeOptions& o = w->options;
        id = configureLink(w->manager.get(), host, static_cast<uint16_t>(port), o.identity1.c_str(),
                           o.credential.c_str(), o.identity2.c_str(), o.linkFlag, kSourceNodeLinkId);
    }
    if (id != kSourceNodeLinkId) {
        // Reported on the caller's thread; no thread is started.
        w->exchangeOver = true;
        w->status("SourceNode connect fail", 1012);
        w->disconnect();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_) return;  // stopped meanwhile
    w->setLinkId(id);
    thread_ = std::thread([w] { w->run(); });
}

void SourceNodeClient::stop() {
    std::shared_ptr<Worker> w;
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        w = std::move(worker_);
        t = std::move(thread_);
    }
    if (!w) return;
    w->stopped.store(true);
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->stopping = true;
    }
    w->wake.notify_all();
    // Ends a pause or connect attempt of the running step and closes the
    // link; waits for an event running on the polling thread unless called
    // from that event.
    w->manager->shutdown();
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // the thread holds w and ends when this event returns
        } else {
            t.join();
        }
    }
}

int32_t SourceNodeClient::linkId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_ ? worker_->currentLinkId() : -1;
}

}  // namespace rtk
