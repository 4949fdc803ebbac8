#include "tools/cli/session.h"

#include <atomic>
#include <cstring>

#include "rtkhost.h"
#include "tools/cli/text.h"

namespace rtkcli {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
HostState g_state;
std::atomic<bool> g_echoLog{false};
std::FILE* g_out = stdout;

std::string text(const char* s) {
    return s ? std::string(s) : std::string();
}

// Every callback: copy, notify. Nothing here blocks beyond the mutex.
template <class F>
void update(F&& f) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        f(g_state);
    }
    g_changed.notify_all();
}

void onConnect(const char* message, int32_t code) {
    update([&](HostState& s) {
        const std::string m = text(message);
        s.connectEvents.push_back({m, code});
        if (code == 1000) ++s.connectSuccesses;
        if (code == 1002 && m == "connect fail") s.configureFailed = true;
        if (code == 1002 && m != "connect fail") ++s.connectFailures;
        if (code == 1003) ++s.receiveFailures;
        if (code == 1012) s.casterConnectFailed = true;
        if (code == 1013) ++s.casterReceiveFailures;
        if (code == 1011) s.casterClosed = true;
    });
}

void onResult(const char* t, int32_t value) {
    update([&](HostState& s) { s.results.push_back({text(t), value}); });
}

void onLog(const char* tag, const char* message) {
    if (!g_echoLog.load()) return;
    std::string line = "[library] " + text(tag) + ": " + text(message);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        line = maskSecrets(std::move(line), g_state.secrets);
    }
    // Receiver texts may hold control characters: keep the terminal sane.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    std::fprintf(stderr, "%s\n", line.c_str());
}

void onGga(const char* utc, double lat, const char* ns, double lon, const char* ew, int32_t fix, int32_t sats,
           float hdop, double alt, double geoid, int32_t age, int32_t station) {
    update([&](HostState& s) {
        s.gga = GgaReport{text(utc), lat, text(ns), lon, text(ew), fix, sats, hdop, alt, geoid, age, station};
        s.ggaSequence = ++s.sequence;
        ++s.ggaCount;
        s.ggaTime = std::chrono::steady_clock::now();
    });
}

void onGsa(const char* mode, const char* fix, int32_t s1, int32_t s2, int32_t s3, int32_t s4, int32_t s5,
           int32_t s6, int32_t s7, int32_t s8, int32_t s9, int32_t s10, int32_t s11, int32_t s12, double pdop,
           double hdop, double vdop) {
    // mode and fix point at single characters, not texts.
    const char m = mode ? *mode : '?';
    const char f = fix ? *fix : '?';
    update([&](HostState& s) {
        s.gsa = GsaReport{m, f, {s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12}, pdop, hdop, vdop};
        s.gsaSequence = ++s.sequence;
    });
}

void onGst(double latErr, double lonErr, double altErr) {
    update([&](HostState& s) {
        s.gst = GstReport{latErr, lonErr, altErr};
        s.gstSequence = ++s.sequence;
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
    for (int32_t i = 0; records && i < count; ++i) list.push_back(text(records[i]));
    update([&](HostState& s) { s.mountPoints = std::move(list); });
}

}  // namespace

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
    if (secret.empty()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.secrets.push_back(secret);
}

void setEchoLog(bool on) {
    g_echoLog.store(on);
}

void markInterrupted() {
    update([](HostState& s) { s.interrupted = true; });
}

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
    setReceiveBytes(nullptr);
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
}

void unregisterCallbacks() {
    setConnectCallBack(nullptr);
    setResultCallBack(nullptr);
    setLogMsg(nullptr);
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
}

WaitResult waitFor(const std::function<bool(const HostState&)>& pred, double seconds, int lostBaseline) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        if (pred(g_state)) return WaitResult::Done;
        if (g_state.interrupted) return WaitResult::Interrupted;
        if (lostBaseline >= 0 && g_state.receiveFailures > lostBaseline) return WaitResult::ConnectionLost;
        if (g_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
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
    const WaitResult r =
        waitFor([&](const HostState& s) { return countResults(s, outcome) > before; }, timeout, lostBaseline);
    if (r == WaitResult::Done) {
        const HostState s = snapshot();
        for (const Event& e : s.results)
            if (e.text == outcome) status = e.code;
    }
    return r;
}

HostState snapshot() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state;
}

std::string Target::display() const {
    return (host ? *host : std::string(kDefaultHost)) + ":" + std::to_string(port ? *port : kDefaultPort);
}

int connectReceiver(const Target& target, double timeoutSeconds) {
    registerCallbacks();
    init();
    if (target.host || target.port)
        setDeviceAddress(target.host ? target.host->c_str() : kDefaultHost,
                         target.port ? *target.port : kDefaultPort);
    connectDevice();
    const WaitResult r = waitFor(
        [](const HostState& s) { return s.connectSuccesses > 0 || s.configureFailed; }, timeoutSeconds);
    const HostState s = snapshot();
    if (r == WaitResult::Done && s.connectSuccesses > 0) return kExitOk;
    if (r == WaitResult::Interrupted) {
        errorLine("interrupted");
        return kExitInterrupted;
    }
    if (s.configureFailed) {
        errorLine("cannot connect to " + target.display() + ": the library could not set up the link");
        return kExitFailure;
    }
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", timeoutSeconds);
    if (s.connectFailures > 0) {
        errorLine("cannot connect to " + target.display() + ": connection failed (" +
                  std::to_string(s.connectFailures) + (s.connectFailures == 1 ? " attempt" : " attempts") +
                  " in " + secs + " s)");
        return kExitFailure;
    }
    errorLine("no connection to " + target.display() + " within " + secs +
              " s (the receiver did not finish the start-up exchange)");
    return kExitTimeout;
}

void disconnectReceiver() {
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
        case WaitResult::Timeout: {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%g", seconds);
            errorLine("no " + what + " within " + secs + " s");
            return kExitTimeout;
        }
    }
    return kExitFailure;
}

std::FILE* out() {
    return g_out;
}

void setOut(std::FILE* f) {
    g_out = f;
}

void errorLine(const std::string& message) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        line = maskSecrets(message, g_state.secrets);
    }
    std::fprintf(stderr, "rtkhost: %s\n", line.c_str());
}

}  // namespace rtkcli
