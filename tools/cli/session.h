// The tool's side of the library: one place for everything the library's
// callbacks report, guarded by one mutex and condition variable, and the
// connect / wait / disconnect steps every subcommand shares.
//
// The callbacks run on the library's threads; they only copy what they get
// into HostState and wake the waiting main thread. Everything printed is
// printed by the main thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rtkcli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitTimeout = 3,
    kExitInterrupted = 130
};

// Defaults of the library's device address (never dialled unless asked).
inline constexpr const char* kDefaultHost = "192.168.1.1";
inline constexpr uint16_t kDefaultPort = 4545;

struct Event {
    std::string text;
    int32_t code = 0;
};

struct MainframeReport {
    uint32_t workMode = 0, linkMedium = 0;
    std::string serialNumber;
    uint8_t flag = 0;
    uint32_t value13 = 0, value14 = 0, value16 = 0;
    std::string date;
    double value27 = 0, value28 = 0;
};

struct CasterReport {
    std::string address;
    uint32_t port = 0;
    std::string user;
    std::string password;  // kept to send back unchanged; never printed
    std::string mountPoint;
    uint32_t dataLinkOption = 0;
};

struct LocationReport {
    double latitude = 0, longitude = 0;  // ddmm.mmmm / dddmm.mmmm
    double value3 = 0, value4 = 0, value5 = 0;
    std::array<uint32_t, 4> settings{};
};

struct GgaReport {
    std::string utcTime;
    double latitude = 0;  // ddmm.mmmm
    std::string northSouth;
    double longitude = 0;  // dddmm.mmmm
    std::string eastWest;
    int32_t fixQuality = 0, satellites = 0;
    float hdop = 0;
    double altitude = 0, geoidSeparation = 0;
    int32_t diffAge = 0, diffStation = 0;
};

struct GsaReport {
    char mode = '?', fix = '?';
    std::array<int32_t, 12> satellites{};
    double pdop = 0, hdop = 0, vdop = 0;
};

struct GstReport {
    double latitudeError = 0, longitudeError = 0, altitudeError = 0;
};

struct StaticFileReport {
    std::string fileName;
    uint32_t value8 = 0, recordValue = 0;
    std::string dateTime;
};

// Everything the callbacks report. Read and written only with hostMutex().
struct HostState {
    std::vector<Event> connectEvents;  // connect callback, in order
    std::vector<Event> results;        // result callback, in order
    int connectSuccesses = 0;          // ("connect success", 1000)
    int connectFailures = 0;           // ("Connect failed", 1002) retries
    bool configureFailed = false;      // ("connect fail", 1002)
    int receiveFailures = 0;           // ("Receive failed", 1003)
    bool casterConnectFailed = false;  // (.., 1012)
    int casterReceiveFailures = 0;     // ("SourceNode Receive failed", 1013)
    bool casterClosed = false;         // ("SourceNode disconnect success", 1011)

    int mainframeReports = 0, casterReports = 0;
    std::optional<MainframeReport> mainframe;
    std::optional<CasterReport> caster;
    std::optional<LocationReport> location;
    std::optional<std::string> stationNumber;
    std::optional<StaticFileReport> staticFile;
    std::optional<int32_t> netState;
    std::optional<std::array<uint64_t, 2>> storage;

    std::vector<std::pair<std::string, int32_t>> listPages;  // OnStaticFileList
    std::optional<std::pair<std::string, int32_t>> listAll;  // OnStaticFileListAll
    std::optional<std::vector<std::string>> mountPoints;     // OnSourceNodeList

    // NMEA: the latest of each and a common sequence number of arrival.
    uint64_t sequence = 0;
    std::optional<GgaReport> gga;
    uint64_t ggaSequence = 0, ggaCount = 0;
    std::chrono::steady_clock::time_point ggaTime{};
    std::optional<GsaReport> gsa;
    uint64_t gsaSequence = 0;
    std::optional<GstReport> gst;
    uint64_t gstSequence = 0;

    std::vector<std::string> secrets;  // masked as "***" in every echoed line
    bool interrupted = false;          // SIGINT / SIGTERM arrived
};

std::mutex& hostMutex();
std::condition_variable& hostChanged();
// The state itself; hold hostMutex() while using it.
HostState& host();

// Adds a text that must never be shown (a password).
void addSecret(const std::string& secret);
// Echo the library's log lines (masked) on standard error.
void setEchoLog(bool on);
// Called by the signal thread.
void markInterrupted();

// Registers every callback of the library (the receive-bytes callback stays
// off: raw bytes may hold credentials) and clears HostState.
void registerCallbacks();
void unregisterCallbacks();

enum class WaitResult { Done, Timeout, Interrupted, ConnectionLost };

// Waits until pred(host()) holds, for at most `seconds`. Ends early when
// interrupted, and (if lostBaseline >= 0) when more receive failures than
// lostBaseline have been reported.
WaitResult waitFor(const std::function<bool(const HostState&)>& pred, double seconds, int lostBaseline = -1);

// How often the result callback reported `text`.
std::size_t countResults(const HostState& s, const std::string& text);
// Waits for one more report of `outcome` on the result callback than the
// `before` already seen; its value (the receiver's status byte) goes to
// `status`.
WaitResult waitForOutcome(const std::string& outcome, std::size_t before, double timeout, int lostBaseline,
                          int32_t& status);

// A snapshot of the state (copied under the lock).
HostState snapshot();

// Where the receiver is: the options --host/--port, or the library's defaults.
struct Target {
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::string display() const;
};

// init(), setDeviceAddress() (when a host or port was given), connectDevice()
// and the wait for ("connect success", 1000). Returns kExitOk, or the exit
// code after printing why on standard error: kExitFailure when the connect
// failed (the library's "connect fail", or at least one "Connect failed"
// retry before the timeout), kExitTimeout when no answer completed the
// start-up exchange in time, kExitInterrupted.
int connectReceiver(const Target& target, double timeoutSeconds);
// disConnectDevice() and unInit().
void disconnectReceiver();

// Exit code for a WaitResult other than Done, after printing `what` on
// standard error ("no answer to X within S s", ...).
int reportWaitFailure(WaitResult r, const std::string& what, double seconds);

// Decides when an NMEA epoch is complete: its GGA has been followed by a GSA
// and a GST, or 500 ms have passed since the GGA. Each GGA counts once.
class EpochTracker {
  public:
    bool take(const HostState& s, std::chrono::steady_clock::time_point now) {
        if (!s.gga || s.ggaSequence <= last_) return false;
        const bool complete = s.gsaSequence > s.ggaSequence && s.gstSequence > s.ggaSequence;
        if (!complete && now - s.ggaTime < std::chrono::milliseconds(500)) return false;
        last_ = s.ggaSequence;
        return true;
    }

  private:
    uint64_t last_ = 0;
};

// The tool's own standard output (the library's diagnostics that it prints
// on standard output are sent elsewhere) and standard error.
std::FILE* out();
void setOut(std::FILE* f);
// Prints "rtkhost: " + message + newline on standard error, masked.
void errorLine(const std::string& message);

}  // namespace rtkcli
