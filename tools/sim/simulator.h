// rtksim: a GNSS RTK receiver stand-in on a loopback TCP port.
//
// The simulator is the other side of the wire from the library: it parses the
// byte stream the host sends (DeviceFrames, the output-configuration packet
// and the NMEA output text commands), keeps a plausible receiver state,
// answers every command with the reply the library relies on, and streams
// GGA, GSA and GST once the three NMEA output commands have arrived. Faults
// (dropped connections, withheld, late or cut replies, stray bytes, split
// writes, non-zero status bytes, refused connections) can be switched on at
// any time.
//
// It deliberately shares no code with the library's protocol layer apart from
// the header-only DeviceFrame helpers, so that encoding mistakes on either
// side show up as mismatches instead of cancelling out.
//
// Threads. start() runs two threads: an I/O thread (accept, receive, parse,
// answer) and a writer thread (sends queued replies, raw bytes and NMEA). All
// public members are thread-safe. No internal lock is held while a socket
// write is in progress, and stop() always finishes promptly: it shuts the
// sockets down, wakes both threads and joins them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtksim {

struct SimOptions {
    uint16_t port = 0;          // 0: an ephemeral port; port() tells which
    int nmeaIntervalMs = 1000;  // interval of the GGA/GSA/GST bursts
    int fileCount = 20;         // recordings in the directory at start (0..65535)
    // Close each connection when its Nth frame arrives; that frame is recorded
    // but neither applied nor answered (-1: never, 0: right after accepting).
    int dropAfterFrames = -1;
    std::vector<std::string> withhold;  // command names whose reply is not sent
    std::size_t splitWrites = 0;        // send every write in pieces of this many bytes (0: whole)
    uint8_t statusByte = 0;             // status in every one-byte status reply
    std::string talker = "GP";          // talker of the NMEA sentences ("GP" or "GN")
    // Recorded NMEA epochs (see recording.h) sent instead of the simulated
    // ones, one per interval, from the first on each connection and over
    // again after the last.
    std::vector<std::string> replay;
    bool verbose = false;  // print every event to standard output
};

// One unit received from the host.
struct Received {
    enum Kind { Frame, BadFrame, OutputConfig, Text } kind = Frame;
    // Frame: the command name ("SetDataLink", ...; empty for a code and
    // length that match no command). Text: the text itself.
    // OutputConfig: "OutputConfig". BadFrame: empty.
    std::string name;
    std::string code;              // the two code letters of a frame or bad frame
    std::vector<uint8_t> payload;  // a frame's payload (a bad frame's claimed payload)
    std::vector<uint8_t> raw;      // every byte of the unit as received
    std::chrono::steady_clock::time_point when{};
    int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
};

// A recording in the receiver's directory.
struct SimFile {
    std::string name;  // at most 8 characters
    std::string ext;   // 3 characters
    uint32_t size = 0;
    uint16_t fatDate = 0;  // FAT date word
    uint16_t fatTime = 0;  // FAT time word
};

// A snapshot of the receiver's state.
struct SimState {
    // Device parameters ("$$VC").
    std::string serialNumber;
    std::array<uint8_t, 4> date{};          // century, year, month, day
    uint8_t workMode = 1;                   // 0 base, 1 rover, 2 static, 4 static with network
    uint8_t linkMedium = 1;                 // 0 UHF, 1 network
    std::array<uint8_t, 3> deviceEcho{};    // what the receiver reports at payload 26, 40, 42
    std::array<uint8_t, 3> receivedEcho{};  // bytes 3..5 of the last "SetDeviceParam"
    int setDeviceParamCount = 0;

    // Data link ("$$GC").
    uint8_t dataLinkOption = 0;
    std::string casterAddress;  // dotted text
    uint16_t casterPort = 0;
    std::string casterUser;
    std::string casterPassword;
    std::string mountPoint;
    bool longCredentials = false;  // the last "SetDataLink" used the long credentials form
    bool credentialsValid = true;  // the last "SetDataLink" carried decodable credentials

    // Base station ("$$IB").
    uint8_t baseWorkMode = 0;  // byte 0 of the last "SetBaseStation"
    // Settings in the host's numbering 1..4; on the wire at payload 3, 5, 2, 4.
    std::array<uint8_t, 4> baseSettings{};
    double baseLatitude = 0;   // radians
    double baseLongitude = 0;  // radians
    double baseValue3 = 0;
    double baseValue4 = 0;
    double baseValue5 = 0;

    // Station number ("$$VV").
    std::string stationNumber;

    // Static recording ("$$FJ", "$$FC", "$$FS").
    uint8_t staticParam1 = 0;
    uint8_t staticParam2 = 0;
    bool recording = false;
    std::string recordingName;  // the current or last recording
    uint16_t recordingValue = 0;

    // Directory ("$$FM", "$$FD") and other reports.
    std::vector<SimFile> files;
    uint8_t netState = 1;
    uint64_t storageTotal = 0;
    uint64_t storageFree = 0;
};

class Simulator {
  public:
    explicit Simulator(SimOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds 127.0.0.1 and starts the threads. False when the port cannot be
    // bound. After stop(), start() listens again on the same port.
    bool start();
    // Closes every socket and joins the threads. Safe to call repeatedly.
    void stop();
    uint16_t port() const;

    // What the host sent, in arrival order (at most the last 100000 units).
    std::vector<Received> received() const;
    void clearReceived();
    // Number of received frames with this command name (or texts equal to it).
    int count(const std::string& name) const;
    int connections() const;         // connections accepted so far
    bool connected() const;          // a client is connected now
    int heartbeats() const;          // "SetHeartBeat" frames received
    std::size_t noiseBytes() const;  // bytes that formed no unit
    bool streaming() const;          // NMEA sentences are being streamed to the current client

    // Calls pred (without any simulator lock held) whenever something changed,
    // until it returns true (true) or the timeout passes (false).
    bool waitFor(std::function<bool(const Simulator&)> pred, std::chrono::milliseconds timeout) const;

    // Faults.
    void dropConnection();  // close the current connection now
    void setStatusByte(uint8_t status);
    void withhold(const std::string& name);  // stop answering this command
    void release(const std::string& name);   // answer it again (withheld replies stay lost)
    void setDropAfterFrames(int frames);     // counted per connection
    void setSplitWrites(std::size_t pieceBytes);
    void setRefuseConnections(bool refuse);  // close accepted connections at once

    // Sends raw bytes to the current client (after the replies already queued).
    void send(const std::vector<uint8_t>& bytes);
    // Sends raw bytes (after what is queued), then drops the connection: a
    // unit cut in the middle by a dropped link.
    void sendThenDrop(const std::vector<uint8_t>& bytes);
    // The nth reply to `name` from now on goes out cut in the middle, then
    // the connection is dropped.
    void cutReplyAndDrop(const std::string& name, int nth = 1);
    // The next reply to `name` is held back and goes out late: right before
    // the next reply to `before`.
    void answerLate(const std::string& name, const std::string& before);
    // Stray bytes that go out right before the next reply.
    void injectStray(const std::vector<uint8_t>& bytes);

    SimState state() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rtksim
