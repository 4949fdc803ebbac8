/*
 * Plain callback functions, one per library callback slot, turn each call's arguments into a
 * HostEvent and hand it to the single HostRecorder instance. registerAll installs them all and
 * unregisterAll puts null in every slot. add appends under the recorder's mutex and wakes waiters;
 * events, of and count read under the same lock, and waitFor polls a predicate until it holds or
 * time runs out. The connect and bytes callbacks also call optional hooks, which lets a test call
 * back into the library from inside a callback.
 */
#include "tests/api/host_recorder.h"

#include <cstdio>

namespace rtktest {
namespace {

HostRecorder& rec() {
    return HostRecorder::instance();
}

// The event is stored first and add has released the lock before the hook runs, so a hook that
// calls exports which report again does not deadlock on the mutex.
void cbConnect(const char* message, int32_t code) {
    rec().add({"connect", message, code, {}});
    if (rec().onConnect) rec().onConnect(message, code);
}
void onResult(const char* text, int32_t value) {
    rec().add({"result", text, value, {}});
}
void onLog(const char* tag, const char* message) {
    rec().add({"log", tag, 0, message});
}
// Data blocks add no HostEvent, only counters: zero-length blocks are counted apart and every
// length goes into receivedBytes.
void cbBytes(const uint8_t* bytes, int32_t length) {
    if (length == 0) ++rec().zeroLengthBlocks;
    rec().receivedBytes += length;
    if (rec().onBytes) rec().onBytes(bytes, length);
}
// Only the first nine values are formatted; value keeps the fix. Latitude 48.1 prints as
// "48.1000".
void onGga(const char* utc, double lat, const char* ns, double lon, const char* ew, int32_t fix, int32_t sats,
           float hdop, double alt, double, int32_t, int32_t) {
    char text[200];
    std::snprintf(text, sizeof text, "%s %.4f %s %.4f %s %d %d %.1f %.1f", utc, lat, ns, lon, ew, fix, sats,
                  static_cast<double>(hdop), alt);
    rec().add({"gga", text, fix, {}});
}
// The sentence is copied up to its terminating null; length is stored as the value but does not
// bound the copy.
void onRawGga(const char* sentence, uint64_t length) {
    rec().add({"rawGga", std::string(sentence), static_cast<int64_t>(length), {}});
}
void onGsa(const char* mode, const char* fix, int32_t s1, int32_t, int32_t, int32_t, int32_t, int32_t,
           int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, double pdop, double, double) {
    char text[64];
    // *mode and *fix read one character each, so both strings must be non-null.
    std::snprintf(text, sizeof text, "%c %c %d %.1f", *mode, *fix, s1, pdop);
    rec().add({"gsa", text, s1, {}});
}
void onGst(double a, double b, double c) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f %.3f %.3f", a, b, c);
    rec().add({"gst", text, 0, {}});
}
void onMainframe(uint32_t workMode, uint32_t linkMedium, const char* serial, uint8_t, uint32_t, uint32_t,
                 uint32_t, const char* date, double, double) {
    // workMode and linkMedium share one value: workMode 2 with linkMedium 1 gives 21, distinct
    // only while linkMedium stays below 10.
    rec().add({"mainframe", serial, workMode * 10 + linkMedium, date});
}
void onCaster(const char* address, uint32_t port, const char* user, const char* password, const char* mount,
              uint32_t) {
    // Port goes in value; detail joins user, password and mount as user:password@mount.
    rec().add({"caster", address, port, std::string(user) + ":" + password + "@" + mount});
}
void onLocation(double lat, double lon, double, double, double, uint32_t s1, uint32_t s2, uint32_t s3,
                uint32_t s4) {
    char text[128];
    // The four counts print dash-joined, e.g. 1-2-3-4.
    std::snprintf(text, sizeof text, "%.4f %.4f %u-%u-%u-%u", lat, lon, s1, s2, s3, s4);
    rec().add({"location", text, 0, {}});
}
void onStation(const char* station) {
    rec().add({"station", station, 0, {}});
}
void onStaticFile(const char* name, uint32_t, uint32_t value, const char* time) {
    rec().add({"staticFile", name, value, time});
}
void onList(const char* listing, int32_t count) {
    rec().add({"list", listing, count, {}});
}
void onListAll(const char* listing, int32_t total) {
    rec().add({"listAll", listing, total, {}});
}
void onNet(int32_t state) {
    rec().add({"net", {}, state, {}});
}
void onStorage(uint64_t a, uint64_t b) {
    rec().add({"storage", std::to_string(a) + "/" + std::to_string(b), 0, {}});
}
// The first count records are joined one per line; count is also kept as value.
void onSourceList(const char* const* records, int32_t count) {
    std::string all;
    for (int32_t i = 0; i < count; ++i) all += std::string(records[i]) + "\n";
    rec().add({"sourceList", all, count, {}});
}
void onStaticParam(int32_t p) {
    rec().add({"staticParam", {}, p, {}});
}

}  // namespace

// A function-local static is built on first use and shared by every test in the process.
HostRecorder& HostRecorder::instance() {
    static HostRecorder r;
    return r;
}

// The library keeps these function pointers, so they must be in place before events flow; the
// fixture registers them before init.
void HostRecorder::registerAll() {
    setConnectCallBack(cbConnect);
    setResultCallBack(onResult);
    setLogMsg(onLog);
    setReceiveBytes(cbBytes);
    setGGACallBack(onGga);
    setRawGGACallBack(onRawGga);
    setGSACallBack(onGsa);
    setGSTCallBack(onGst);
    setOnMainframe(onMainframe);
    setOnCaster(onCaster);
    setOnLocation(onLocation);
    setOnStationNumber(onStation);
    setOnStaticFile(onStaticFile);
    setOnStaticFileList(onList);
    setOnStaticFileListAll(onListAll);
    setOnNetConnState(onNet);
    setOnDevStorage(onStorage);
    setOnSourceNodeList(onSourceList);
    setOnStaticFileParam(onStaticParam);
}

void HostRecorder::unregisterAll() {
    setConnectCallBack(nullptr);
    setResultCallBack(nullptr);
    setLogMsg(nullptr);
    setReceiveBytes(nullptr);
    setGGACallBack(nullptr);
    setRawGGACallBack(nullptr);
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
    setOnStaticFileParam(nullptr);
}

void HostRecorder::add(HostEvent e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
}

// Callbacks stay registered; only the recorded events, counters and hooks are reset.
void HostRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    zeroLengthBlocks = 0;
    receivedBytes = 0;
    onConnect = nullptr;
    onBytes = nullptr;
}

std::vector<HostEvent> HostRecorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<HostEvent> HostRecorder::of(const std::string& callback) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HostEvent> out;
    for (const auto& e : events_) {
        if (e.callback == callback) out.push_back(e);
    }
    return out;
}

// An empty text matches any text and INT64_MIN matches any value; each match adds its bool as 1.
// count("connect", "Receive failed", 1003) counts only events matching all three.
int HostRecorder::count(const std::string& callback, const std::string& text, int64_t value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) {
        n += e.callback == callback && (text.empty() || e.text == text) &&
             (value == INT64_MIN || e.value == value);
    }
    return n;
}

// pred runs without the mutex held, because predicates such as count lock it themselves. Each wait
// is capped at 10 ms because the atomic counters change without notifying changed_; pred is always
// checked at least once before the deadline can return false.
bool HostRecorder::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

}  // namespace rtktest
