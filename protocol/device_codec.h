// The DeviceCodec: the receiver's parameter model, the handler table through
// which decoded replies and NMEA sentences leave the protocol layer, and the
// receive stream scanner state.
//
// Threads and locking. The model is shared by host threads (setters and
// encoding in the exports), the polling thread (decoding, and handlers that
// encode the next command) and the heartbeat thread. DeviceCodec guards it
// with one mutex:
//   - encode() and withModel() take the mutex for one consistent step
//     (an export's setters plus its encode go into one withModel call);
//   - feed() decodes each reply and copies the handler's arguments out of the
//     model under the mutex, then releases it before the handler runs, so a
//     handler may encode (and so take the mutex) without deadlock and no lock
//     is held while host code runs.
// feed() itself must only be called from one thread at a time (the polling
// thread); it is not reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace rtk {

// ---- Parameter model --------------------------------------------------------

struct ParamModel {
    // Work mode: 0 base, 1 rover, 2 static, 4 static with network link.
    uint8_t workMode = 0;
    // Differential link medium: 0 UHF radio, 1 network.
    uint8_t linkMedium = 0;

    // Device parameters (device-parameter reply).
    char serialNumber[10] = {};
    uint32_t deviceDate = 0;  // bytes in memory order: century, year, month, day
    uint32_t deviceByte12 = 0;
    uint32_t deviceByte13 = 0;
    uint32_t deviceByte14 = 0;
    uint32_t deviceByte16 = 0;
    uint8_t deviceByte27 = 0;
    uint8_t deviceByte28 = 0;
    uint8_t deviceByte26 = 0;
    uint8_t deviceByte40 = 0;
    uint8_t deviceByte42 = 0;

    // Data link (caster).
    uint8_t casterAddress[4] = {};
    char casterAddressText[32] = {};
    uint16_t casterPort = 0;
    char casterUser[32] = {};
    char casterPassword[32] = {};
    char mountPoint[96] = {'R', 'T', 'C', 'M', ' ', '3', '2'};
    uint8_t dataLinkOption = 0;
    uint8_t linkByte1 = 0;
    uint32_t linkWord2 = 0;
    uint8_t linkByte12 = 0;
    uint8_t linkBlock13[46] = {};
    uint8_t linkByte119 = 0;

    // Base station.
    double baseLatitude = 0;   // radians
    double baseLongitude = 0;  // radians
    double reportedLatitude = 0;   // ddmm.mmmm
    double reportedLongitude = 0;  // dddmm.mmmm
    double baseValue3 = 0;
    double baseValue4 = 0;
    double baseValue5 = 0;
    uint8_t baseSetting1 = 0;
    uint8_t baseSetting2 = 0;
    uint8_t baseSetting3 = 0;
    uint8_t baseSetting4 = 0;
    uint8_t baseByte1 = 0;
    uint8_t baseByte46 = 0;
    uint8_t baseBlock47[8] = {};
    uint16_t baseWord55 = 0;
    uint8_t baseByte57 = 0;
    uint8_t baseByte58 = 0;
    uint8_t baseByte59 = 0;

    // Station number: 8 characters and two zero bytes.
    char stationNumber[10] = {};

    // Static recording.
    uint32_t staticParam1 = 0;
    uint32_t staticParam2 = 0;
    uint8_t staticFileName[8] = {};
    uint16_t staticFileValue = 0;
    uint32_t staticFileStatus = 0;
    char recordFileName[10] = {};
    uint32_t recordByte8 = 0;
    uint32_t recordValue = 0;
    char recordTimeText[100] = {};
    uint32_t listCount = 0;
    uint32_t listOffset = 0;
    char fileListText[10240] = {};
    uint32_t fileListLength = 0;
    uint8_t fileListCount = 0;
    uint8_t deleteList[10240] = {};
    uint32_t deleteListLength = 0;
    uint32_t deleteStatus = 0;

    // Other replies.
    uint32_t netState = 0;
    uint64_t storageValue1 = 0;
    uint64_t storageValue2 = 0;

    // Differential data.
    uint32_t diffMode = 0;
    uint8_t diffData[4096] = {};
    uint32_t diffLength = 0;
};

// ---- Field sizes and limits ---------------------------------------------------

inline constexpr std::size_t kStationNumberChars = 8;
inline constexpr std::size_t kFileNameChars = 8;
inline constexpr std::size_t kCredentialChars = 31;  // user and password
inline constexpr std::size_t kMountPointChars = 95;
inline constexpr std::size_t kMountPointWire = 30;
inline constexpr std::size_t kFrameWorkingCopy = 8192;

// ---- Setters (no locking: call inside DeviceCodec::withModel) ----------------
// Texts may be null (empty). Longer texts are cut to their fields.

void setWorkMode(ParamModel& m, uint8_t workMode, uint8_t linkMedium);
void setCasterSettings(ParamModel& m, const char* address, uint16_t port, const char* user, const char* password,
                       const char* mountPoint, uint8_t dataLinkOption);
// latitude/longitude in ddmm.mmmm; stored in radians.
void setBasePosition(ParamModel& m, double latitude, double longitude, double value3, double value4, double value5,
                     uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4);
void setStationNumber(ParamModel& m, const char* text);
// An empty (or null) name becomes eight 0xFF bytes.
void setStaticFileName(ParamModel& m, const char* name, uint16_t value);
void setStaticParams(ParamModel& m, uint32_t first, uint32_t second);
void setListRequest(ParamModel& m, uint32_t count, uint32_t offset);
// Each name is padded with spaces to 8 bytes. Returns false, and leaves the
// model unchanged, when a name is longer than 8 characters or the list does
// not fit the 10240-byte field. An empty list makes "DeleteStaticFile" empty.
bool setDeleteList(ParamModel& m, const char* const* names, std::size_t count);
// Returns false, and leaves the model unchanged, when length > 4096.
bool setDiffData(ParamModel& m, uint32_t mode, const uint8_t* data, std::size_t length);

// Degrees-and-minutes (ddmm.mmmm) to radians, and radians to ddmm.mmmm with
// the receiver's eight-decimal pi.
double ddmmToRadians(double ddmm);
double radiansToDdmm(double radians);

// ---- Encoder ------------------------------------------------------------------

// Encodes the named command from the model into out. Returns the frame length
// (N + 9), or -1 when the frame does not fit `capacity` (nothing is written
// then). A name that is not one of the twenty commands yields the bare frame
// whose code is the name's first two characters (padded with zero bytes when
// the name is shorter).
int32_t encodeCommand(const ParamModel& m, std::string_view name, uint8_t* out, std::size_t capacity);

// Standard base64 (RFC 4648, '=' padding, no line breaks). base64Encode writes
// the text and a terminating zero; it returns the text length, or -1 when
// `capacity` cannot hold text and terminator (nothing written).
int32_t base64Encode(const uint8_t* in, std::size_t length, char* out, std::size_t capacity);
// Decodes groups of four characters, skipping bytes outside the alphabet that
// are not '='. Returns the number of bytes written, or -1 for a malformed
// group (see the implementation) or when the output would exceed `capacity`.
// The output is not terminated.
int32_t base64Decode(const char* in, std::size_t length, uint8_t* out, std::size_t capacity);

// ---- Reply decoder ----------------------------------------------------------

// Reply kinds returned by decodeReply: 1..18 (15 is never produced), -1 none.
// `frame` points at a zero-filled kFrameWorkingCopy-byte buffer holding the
// frame at its start; `size` is N + 9.
int32_t decodeReply(ParamModel& m, const uint8_t* frame, int32_t size);

// ---- NMEA records ---------------------------------------------------------------

struct GgaRecord {
    char utcTime[16] = {};
    double latitude = 0;
    char northSouth[16] = {};
    double longitude = 0;
    char eastWest[12] = {};
    int32_t fixQuality = 0;
    int32_t satellites = 0;
    float hdop = 0;
    double altitude = 0;
    double geoidSeparation = 0;
    int32_t diffAge = 0;
    int32_t diffStation = 0;
    char raw[512] = {};
};

struct GsaRecord {
    char mode = 0;
    char fix = 0;
    int16_t satellites[12] = {};
    double pdop = 0;
    double hdop = 0;
    double vdop = 0;
};

struct GstRecord {
    double latitudeError = 0;
    double longitudeError = 0;
    double altitudeError = 0;
};

// Parsers of one verified sentence from "$" through CR LF. Never fail.
void parseGGA(const char* sentence, std::size_t length, GgaRecord& out);
void parseGSA(const char* sentence, std::size_t length, GsaRecord& out);
void parseGST(const char* sentence, std::size_t length, GstRecord& out);

// ---- Handler table ------------------------------------------------------------
// Fourteen slots. An empty slot is skipped. Text arguments are valid only
// during the call.

struct HandlerTable {
    // 1: GGA.
    std::function<void(const char* utcTime, double latitude, const char* northSouth, double longitude,
                       const char* eastWest, int32_t fixQuality, int32_t satellites, float hdop, double altitude,
                       double geoidSeparation, int32_t diffAge, int32_t diffStation)>
        gga;
    // 2: the raw GGA sentence including CR LF, and its length.
    std::function<void(const char* sentence, uint64_t length)> rawGga;
    // 3: GSA. mode and fix point at one character each, followed by a zero byte.
    std::function<void(const char* mode, const char* fix, const int32_t* satellites12, double pdop, double hdop,
                       double vdop)>
        gsa;
    // 4: GST.
    std::function<void(double latitudeError, double longitudeError, double altitudeError)> gst;
    // 5: results: acknowledgements and one-byte status replies (code is 0).
    std::function<void(int32_t code, const char* name, int32_t value)> results;
    // 6: device parameters.
    std::function<void(uint32_t workMode, uint32_t linkMedium, const char* serialNumber, uint8_t flag,
                       uint32_t byte13, uint32_t byte14, uint32_t byte16, const char* date, double byte27,
                       double byte28)>
        mainframe;
    // 7: data link.
    std::function<void(const char* address, uint32_t port, const char* user, const char* password,
                       const char* mountPoint, uint32_t dataLinkOption)>
        caster;
    // 8: base station (ddmm.mmmm).
    std::function<void(double latitude, double longitude, double value3, double value4, double value5,
                       uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4)>
        location;
    // 9: station number.
    std::function<void(const char* stationNumber)> stationNumber;
    // 10: static file parameters.
    std::function<void(int32_t param1, int32_t param2)> staticFileParam;
    // 11: static file record.
    std::function<void(const char* fileName, uint32_t byte8, uint32_t recordValue, const char* dateTime)>
        staticFile;
    // 12: one directory listing page: text, its length in bytes, entry count.
    std::function<void(const char* listing, uint32_t length, int32_t count)> staticFileList;
    // 13: network connection state.
    std::function<void(int32_t state)> netConnState;
    // 14: device storage.
    std::function<void(uint64_t value1, uint64_t value2)> devStorage;
};

// ---- Receive stream scanner ------------------------------------------------------

// Diagnostic counters of the scanner (never reset by the scanner itself).
struct ScanStats {
    uint64_t frames = 0;          // checksum-verified frames handed to the decoder
    uint64_t sentences = 0;       // verified GGA/GSA/GST sentences
    uint64_t badChecksums = 0;    // frames and sentences dropped for their checksum
    uint64_t badTrailers = 0;     // frames and sentences dropped for their trailer
    uint64_t droppedBytes = 0;    // bytes skipped as noise or discarded at a limit
};

class DeviceCodec;

// Pending bytes of the receive stream between two feed() calls. Owned by the
// codec; used only by feed() on the polling thread.
class StreamScanner {
public:
    // Appends a block and handles every unit it completes (see scanner.cpp).
    void scan(DeviceCodec& codec, const uint8_t* bytes, std::size_t length);
    std::size_t pending() const { return buffer_.size(); }
    // Drops the pending bytes: a new connection starts a new stream. Not to
    // be called from inside scan().
    void clear() {
        buffer_.clear();
        resume_ = 0;
        resumeSum_ = 0;
    }
    const ScanStats& stats() const { return stats_; }

private:
    // Scans one block; scan() adds the handling of blocks fed from a handler.
    void scanBlock(DeviceCodec& codec, const uint8_t* bytes, std::size_t length);
    // Scans data[0, n) from its start. Returns the first byte not consumed;
    // sets resume_ for a sentence left unfinished there.
    std::size_t scanUnits(DeviceCodec& codec, const uint8_t* data, std::size_t n, std::size_t resume);
    void deliverFrame(DeviceCodec& codec, const uint8_t* frame, std::size_t size);

    std::vector<uint8_t> buffer_;    // pending tail between calls: empty or beginning with "$"
    std::size_t resume_ = 0;         // where the "*" search of the sentence at buffer_[0] goes on
    uint8_t resumeSum_ = 0;          // XOR of that sentence's bytes from "$" (excluded) up to resume_
    std::vector<uint8_t> deferred_;  // blocks fed from inside a handler, scanned after the current one
    bool scanning_ = false;
    std::size_t frameCopyUsed_ = 0;  // frameCopy_ is zero from here on
    uint8_t frameCopy_[kFrameWorkingCopy] = {};
    ScanStats stats_;
};

// ---- The codec ------------------------------------------------------------------

class DeviceCodec {
public:
    explicit DeviceCodec(HandlerTable handlers = {});
    DeviceCodec(const DeviceCodec&) = delete;
    DeviceCodec& operator=(const DeviceCodec&) = delete;

    // Runs fn(ParamModel&) with the model locked and returns its result.
    // fn must not call handlers or host code.
    template <class F>
    decltype(auto) withModel(F&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn(model_);
    }

    // encodeCommand under the model lock.
    int32_t encode(std::string_view name, uint8_t* out, std::size_t capacity);

    // Copies the model (tests and diagnostics).
    ParamModel snapshot();

    const HandlerTable& handlers() const { return handlers_; }
    StreamScanner& scanner() { return scanner_; }

    // Decodes one verified frame (in a kFrameWorkingCopy-byte zero-filled
    // buffer) and calls its handler with no lock held.
    void handleFrame(const uint8_t* frame, int32_t size);
    // Parses one verified sentence of kind 2 (GGA), 3 (GSA) or 4 (GST) and
    // forwards it to slots 1 and 2, 3, or 4.
    void handleSentence(int kind, const char* sentence, std::size_t length);

private:
    std::mutex mutex_;
    ParamModel model_;
    HandlerTable handlers_;
    StreamScanner scanner_;
};

// Hands a received block to the codec's scanner. Every reply and sentence the
// block completes is decoded and its handler runs inside this call. Returns 0.
int32_t feed(DeviceCodec& codec, const uint8_t* bytes, int32_t length);

}  // namespace rtk
