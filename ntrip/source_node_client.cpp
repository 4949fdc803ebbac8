#include "ntrip/source_node_client.h"

#include <atomic>
#include <optional>
#include <string>

#include "socket/link_manager.h"
#include "socket/shared_loop.h"
#include "socket/timing.h"

namespace rtk {
namespace {

constexpr const char* kTag = "sdk getSourceNode";

}  // namespace

// Everything the link's callbacks on the loop use. Each callback holds it
// while it runs, so an event that destroys its own client leaves the callback
// with valid state until it returns.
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
        manager->shutdown(false);
        // Before the use of the loop ends: the last use stops the loop,
        // joined on a host thread.
        manager->detachLoop();
        manager.reset();
        cleanupLinks(nullptr);  // balances the manager's start of the socket library
        loopUse.reset();
    }

    const SourceNodeEvents events;

    static void passDiagnostic(void* self, const char* line, bool toStandardError) {
        static_cast<Worker*>(self)->events.diagnostic(line, toStandardError);
    }
    const SourceNodeOptions options;
    std::optional<SharedLoopUse> loopUse;  // from start() on
    std::unique_ptr<LinkManager> manager;

    std::mutex mutex;
    int32_t linkId = -1;  // guarded by mutex
    std::atomic<bool> stopped{false};

    // The loop thread only (and start() before the link connects).
    SourceTableReader reader;
    std::chrono::steady_clock::time_point startedAt{};
    std::chrono::steady_clock::time_point lastActivity{};
    int emptyReplies = 0;
    bool exchangeOver = false;
    bool binarySeen = false;  // bytes no source table holds arrived before its end
    bool overallExpired = false;

    void setLinkId(int32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        linkId = id;
    }

    int32_t currentLinkId() {
        std::lock_guard<std::mutex> lock(mutex);
        return linkId;
    }

    // No exception leaves an event (the loop would report it), but
    // a forced unwind goes on.
    template <class F>
    static void guard(F&& f) {
        runGuarded(std::forward<F>(f));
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

    // Control bytes other than tab, CR and LF are in no source table (a
    // binary stream, an RTCM caster answering the wrong request).
    static bool binary(const uint8_t* bytes, int32_t length) {
        for (int32_t i = 0; i < length; ++i) {
            const uint8_t b = bytes[i];
            if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) return true;
        }
        return false;
    }

    void onData(const uint8_t* bytes, int32_t length) {
        if (stopped.load()) return;
        if (events.bytes) events.bytes(bytes, length);
        if (stopped.load() || exchangeOver) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - startedAt >= scaled(options.overallTimeout)) {
            overallExpired = true;
            if (reader.bytesRead() == 0) {
                log("no source table from the caster within " +
                    std::to_string(options.overallTimeout.count()) + " ms");
                exchangeOver = true;
                status("SourceNode Receive failed", 1013);
                disconnect();
                return;
            }
            reader.finish(SourceTableReader::End::IdleTimeout);
            finishExchange();
            return;
        }
        if (length > 0) {
            lastActivity = now;
            binarySeen = binarySeen || binary(bytes, length);
            // Binary bytes end the reply: whatever follows is no table either.
            if (reader.feed(bytes, static_cast<std::size_t>(length)) || binarySeen) finishExchange();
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
        std::string text;
        if (overallExpired) {
            text = "source table incomplete: the caster did not finish it within " +
                   std::to_string(options.overallTimeout.count()) + " ms";
        } else if (reader.problem() != SourceTableReader::Problem::None) {
            text = reader.problemText();
            if (reader.problem() == SourceTableReader::Problem::IdleTimeout) {
                text += " (nothing received for " + std::to_string(options.idleTimeout.count()) + " ms)";
            }
        } else if (binarySeen) {
            text = "not a source table: the caster answered with binary data";
        }
        if (!text.empty()) log(text + "; " + std::to_string(reader.records().size()) + " mount points read");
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
    stop(!onWorkerThread());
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
        if (id == -1) {
            w->log("the caster's host name is longer than " + std::to_string(kHostChars) +
                   " characters: refused (a shortened name would be another host)");
        }
    }
    if (id == kSourceNodeLinkId) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!worker_) return;  // stopped meanwhile
        w->loopUse.emplace();
        if (!w->loopUse->loop()) {
            w->loopUse.reset();
            w->log("the event loop could not be started");
            id = -1;
        } else {
            const DiagnosticFn lines = w->events.diagnostic ? &Worker::passDiagnostic : nullptr;
            w->manager->driveOnLoop(*w->loopUse->loop(), w, lines, w.get(), LinkKind::SourceNodeTcp);
            w->startedAt = std::chrono::steady_clock::now();
            w->setLinkId(id);
            // The link's first callback connects; from here on every event
            // runs on the loop thread.
            w->manager->connectOnLoop();
            return;
        }
    }
    // Reported on the caller's thread; nothing runs on the loop.
    w->exchangeOver = true;
    w->status("SourceNode connect fail", 1012);
    w->disconnect();
}

void SourceNodeClient::stop(bool wait) {
    std::shared_ptr<Worker> w;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        w = std::move(worker_);
    }
    if (!w) return;
    w->stopped.store(true);
    // Ends a pause, look-up or connect attempt under way and closes the link;
    // waits for an event running on the loop only when this is a host thread
    // that may wait.
    wait = wait && !onWorkerThread();
    w->manager->shutdown(wait);
    // The use of the loop ends with the worker, which a callback of the loop
    // may still hold for a moment: a host thread's unInit waits for that.
    if (w->loopUse) w->loopUse->markLeaving();
}

void SourceNodeClient::stopAtExit() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !worker_) return;
    Worker& w = *worker_;
    w.stopped.store(true);
    // Nothing is waited for (a callback may be inside host code); the loop's
    // thread is the shared loop's to stop.
    w.manager->shutdownAtExit();
}

int32_t SourceNodeClient::linkId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_ ? worker_->currentLinkId() : -1;
}

}  // namespace rtk
