/*
 * Collects everything the rtkhost library reports through its C callbacks into one HostState
 * shared under g_mutex. Each callback copies its arguments in under the lock and then wakes
 * g_changed, while the command side uses waitFor, snapshot and the take functions to read it. A
 * GGA opens an epoch, and GSA and GST attach to it. The epoch closes when both have arrived, when
 * the next GGA comes, or when takeEpochs finds it 500 ms old. registerCallbacks clears the state
 * (keeping secrets and the interrupted flag) before each connectReceiver, which drives the
 * start-up wait and turns its outcome into an exit code and a message.
 */
#include "tools/cli/session.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "rtkhost.h"
#include "tools/cli/platform.h"
#include "tools/cli/text.h"
#include "tools/cli/utf8.h"
#include "tools/sim/recording.h"

namespace rtkcli {

namespace {

using Clock = std::chrono::steady_clock;

// A pending epoch at least this old is closed by takeEpochs even if its GSA or GST never comes.
constexpr auto kEpochWait = std::chrono::milliseconds(500);
// When a queue is full, the oldest entry is dropped.
constexpr std::size_t kMaxQueued = 10000;  // epochs or sentences not yet taken

// Guards g_state. The mutex is not recursive, so nothing called while holding it may lock it
// again.
std::mutex g_mutex;
std::condition_variable g_changed;
HostState g_state;
// This flag is atomic because setEchoLog writes it while the log callback and connectReceiver read
// it.
std::atomic<bool> g_echoLog{false};
std::FILE* g_out = stdout;
std::FILE* g_err = stderr;

// The receive path's own state (the receive-bytes callback only).
bool g_keepRaw = false;
rtksim::SentenceCutter g_cutter;
std::mutex g_recordMutex;
// Guarded by g_recordMutex rather than g_mutex, so writing the file never holds the state lock.
// Nothing in this file closes it.
std::FILE* g_record = nullptr;

// A null C string becomes an empty string.
std::string text(const char* s) {
    return s ? std::string(s) : std::string();
}

// Every callback: copy, notify. Nothing here blocks beyond the mutex.
template <class F>
void update(F&& f) {
    {
        // f runs under the lock. The notification comes after the lock is released, so woken
        // waiters can take the lock at once.
        std::lock_guard<std::mutex> lock(g_mutex);
        f(g_state);
    }
    g_changed.notify_all();
}

template <class T>
void bounded(std::deque<T>& q, T&& v) {
    // For example, with 10000 queued the oldest is popped first, so the size stays at 10000.
    if (q.size() >= kMaxQueued) q.pop_front();
    q.push_back(std::move(v));
}

// Closes the open epoch; g_mutex held.
void finishEpoch(HostState& s) {
    // Does nothing without a pending epoch. latest gets a copy and the queue gets the moved
    // original, and epochCount counts the epoch even if the queue later drops it.
    if (!s.pending) return;
    s.pending->bytesEventsAtEnd = s.bytesEvents;
    s.latest = *s.pending;
    ++s.epochCount;
    bounded(s.epochs, std::move(*s.pending));
    s.pending.reset();
}

// "connect to HOST:PORT failed: CAUSE" -> "CAUSE".
std::optional<std::string> connectFailureCause(const std::string& message) {
    static constexpr std::string_view kFailed = " failed: ";
    // The rfind at position 0 is a prefix test. Using the last " failed: " means "connect to h:1
    // failed: refused" gives "refused", and messages without the prefix give nullopt.
    if (message.rfind("connect to ", 0) != 0) return std::nullopt;
    const std::size_t at = message.rfind(kFailed);
    if (at == std::string::npos) return std::nullopt;
    return message.substr(at + kFailed.size());
}

void onConnect(const char* message, int32_t code) {
    // Every event is recorded in connectEvents. Code 1002 with the exact text "connect fail" sets
    // configureFailed instead of counting a connect failure, and both 1002 and 1003 mark the link
    // as down.
    update([&](HostState& s) {
        const std::string m = text(message);
        s.connectEvents.push_back({m, code});
        if (code == 1000) ++s.connectSuccesses;
        if (code == 1002 && m == "connect fail") s.configureFailed = true;
        if (code == 1002 && m != "connect fail") ++s.connectFailures;
        if (code == 1002 || code == 1003) s.linkUp = false;
        if (code == 1003) ++s.receiveFailures;
        if (code == 1010) ++s.casterConnects;
        if (code == 1012) s.casterConnectFailed = true;
        if (code == 1013) ++s.casterReceiveFailures;
        if (code == 1011) s.casterClosed = true;
    });
}

void onResult(const char* t, int32_t value) {
    update([&](HostState& s) { s.results.push_back({text(t), value}); });
}

void onLog(const char* tag, const char* message) {
    const std::string t = text(tag);
    const std::string m = text(message);
    // The cause is parsed before locking so the critical section stays short.
    const std::optional<std::string> cause = connectFailureCause(m);
    std::vector<std::string> secrets;
    update([&](HostState& s) {
        if (t == "sdk connectDevice" && cause) {
            s.connectCause = *cause;
            ++s.connectCauses;
        } else if (t == "sdk getSourceNode" && cause) {
            s.casterConnectCause = *cause;
        } else if (t == "sdk getSourceNode" && m != "getSourceNode send") {
            s.casterNotes.push_back(m);
        }
        // The secrets are copied inside the lock only when echo is on, so the masking and printing
        // below happen outside it.
        if (g_echoLog.load()) secrets = s.secrets;
    });
    if (!g_echoLog.load()) return;
    // Receiver texts may hold control characters: keep the terminal sane.
    const std::string line = visibleText(maskSecrets("[library] " + t + ": " + m, secrets));
    std::fprintf(g_err, "%s\n", line.c_str());
}

void onReceiveBytes(const uint8_t* bytes, int32_t length) {
    // Null bytes or a length of zero or less count as zero bytes.
    const std::size_t n = length > 0 && bytes ? static_cast<std::size_t>(length) : 0;
    std::vector<std::string> sentences;
    bool record = false;
    update([&](HostState& s) {
        // After a caster connect but before any receiver success, the bytes are counted as the
        // caster's answer and nothing else is updated.
        if (s.connectSuccesses == 0 && s.casterConnects > 0) {
            s.casterBytes += n;  // a caster's answer (getSourceNode)
            return;
        }
        s.linkUp = true;
        s.bytesReceived += n;
        if (n > 0) ++s.bytesEvents;
        // Bytes are recorded only after a successful receiver connect.
        record = s.connectSuccesses > 0;
    });
    if (n == 0) return;
    if (record) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        if (g_record) std::fwrite(bytes, 1, n, g_record);
    }
    // The sentences are cut outside the state lock and queued in a second short update.
    if (g_keepRaw) {
        g_cutter.feed(bytes, n, sentences);
        if (!sentences.empty())
            update([&](HostState& s) {
                for (std::string& line : sentences) bounded(s.rawSentences, std::move(line));
            });
    }
}

void onGga(const char* utc, double lat, const char* ns, double lon, const char* ew, int32_t fix, int32_t sats,
           float hdop, double alt, double geoid, int32_t age, int32_t station) {
    // The wall-clock seconds are taken before locking and stored with the epoch for building an
    // ISO time later.
    const auto now = std::chrono::system_clock::now();
    const int64_t utcSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    update([&](HostState& s) {
        // Closing any open epoch first means an epoch that lacks GSA or GST still ends when the
        // next GGA arrives.
        finishEpoch(s);
        Epoch e;
        e.gga = GgaReport{text(utc), lat, text(ns), lon, text(ew), fix, sats, hdop, alt, geoid, age, station};
        e.received = Clock::now();
        e.receivedUtcSeconds = utcSeconds;
        e.afterStartUp = s.connectSuccesses > 0;
        s.pending = std::move(e);
        ++s.sentences;
    });
}

void onGsa(const char* mode, const char* fix, int32_t s1, int32_t s2, int32_t s3, int32_t s4, int32_t s5,
           int32_t s6, int32_t s7, int32_t s8, int32_t s9, int32_t s10, int32_t s11, int32_t s12, double pdop,
           double hdop, double vdop) {
    // mode and fix point at single characters, not texts.
    const char m = mode ? *mode : '?';
    const char f = fix ? *fix : '?';
    update([&](HostState& s) {
        ++s.sentences;
        // Counted even when dropped. A GSA is ignored with no open epoch or when the epoch already
        // has one, and it closes the epoch once a GST is also present.
        if (!s.pending || s.pending->gsa) return;  // belongs to no open epoch
        s.pending->gsa =
            GsaReport{m, f, {s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12}, pdop, hdop, vdop};
        if (s.pending->gst) finishEpoch(s);
    });
}

void onGst(double latErr, double lonErr, double altErr) {
    update([&](HostState& s) {
        ++s.sentences;
        // Mirrors onGsa: a second GST in the same epoch is dropped, and the epoch closes once a
        // GSA is present too.
        if (!s.pending || s.pending->gst) return;
        s.pending->gst = GstReport{latErr, lonErr, altErr};
        if (s.pending->gsa) finishEpoch(s);
    });
}

void onMainframe(uint32_t workMode, uint32_t linkMedium, const char* serial, uint8_t flag, uint32_t v13,
                 uint32_t v14, uint32_t v16, const char* date, double v27, double v28) {
    update([&](HostState& s) {
        ++s.mainframeReports;
        s.mainframe =
            MainframeReport{workMode, linkMedium, text(serial), flag, v13, v14, v16, text(date), v27, v28};
    });
}

void onCaster(const char* address, uint32_t port, const char* user, const char* password, const char* mount,
              uint32_t option) {
    update([&](HostState& s) {
        const std::string pw = text(password);
        // Known before the caster handler writes its log line.
        if (!pw.empty()) s.secrets.push_back(pw);
        ++s.casterReports;
        s.caster = CasterReport{text(address), port, text(user), pw, text(mount), option};
    });
}

void onLocation(double lat, double lon, double v3, double v4, double v5, uint32_t s1, uint32_t s2,
                uint32_t s3, uint32_t s4) {
    update([&](HostState& s) { s.location = LocationReport{lat, lon, v3, v4, v5, {s1, s2, s3, s4}}; });
}

void onStationNumber(const char* station) {
    update([&](HostState& s) { s.stationNumber = text(station); });
}

void onStaticFile(const char* name, uint32_t v8, uint32_t value, const char* dateTime) {
    update([&](HostState& s) { s.staticFile = StaticFileReport{text(name), v8, value, text(dateTime)}; });
}

void onStaticFileList(const char* listing, int32_t count) {
    // Pages accumulate in arrival order, whereas onStaticFileListAll replaces its single value.
    update([&](HostState& s) { s.listPages.emplace_back(text(listing), count); });
}

void onStaticFileListAll(const char* listing, int32_t total) {
    update([&](HostState& s) { s.listAll = std::make_pair(text(listing), total); });
}

void onNetConnState(int32_t state) {
    update([&](HostState& s) { s.netState = state; });
}

void onDevStorage(uint64_t v1, uint64_t v2) {
    update([&](HostState& s) { s.storage = std::array<uint64_t, 2>{v1, v2}; });
}

void onSourceNodeList(const char* const* records, int32_t count) {
    std::vector<std::string> list;
    // Null records give an empty list, which replaces any earlier one.
    for (int32_t i = 0; records && i < count; ++i) list.push_back(text(records[i]));
    update([&](HostState& s) { s.mountPoints = std::move(list); });
}

// The table is built outside the lock and swapped in by one update, so a reader never sees a
// partly filled table.
void onSourceTable(const RtkSourceStream* streams, int32_t count, int32_t outcome, const char* statusLine) {
    SourceTableReport table;
    table.outcome = outcome;
    table.statusLine = text(statusLine);
    for (int32_t i = 0; streams && i < count; ++i) {
        const RtkSourceStream& r = streams[i];
        SourceStreamReport s;
        s.mountPoint = text(r.mountPoint);
        s.identifier = text(r.identifier);
        s.format = text(r.format);
        s.formatDetails = text(r.formatDetails);
        s.carrier = r.carrier;
        s.navSystem = text(r.navSystem);
        s.network = text(r.network);
        s.country = text(r.country);
        s.latitude = r.latitude;
        s.longitude = r.longitude;
        s.nmeaRequired = r.nmeaRequired;
        s.networkSolution = r.networkSolution;
        s.generator = text(r.generator);
        s.compression = text(r.compression);
        s.authentication = text(r.authentication);
        s.fee = text(r.fee);
        s.bitrate = r.bitrate;
        s.misc = text(r.misc);
        table.streams.push_back(std::move(s));
    }
    update([&](HostState& s) { s.sourceTable = std::move(table); });
}

}  // namespace

// These expose the shared state directly, so callers must hold hostMutex while touching host().
std::mutex& hostMutex() {
    return g_mutex;
}
std::condition_variable& hostChanged() {
    return g_changed;
}
HostState& host() {
    return g_state;
}

void addSecret(const std::string& secret) {
    // Empty secrets are ignored, so masking never replaces an empty string.
    if (secret.empty()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.secrets.push_back(secret);
}

void setEchoLog(bool on) {
    g_echoLog.store(on);
}

void setKeepRawSentences(bool on) {
    g_keepRaw = on;  // set before the callbacks are registered
}

// Taking g_recordMutex means a write in onReceiveBytes finishes before the file changes. Passing
// nullptr stops recording.
void setRecording(std::FILE* f) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_record = f;
}

void markInterrupted() {
    // The notification wakes waitFor, which then returns Interrupted.
    update([](HostState& s) { s.interrupted = true; });
}

// Clears every count and report from an earlier session but keeps the secrets and an interrupt
// that already happened. The raw GGA callback is explicitly cleared.
void registerCallbacks() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::vector<std::string> secrets = std::move(g_state.secrets);
        const bool interrupted = g_state.interrupted;
        g_state = HostState{};
        g_state.secrets = std::move(secrets);
        g_state.interrupted = interrupted;
    }
    setConnectCallBack(onConnect);
    setResultCallBack(onResult);
    setLogMsg(onLog);
    setReceiveBytes(onReceiveBytes);
    setGGACallBack(onGga);
    setRawGGACallBack(nullptr);
    setGSACallBack(onGsa);
    setGSTCallBack(onGst);
    setOnMainframe(onMainframe);
    setOnCaster(onCaster);
    setOnLocation(onLocation);
    setOnStationNumber(onStationNumber);
    setOnStaticFile(onStaticFile);
    setOnStaticFileList(onStaticFileList);
    setOnStaticFileListAll(onStaticFileListAll);
    setOnNetConnState(onNetConnState);
    setOnDevStorage(onDevStorage);
    setOnSourceNodeList(onSourceNodeList);
    setOnSourceTable(onSourceTable);
}

void unregisterCallbacks() {
    setConnectCallBack(nullptr);
    setResultCallBack(nullptr);
    setLogMsg(nullptr);
    setReceiveBytes(nullptr);
    setGGACallBack(nullptr);
    setGSACallBack(nullptr);
    setGSTCallBack(nullptr);
    setOnMainframe(nullptr);
    setOnCaster(nullptr);
    setOnLocation(nullptr);
    setOnStationNumber(nullptr);
    setOnStaticFile(nullptr);
    setOnStaticFileList(nullptr);
    setOnStaticFileListAll(nullptr);
    setOnNetConnState(nullptr);
    setOnDevStorage(nullptr);
    setOnSourceNodeList(nullptr);
    setOnSourceTable(nullptr);
}

WaitResult waitFor(const std::function<bool(const HostState&)>& pred, double seconds, int lostBaseline) {
    // Negative seconds are treated as 0.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    // The checks run in a fixed order: the predicate, then the interrupt, then a lost connection,
    // so a met condition wins over an interrupt. pred runs under g_mutex and must not call
    // snapshot or errorLine. A lostBaseline of -1 disables the check; with a baseline of 2, a
    // third receive failure returns ConnectionLost.
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        if (pred(g_state)) return WaitResult::Done;
        if (g_state.interrupted) return WaitResult::Interrupted;
        if (lostBaseline >= 0 && g_state.receiveFailures > lostBaseline) return WaitResult::ConnectionLost;
        if (g_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The predicate is checked once more on timeout, so a change that arrived just at the
            // deadline still counts as Done.
            return pred(g_state) ? WaitResult::Done : WaitResult::Timeout;
        }
    }
}

std::size_t countResults(const HostState& s, const std::string& text) {
    std::size_t n = 0;
    for (const Event& e : s.results)
        if (e.text == text) ++n;
    return n;
}

WaitResult waitForOutcome(const std::string& outcome, std::size_t before, double timeout, int lostBaseline,
                          int32_t& status) {
    // before is the count taken before the request, so only a new result ends the wait.
    const WaitResult r =
        waitFor([&](const HostState& s) { return countResults(s, outcome) > before; }, timeout, lostBaseline);
    if (r == WaitResult::Done) {
        const HostState s = snapshot();
        // status is set from the last matching result and left unchanged when the wait did not end
        // in Done.
        for (const Event& e : s.results)
            if (e.text == outcome) status = e.code;
    }
    return r;
}

HostState snapshot() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state;
}

std::vector<Epoch> takeEpochs() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A stale open epoch is closed first, so a receiver that stops after its GGA still delivers
    // that epoch.
    if (g_state.pending && Clock::now() - g_state.pending->received >= kEpochWait) finishEpoch(g_state);
    std::vector<Epoch> out(std::make_move_iterator(g_state.epochs.begin()),
                           std::make_move_iterator(g_state.epochs.end()));
    g_state.epochs.clear();
    return out;
}

std::vector<std::string> takeRawSentences() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out(std::make_move_iterator(g_state.rawSentences.begin()),
                                 std::make_move_iterator(g_state.rawSentences.end()));
    g_state.rawSentences.clear();
    return out;
}

std::string Target::display() const {
    // Missing parts fall back to kDefaultHost and kDefaultPort.
    return formatHostPort(host ? *host : std::string(kDefaultHost), port ? *port : kDefaultPort);
}

std::string secondsText(double seconds) {
    char buf[32];
    // %g drops needless decimals: 5 prints as "5" and 2.5 as "2.5".
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

namespace {

// The start-up exchange as far as it got, for the progress line and for the
// message when it does not finish.
std::string startupPhase(const HostState& s) {
    if (!s.linkUp) return "connecting, start-up exchange";
    if (s.bytesReceived == 0) return "connected, waiting for the receiver";
    return "start-up exchange";
}

std::string missingReports(const HostState& s) {
    std::string have, missing;
    // Sorts the three start-up reports into received and missing; for example, only the mainframe
    // report gives "it reported the device parameters, not the data link, base position".
    auto note = [&](bool got, const char* what) {
        std::string& list = got ? have : missing;
        list += (list.empty() ? "" : ", ") + std::string(what);
    };
    note(s.mainframe.has_value(), "device parameters");
    note(s.caster.has_value(), "data link");
    note(s.location.has_value(), "base position");
    if (have.empty()) return "it answered none of the start-up requests";
    return "it reported the " + have + ", not the " + missing;
}

}  // namespace

int connectReceiver(const Target& target, double timeoutSeconds, bool retry) {
    // The state must be cleared before init, because callbacks may fire as soon as the library
    // starts.
    registerCallbacks();
    init();
    // The address is set only when the host or port was given, so otherwise the library keeps its
    // own default.
    if (target.host || target.port)
        setDeviceAddress(target.host ? target.host->c_str() : kDefaultHost,
                         target.port ? *target.port : kDefaultPort);
    const std::string where = target.display();
    // The progress line needs a terminal and is off while log echo is on, so the two outputs don't
    // interleave.
    const bool progress = platform::isTerminal(g_err) && !g_echoLog.load();
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    connectDevice();
    bool progressShown = false;
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        waitFor(
            [&](const HostState& s) {
                // Without retry, the first cause or failure ends the wait. With retry, only
                // success, a setup failure, an interrupt or the deadline does.
                return s.connectSuccesses > 0 || s.configureFailed ||
                       (!retry && (s.connectCauses > 0 || s.connectFailures > 0 || s.receiveFailures > 0));
            },
            progress ? std::min(left, 0.2) : left);
        const HostState s = snapshot();
        const bool over = s.connectSuccesses > 0 || s.configureFailed || s.interrupted ||
                          Clock::now() >= deadline ||
                          (!retry && (s.connectCauses > 0 || s.connectFailures > 0 || s.receiveFailures > 0));
        if (progress && !over) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // "\r" returns to the start of the line and "\x1b[K" erases the rest, so each redraw
            // overwrites the last.
            std::fprintf(g_err, "\rrtkhost: %s: %s ... %.1f s (about %.0f s in all)\x1b[K",
                         visibleText(where).c_str(), startupPhase(s).c_str(), elapsed, kStartupSeconds);
            progressShown = true;
        }
        if (over) break;
    }
    if (progressShown) std::fprintf(g_err, "\r\x1b[K");
    const HostState s = snapshot();
    // Outcomes are checked in priority order: success, interrupt, setup failure, lost link,
    // connect failure, and finally a timeout described by how far the start-up got.
    if (s.connectSuccesses > 0) return kExitOk;
    if (s.interrupted) {
        errorLine("interrupted");
        return kExitInterrupted;
    }
    if (s.configureFailed) {
        errorLine("cannot connect to " + where + ": the library could not set up the link");
        return kExitFailure;
    }
    // Receive failures without a parsed connect cause mean the link came up and then dropped.
    if (s.receiveFailures > 0 && s.connectCauses == 0) {
        errorLine(
            "the connection to " + where + " was lost during the start-up exchange" +
            (s.receiveFailures > 1 ? " (" + std::to_string(s.receiveFailures) + " times)" : std::string()));
        return kExitFailure;
    }
    if (s.connectCauses > 0 || s.connectFailures > 0) {
        std::string line = "cannot connect to " + where + ": " + s.connectCause.value_or("connection failed");
        // The larger of the two counts is used because a failed attempt may show up in either.
        const int attempts = std::max(s.connectCauses, s.connectFailures);
        if (retry)
            line += " (" + std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts") + " in " +
                    secondsText(timeoutSeconds) + " s)";
        errorLine(line);
        return kExitFailure;
    }
    if (!s.linkUp) {
        errorLine("no connection to " + where + " within " + secondsText(timeoutSeconds) +
                  " s: the connection attempt did not finish (timed out)");
    } else if (s.bytesReceived == 0) {
        errorLine("connected to " + where + ", but the receiver sent nothing within " +
                  secondsText(timeoutSeconds) + " s");
    } else {
        errorLine("the receiver at " + where + " did not finish the start-up exchange within " +
                  secondsText(timeoutSeconds) + " s (" + missingReports(s) + ")");
    }
    return kExitTimeout;
}

void disconnectReceiver() {
    // Disconnects before unInit.
    disConnectDevice();
    unInit();
}

int reportWaitFailure(WaitResult r, const std::string& what, double seconds) {
    switch (r) {
        case WaitResult::Done:
            return kExitOk;
        case WaitResult::Interrupted:
            errorLine("interrupted");
            return kExitInterrupted;
        case WaitResult::ConnectionLost:
            errorLine("the connection to the receiver was lost while waiting for " + what);
            return kExitFailure;
        case WaitResult::Timeout:
            errorLine("no " + what + " within " + secondsText(seconds) + " s");
            return kExitTimeout;
    }
    return kExitFailure;
}

std::FILE* out() {
    return g_out;
}

std::FILE* err() {
    return g_err;
}

void setStreams(std::FILE* o, std::FILE* e) {
    g_out = o;
    g_err = e;
}

// The secrets are copied under the lock and the line is printed outside it, so callers must not
// hold g_mutex. The flush makes the line appear at once.
void errorLine(const std::string& message) {
    std::vector<std::string> secrets;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        secrets = g_state.secrets;
    }
    std::fprintf(g_err, "rtkhost: %s\n", maskSecrets(message, secrets).c_str());
    std::fflush(g_err);
}

}  // namespace rtkcli
