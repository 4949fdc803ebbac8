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

    static void passDiagnostic(void* self, const char* line, bool toStandardError) {
        static_cast<Worker*>(self)->events.diagnostic(line, toStandardError);
    }
    const SourceNodeOptions options;
    std::unique_ptr<LinkManager> manager;

    std::mutex mutex;
    std::condition_variable wake;
    int32_t linkId = -1;    // guarded by mutex
    bool stopping = false;  // guarded by mutex
    std::atomic<bool> stopped{false};

    // Polling thread only (and start() before the thread).
    SourceTableReader reader;
    std::chrono::steady_clock::time_point startedAt{};
    std::chrono::steady_clock::time_point lastActivity{};
    int emptyReplies = 0;
    bool exchangeOver = false;
    bool binarySeen = false;  // bytes no source table holds arrived before its end
    bool overallExpired = false;

    // The polling thread: steps the link while it is configured, whenever
    // the caster sent something (or the link's idle event falls due, or 100 ms
    // after a failed connect). stop() shuts the manager down, which ends the
    // wait.
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || linkId != -1; });
            if (stopping) return;
            const int32_t id = linkId;
            lock.unlock();
            {
                // The transport's lines go to the owner when it takes them.
                const DiagnosticScope diagnostics(events.diagnostic ? &passDiagnostic : nullptr, this);
                manager->poll(id);
            }
            lock.lock();
            if (stopping) return;
            if (linkId == -1) continue;
            lock.unlock();
            manager->waitForStep(id, scaled(kPollPeriod));
            lock.lock();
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

    // No exception leaves an event (the thread would end the process), but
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
    if (id != kSourceNodeLinkId) {
        // Reported on the caller's thread; no thread is started.
        w->exchangeOver = true;
        w->status("SourceNode connect fail", 1012);
        w->disconnect();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_) return;  // stopped meanwhile
    w->startedAt = std::chrono::steady_clock::now();
    w->setLinkId(id);
    thread_ = WorkerThread([w] { w->run(); });
}

void SourceNodeClient::stop(bool wait) {
    std::shared_ptr<Worker> w;
    WorkerThread t;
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
    // Ends a pause, look-up or connect attempt of the running step and closes
    // the link; waits for an event running on the polling thread only when
    // this is a host thread that may wait.
    wait = wait && !onWorkerThread();
    w->manager->shutdown(wait);
    if (wait) {
        t.join();  // from the thread itself: retired
    } else {
        t.retire();
    }
}

void SourceNodeClient::stopAtExit(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !worker_) return;
    Worker& w = *worker_;
    w.stopped.store(true);
    {
        std::lock_guard<std::mutex> wl(w.mutex);
        w.stopping = true;
    }
    w.wake.notify_all();
    w.manager->shutdown(false);
    thread_.releaseAtExit(deadline);
}

int32_t SourceNodeClient::linkId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_ ? worker_->currentLinkId() : -1;
}

}  // namespace rtk
