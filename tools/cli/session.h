// The tool's side of the library: one place for everything the library's
// callbacks report, guarded by one mutex and condition variable, and the
// connect / wait / disconnect steps every subcommand shares.
//
// The callbacks run on the library's threads; they only copy what they get
// into HostState (and write a recording file) and wake the waiting main
// thread. Everything shown is shown by the main thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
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
inline constexpr uint16_t kDefaultCasterPort = 2101;
// Longest host name or address the library takes.
inline constexpr std::size_t kMaxHostChars = 31;
// The start-up exchange takes about 5.2 s (the library waits 4 s after
// connecting and 1 s during the NMEA set-up); no shorter --timeout can reach
// "connect success".
inline constexpr double kStartupSeconds = 5.2;
inline constexpr double kMinReceiverTimeout = 6.0;
inline constexpr double kDefaultTimeout = 15.0;

struct Event {
    std::string text;
    int32_t code = 0;
};

// Device parameters. The receiver reports more values than are understood:
// they are kept and shown by the payload byte they come from ("reserved13").
struct MainframeReport {
    uint32_t workMode = 0, linkMedium = 0;
    std::string serialNumber;
    uint8_t reserved12 = 0;  // 1 when payload byte 12 is 1
    uint32_t reserved13 = 0, reserved14 = 0, reserved16 = 0;
    std::string date;
    double reserved27 = 0, reserved28 = 0;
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

// One NMEA epoch: a GGA and the GSA and GST that followed it.
struct Epoch {
    GgaReport gga;
    std::optional<GsaReport> gsa;
    std::optional<GstReport> gst;
    std::chrono::steady_clock::time_point received{};
    int64_t receivedUtcSeconds = 0;  // the host's clock when the GGA arrived
    // Receive-bytes events so far when the epoch was complete: its last
    // sentence's block is handed to the receive-bytes callback after the
    // sentence callbacks, as event number bytesEventsAtEnd + 1.
    uint64_t bytesEventsAtEnd = 0;
    // Its GGA came after the start-up exchange: its bytes are those a
    // recording keeps.
    bool afterStartUp = false;
};

struct StaticFileReport {
    std::string fileName;
    uint32_t value8 = 0, recordValue = 0;
    std::string dateTime;
};

// One stream of a caster's source table, every field.
struct SourceStreamReport {
    std::string mountPoint, identifier, format, formatDetails, navSystem, network, country, generator,
        compression, authentication, fee, misc;
    int32_t carrier = -1, nmeaRequired = -1, networkSolution = -1, bitrate = -1;
    double latitude = 0, longitude = 0;  // NaN when the table had no number
};

struct SourceTableReport {
    std::vector<SourceStreamReport> streams;
    int32_t outcome = 0;  // RTKHOST_SOURCETABLE_...
    std::string statusLine;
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
    int casterConnects = 0;            // ("SourceNode connect success", 1010)
    int casterReceiveFailures = 0;     // ("SourceNode Receive failed", 1013)
    bool casterClosed = false;         // ("SourceNode disconnect success", 1011)

    // Why connects failed, as the library logged it ("connection refused").
    std::optional<std::string> connectCause;
    int connectCauses = 0;
    std::optional<std::string> casterConnectCause;
    std::vector<std::string> casterNotes;  // other log lines of the caster client

    // The link is up: receive events arrive (also empty ones).
    bool linkUp = false;
    uint64_t bytesReceived = 0;
    uint64_t bytesEvents = 0;  // receive-bytes events with bytes
    uint64_t casterBytes = 0;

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
    std::optional<SourceTableReport> sourceTable;            // OnSourceTable

    // NMEA: epochs as they complete (taken by the main thread), the latest
    // one, the one still open, and a count of every sentence.
    std::deque<Epoch> epochs;
    std::optional<Epoch> latest;
    std::optional<Epoch> pending;
    uint64_t epochCount = 0;
    uint64_t sentences = 0;
    std::deque<std::string> rawSentences;  // with monitor --raw

    std::vector<std::string> secrets;  // masked as "***" in every echoed line
    bool interrupted = false;          // a stop request arrived
};

std::mutex& hostMutex();
std::condition_variable& hostChanged();
// The state itself; hold hostMutex() while using it.
HostState& host();

// Adds a text that must never be shown (a password).
void addSecret(const std::string& secret);
// Echo the library's log lines (masked) on standard error.
void setEchoLog(bool on);
// Keep the NMEA sentences as received (HostState::rawSentences).
void setKeepRawSentences(bool on);
// Write every byte received from the receiver once the start-up exchange is
// over ("connect success") to f (null: stop). The exchange itself, which
// carries the receiver's caster credentials, is left out.
void setRecording(std::FILE* f);
// Called on a stop request.
void markInterrupted();

// Registers every callback of the library and clears HostState.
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
// Epochs completed since the last call; an open epoch counts as complete
// 500 ms after its GGA.
std::vector<Epoch> takeEpochs();
std::vector<std::string> takeRawSentences();

// Where the receiver or caster is: an address the user gave, or the
// library's defaults.
struct Target {
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::string display() const;  // "127.0.0.1:4545", "[::1]:4545"
};

// init(), setDeviceAddress() (when a host or port was given), connectDevice()
// and the wait for ("connect success", 1000), with a progress line on a
// terminal. Returns kExitOk, or the exit code after printing why on standard
// error: kExitFailure when a connect failed (at the first failure, with the
// cause the library logged; with `retry`, when none succeeded within the
// timeout) or the connection was lost during the start-up exchange,
// kExitTimeout when the exchange did not finish in time, kExitInterrupted.
int connectReceiver(const Target& target, double timeoutSeconds, bool retry);
// disConnectDevice() and unInit().
void disconnectReceiver();

// Exit code for a WaitResult other than Done, after printing `what` on
// standard error ("no answer to X within S s", ...).
int reportWaitFailure(WaitResult r, const std::string& what, double seconds);

// "15" or "7.5": seconds as the user wrote them.
std::string secondsText(double seconds);

// The tool's own standard output and standard error (the library's
// diagnostics go elsewhere).
std::FILE* out();
std::FILE* err();
void setStreams(std::FILE* out, std::FILE* err);
// Prints "rtkhost: " + message + newline on standard error, masked.
void errorLine(const std::string& message);

}  // namespace rtkcli
