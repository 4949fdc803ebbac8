/*
 * Simulates a receiver answering framed commands: handle() matches a command name, updates the
 * SimState s_ and returns a reply built by rtk::appendFrame under a two-letter code, or nothing.
 * Get replies are built from s_ laid over the echo buffers linkEcho_ and baseEcho_, which keep the
 * bytes the client last wrote so that fields the simulator ignores come back unchanged. Recording
 * is modelled by a start time: recordedBytes() grows the current file with elapsed seconds until
 * stopRecording() stores the size, and state(), ListFileDir and GetDevStorage report that live
 * size. nmeaBurst() emits GGA, GSA and GST text around the stored base position.
 */
#include "tools/sim/receiver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "protocol/frame.h"
#include "tools/sim/wire.h"

namespace rtksim {

namespace {

constexpr double kPi = 3.141592653589793;
// Reported as total storage; the free space is this total minus the sum of all file sizes.
constexpr uint64_t kStorageTotal = 8ULL << 30;  // 8 GiB
// Size of one FAT-style directory entry in the ListFileDir reply.
constexpr std::size_t kDirEntry = 32;

std::vector<uint8_t> frame(char c1, char c2, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f;
    rtk::appendFrame(f, c1, c2, payload.data(), payload.size());
    return f;
}

// Text of a fixed zero-padded field: up to the first zero byte.
std::string fieldText(const uint8_t* p, std::size_t width) {
    std::size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Writes at most width bytes and no terminator, so the caller relies on a prefilled buffer; longer
// text is cut, e.g. a 10-character serial keeps 8.
void putText(std::vector<uint8_t>& p, std::size_t at, std::string_view text, std::size_t width) {
    const std::size_t n = std::min(text.size(), width);
    std::memcpy(p.data() + at, text.data(), n);
}

void putDouble(std::vector<uint8_t>& p, std::size_t at, double v) {
    // Stores the IEEE-754 bits least significant byte first whatever the host order; getDouble
    // reverses this exactly.
    const auto bits = std::bit_cast<uint64_t>(v);
    for (std::size_t i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

double getDouble(const std::vector<uint8_t>& p, std::size_t at) {
    uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p[at + i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

void putLe16(std::vector<uint8_t>& p, std::size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v);
    p[at + 1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(std::vector<uint8_t>& p, std::size_t at, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void putLe64(std::vector<uint8_t>& p, std::size_t at, uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ASCII case-insensitive comparison, so "rec1" matches "REC1"; only a to z are folded.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
               return up(x) == up(y);
           });
}

// Reads "a.b.c.d"; false when the text is not a dotted IPv4 address.
bool parseDotted(const std::string& text, std::array<uint8_t, 4>& out) {
    std::size_t i = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        int v = 0;
        std::size_t digits = 0;
        // At most four digits per part keeps v from overflowing; "0255" reads as 255, a missing
        // dot or trailing text makes the whole parse fail.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            v = v * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || v > 255) return false;
        out[part] = static_cast<uint8_t>(v);
    }
    return i == text.size();
}

// The calendar fields of t in UTC (only the fields the simulator reads).
std::tm utcTm(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds toward the past, so instants before the epoch still give the right day and a
    // non-negative time of day.
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{floor<seconds>(t - day)};
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_hour = static_cast<int>(time.hours().count());
    tm.tm_min = static_cast<int>(time.minutes().count());
    tm.tm_sec = static_cast<int>(time.seconds().count());
    return tm;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass only measures; it consumes ap, so the copy ap2 drives the second pass, whose
    // extra byte holds the terminator that is then trimmed. A length of 0 or an error gives an
    // empty string.
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        s.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(s.data(), s.size(), fmt, ap2);
        s.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return s;
}

// ddmm.mmmmmmm (latitude, 2 degree digits) or dddmm.mmmmmmm (longitude).
std::string nmeaAngle(double degrees, int degreeDigits) {
    constexpr long long kScale = 10000000;  // 1e-7 minute
    // Rounds to whole 1e-7 minute units before splitting, so a carry reaches the degrees: 31.5
    // becomes 18,900,000,000 units, 31 degrees with 300,000,000 left, giving "3130.0000000". The
    // sign is dropped; the caller adds N/S or E/W.
    const long long units = std::llround(std::fabs(degrees) * 60.0 * static_cast<double>(kScale));
    const long long deg = units / (60 * kScale);
    const long long rem = units % (60 * kScale);
    return format("%0*lld%02lld.%07lld", degreeDigits, deg, rem / kScale, rem % kScale);
}

}  // namespace

uint16_t fatDate(std::chrono::system_clock::time_point t) {
    const std::tm tm = utcTm(t);
    // Years since 1980 take 7 bits (clamped 0 to 127), then 4 bits of month and 5 of day:
    // 2026-03-15 gives 46<<9 | 3<<5 | 15 = 23663.
    const int year = std::clamp(tm.tm_year + 1900 - 1980, 0, 127);
    return static_cast<uint16_t>(year << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

uint16_t fatTime(std::chrono::system_clock::time_point t) {
    const std::tm tm = utcTm(t);
    // Seconds are stored in two-second units and 60 is capped at 59: 14:30:45 gives 14<<11 | 30<<5
    // | 22 = 29654.
    return static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | std::min(tm.tm_sec, 59) / 2);
}

Receiver::Receiver(int fileCount) {
    s_.serialNumber = "SN123456";
    s_.date = {20, 26, 12, 12};
    s_.workMode = 1;
    s_.linkMedium = 1;
    s_.deviceEcho = {0x5A, 0xA5, 0x3C};
    deviceVersion_ = {1, 2, 3, 4};

    s_.dataLinkOption = 0;
    s_.casterAddress = "127.0.0.1";
    s_.casterPort = 2101;
    s_.casterUser = "user";
    s_.casterPassword = "secret";
    s_.mountPoint = "RTCM3";
    linkEcho_[1] = 0x11;
    linkEcho_[2] = 0x04;
    linkEcho_[3] = 0x03;
    linkEcho_[4] = 0x02;
    linkEcho_[5] = 0x01;
    linkEcho_[12] = 0x22;
    linkEcho_[13] = 0x33;
    linkEcho_[58] = 0x34;
    linkEcho_[119] = 0x44;

    s_.baseSettings = {1, 0, 5, 0};
    s_.baseLatitude = 31.0 / 180.0 * kPi;
    s_.baseLongitude = 121.5 / 180.0 * kPi;
    s_.baseValue3 = 45.25;
    s_.baseValue4 = 1.8;
    s_.baseValue5 = 0.0;
    baseEcho_[1] = 0x01;
    baseEcho_[46] = 0x02;
    for (std::size_t i = 0; i < 8; ++i) baseEcho_[47 + i] = static_cast<uint8_t>(0x10 + i);
    baseEcho_[55] = 0x34;
    baseEcho_[56] = 0x12;
    baseEcho_[58] = 0x05;
    baseEcho_[59] = 0x06;

    s_.stationNumber = "0001";
    s_.staticParam1 = 1;
    s_.staticParam2 = 5;
    s_.netState = 1;
    s_.storageTotal = kStorageTotal;

    // The count is clamped to 0..65535. Sizes grow by 37 KiB per index (index 2 gives 178,176
    // bytes) and dates walk 28 days per month from 2025, so index 30 is 2025-02-03.
    const int n = std::clamp(fileCount, 0, 65535);
    for (int i = 0; i < n; ++i) {
        SimFile f;
        f.name = "REC" + std::to_string(i + 1);
        f.ext = "DAT";
        f.size = 1024u * (100u + 37u * static_cast<uint32_t>(i));
        const int month = 1 + (i / 28) % 12;
        const int day = 1 + i % 28;
        const int year = 2025 + i / (28 * 12) - 1980;
        f.fatDate = static_cast<uint16_t>(std::min(year, 127) << 9 | month << 5 | day);
        // Hours run from 8 to 17 and the seconds field is i % 30 in two-second units.
        f.fatTime = static_cast<uint16_t>((8 + i % 10) << 11 | (i * 7) % 60 << 5 | (i % 30));
        s_.files.push_back(std::move(f));
    }
    // Automatic names continue after the generated ones, starting at REC(n+1).
    nextFileNumber_ = n + 1;
}

SimState Receiver::state() const {
    // Works on a copy; the recording file gets its live size and free space stops at 0 when the
    // files exceed the total.
    SimState s = s_;
    if (s.recording) {
        for (SimFile& f : s.files)
            if (f.name == s.recordingName) f.size = recordedBytes();
    }
    uint64_t used = 0;
    for (const SimFile& f : s.files) used += f.size;
    s.storageFree = used >= s.storageTotal ? 0 : s.storageTotal - used;
    return s;
}

std::vector<uint8_t> Receiver::deviceParamPayload() const {
    // Fields not set stay zero; bytes 27 and 28 are always 5 and 6.
    std::vector<uint8_t> p(43, 0);
    putText(p, 0, s_.serialNumber, 8);
    std::copy(s_.date.begin(), s_.date.end(), p.begin() + 8);
    p[12] = deviceVersion_[0];
    p[13] = deviceVersion_[1];
    p[14] = deviceVersion_[2];
    p[16] = deviceVersion_[3];
    p[23] = s_.workMode;
    p[24] = s_.linkMedium;
    p[26] = s_.deviceEcho[0];
    p[27] = 5;
    p[28] = 6;
    p[40] = s_.deviceEcho[1];
    p[42] = s_.deviceEcho[2];
    return p;
}

std::vector<uint8_t> Receiver::dataLinkPayload() const {
    std::vector<uint8_t> p(linkEcho_.begin(), linkEcho_.end());
    p[0] = s_.dataLinkOption;
    std::array<uint8_t, 4> addr{};
    if (!parseDotted(s_.casterAddress, addr)) addr = {0, 0, 0, 0};
    std::copy(addr.begin(), addr.end(), p.begin() + 6);
    p[10] = static_cast<uint8_t>(s_.casterPort >> 8);
    p[11] = static_cast<uint8_t>(s_.casterPort & 0xFF);
    // Clears the credential and mount point area 59..118 and everything from 120, leaving byte 119
    // echoed.
    std::fill(p.begin() + 59, p.begin() + 119, 0);
    std::fill(p.begin() + 120, p.end(), 0);
    const std::string e = base64Encode(s_.casterUser + ":" + s_.casterPassword);
    // Up to 28 base64 characters fit at 59; longer text keeps 28 there, marks 00 AA at 87..88 and
    // puts the rest at 160, the same marker applyDataLink reads. "user:secret" encodes to 16
    // characters and fits.
    if (e.size() <= 28) {
        putText(p, 59, e, 30);
    } else {
        putText(p, 59, std::string_view(e).substr(0, 28), 28);
        p[87] = 0x00;
        p[88] = 0xAA;
        putText(p, 160, std::string_view(e).substr(28), 30);
    }
    putText(p, 89, s_.mountPoint, 30);
    return p;
}

std::vector<uint8_t> Receiver::baseStationPayload() const {
    // The first 46 bytes are rebuilt from s_; later bytes come from baseEcho_. The settings order
    // is the inverse of the one SetBaseStation stores, so a write followed by a read returns the
    // same byte positions.
    std::vector<uint8_t> p(baseEcho_.begin(), baseEcho_.end());
    std::fill(p.begin(), p.begin() + 46, 0);
    p[0] = s_.workMode;
    p[1] = baseEcho_[1];
    p[2] = s_.baseSettings[2];
    p[3] = s_.baseSettings[0];
    p[4] = s_.baseSettings[3];
    p[5] = s_.baseSettings[1];
    putDouble(p, 6, s_.baseLatitude);
    putDouble(p, 14, s_.baseLongitude);
    putDouble(p, 22, s_.baseValue3);
    putDouble(p, 30, s_.baseValue4);
    putDouble(p, 38, s_.baseValue5);
    return p;
}

uint32_t Receiver::recordedBytes() const {
    // When not recording, returns the stored size of the last recording's file, or 0 if it was
    // deleted.
    if (!s_.recording) {
        for (const SimFile& f : s_.files)
            if (f.name == s_.recordingName) return f.size;
        return 0;
    }
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - recordStart_)
            .count();
    // 1024 bytes plus 2048 per second; clamping the seconds keeps a clock set back at 1024 and the
    // maximum 2,048,001,024 within uint32. After 10 seconds: 21,504.
    const long long bytes = 1024 + 2048 * std::clamp<long long>(secs, 0, 1000000);
    return static_cast<uint32_t>(bytes);
}

std::vector<uint8_t> Receiver::staticFilePayload() const {
    std::vector<uint8_t> p(17, 0);
    putText(p, 0, s_.recordingName, 8);
    p[8] = s_.recording ? 1 : 0;
    const uint32_t v = recordedBytes();
    // The size is big-endian here, while the date and time after it are little-endian.
    p[9] = static_cast<uint8_t>(v >> 24);
    p[10] = static_cast<uint8_t>(v >> 16);
    p[11] = static_cast<uint8_t>(v >> 8);
    p[12] = static_cast<uint8_t>(v);
    putLe16(p, 13, recordDate_);
    putLe16(p, 15, recordTime_);
    return p;
}

void Receiver::applyDataLink(const std::vector<uint8_t>& p) {
    // Needs at least 190 bytes. The 00 AA marker at 87..88 selects credentials joined from the
    // fields at 59 and 160.
    s_.dataLinkOption = p[0];
    s_.casterAddress = format("%d.%d.%d.%d", p[6], p[7], p[8], p[9]);
    s_.casterPort = static_cast<uint16_t>(p[10] << 8 | p[11]);
    s_.longCredentials = p[87] == 0x00 && p[88] == 0xAA;
    const std::string encoded = s_.longCredentials
                                    ? fieldText(p.data() + 59, 28) + fieldText(p.data() + 160, 30)
                                    : fieldText(p.data() + 59, 30);
    std::string text;
    const bool decoded = base64Decode(encoded, text);
    // The last colon splits, so "a:b:c" gives user "a:b" and password "c". Without a colon the
    // decoded text becomes the user; a failed decode clears both.
    const std::size_t colon = text.rfind(':');
    s_.credentialsValid = decoded && colon != std::string::npos;
    if (s_.credentialsValid) {
        s_.casterUser = text.substr(0, colon);
        s_.casterPassword = text.substr(colon + 1);
    } else {
        s_.casterUser = decoded ? text : std::string();
        s_.casterPassword.clear();
    }
    s_.mountPoint = fieldText(p.data() + 89, 30);
    // Kept so the next GetDataLink echoes these bytes.
    std::copy(p.begin(), p.begin() + 190, linkEcho_.begin());
}

void Receiver::stopRecording() {
    // Once the size is stored and recording is off, recordedBytes() reads this frozen size.
    if (!s_.recording) return;
    const uint32_t size = recordedBytes();
    for (SimFile& f : s_.files)
        if (f.name == s_.recordingName) f.size = size;
    s_.recording = false;
}

void Receiver::createStaticFile(const std::vector<uint8_t>& p) {
    stopRecording();
    // Eight 0xFF bytes request an automatic name; a name of only spaces also ends up empty and
    // gets one.
    const bool autoName = std::all_of(p.begin(), p.begin() + 8, [](uint8_t b) { return b == 0xFF; });
    std::string name;
    if (!autoName) {
        name = fieldText(p.data(), 8);
        while (!name.empty() && name.back() == ' ') name.pop_back();
    }
    if (name.empty()) {
        auto exists = [&](const std::string& n) {
            return std::any_of(s_.files.begin(), s_.files.end(),
                               [&](const SimFile& f) { return sameName(f.name, n); });
        };
        // Skips names already present in any case; the limit of 100000 bounds the loop.
        do {
            name = "REC" + std::to_string(nextFileNumber_++);
        } while (exists(name) && nextFileNumber_ < 100000);
    }
    const auto now = std::chrono::system_clock::now();
    recordStart_ = now;
    recordDate_ = fatDate(now);
    recordTime_ = fatTime(now);
    // A file of the same name in any case is replaced by a fresh 1024-byte entry, matching
    // recordedBytes() at zero seconds.
    std::erase_if(s_.files, [&](const SimFile& f) { return sameName(f.name, name); });
    s_.files.push_back(SimFile{name, "DAT", 1024, recordDate_, recordTime_});
    s_.recording = true;
    s_.recordingName = name;
    // Needs at least 10 payload bytes; the value is little-endian.
    s_.recordingValue = static_cast<uint16_t>(p[8] | p[9] << 8);
}

std::optional<std::vector<uint8_t>> Receiver::handle(const std::string& name, const std::vector<uint8_t>& p,
                                                     uint8_t status) {
    // Set commands read fixed offsets, so p must be long enough for each, e.g. 60 bytes for
    // SetBaseStation. An empty reply payload acknowledges; some replies carry status as their only
    // byte.
    if (name == "GetDeviceParam") return frame('V', 'C', deviceParamPayload());
    if (name == "SetDeviceParam") {
        s_.workMode = p[0];
        s_.linkMedium = p[1];
        s_.receivedEcho = {p[3], p[4], p[5]};
        ++s_.setDeviceParamCount;
        return frame('V', 'C', {});
    }
    if (name == "GetDataLink") return frame('G', 'C', dataLinkPayload());
    if (name == "SetDataLink") {
        applyDataLink(p);
        return frame('G', 'C', {});
    }
    if (name == "GetBaseStation") return frame('I', 'B', baseStationPayload());
    if (name == "SetBaseStation") {
        s_.baseWorkMode = p[0];
        s_.baseSettings = {p[3], p[5], p[2], p[4]};
        s_.baseLatitude = getDouble(p, 6);
        s_.baseLongitude = getDouble(p, 14);
        s_.baseValue3 = getDouble(p, 22);
        s_.baseValue4 = getDouble(p, 30);
        s_.baseValue5 = getDouble(p, 38);
        std::copy(p.begin(), p.begin() + 60, baseEcho_.begin());
        return frame('I', 'B', {status});
    }
    if (name == "GetCustomMade") {
        std::vector<uint8_t> r(9, 0);
        r[0] = 3;
        putText(r, 1, s_.stationNumber, 8);
        return frame('V', 'V', r);
    }
    if (name == "SetCustomMade") {
        s_.stationNumber = fieldText(p.data() + 1, 8);
        return frame('V', 'V', {});
    }
    if (name == "GetStaticFileParam") return frame('F', 'J', {s_.staticParam1, s_.staticParam2});
    if (name == "SetStaticFileParam") {
        s_.staticParam1 = p[0];
        s_.staticParam2 = p[1];
        return frame('F', 'J', {});
    }
    if (name == "CreateStaticFile") {
        createStaticFile(p);
        return frame('F', 'C', {status});
    }
    if (name == "GetStaticFile") return frame('F', 'C', staticFilePayload());
    if (name == "StopFileRecord") {
        stopRecording();
        return frame('F', 'S', {});
    }
    if (name == "DeleteStaticFile") {
        // Names come in 8-byte chunks with trailing spaces stripped; a trailing partial chunk and
        // unknown names are ignored.
        for (std::size_t at = 0; at + 8 <= p.size(); at += 8) {
            std::string n = fieldText(p.data() + at, 8);
            while (!n.empty() && n.back() == ' ') n.pop_back();
            std::erase_if(s_.files, [&](const SimFile& f) { return sameName(f.name, n); });
        }
        return frame('F', 'D', {status});
    }
    if (name == "ListFileDir") {
        // p[0] is the entry count and p[1..2] the little-endian start index; with 6 files, count 5
        // and offset 3 give entries 3 to 5, and an offset past the end gives an empty payload.
        const std::size_t count = p[0];
        const std::size_t offset = static_cast<std::size_t>(p[1] | p[2] << 8);
        std::vector<uint8_t> r;
        for (std::size_t i = offset; i < s_.files.size() && i < offset + count; ++i) {
            const SimFile& f = s_.files[i];
            const std::size_t at = r.size();
            r.resize(at + kDirEntry, 0);
            std::fill(r.begin() + static_cast<std::ptrdiff_t>(at),
                      r.begin() + static_cast<std::ptrdiff_t>(at + 11), ' ');
            putText(r, at, f.name, 8);
            putText(r, at + 8, f.ext, 3);
            r[at + 11] = 0x20;  // archive
            const uint32_t size = s_.recording && f.name == s_.recordingName ? recordedBytes() : f.size;
            putLe16(r, at + 14, f.fatTime);
            putLe16(r, at + 16, f.fatDate);
            putLe16(r, at + 18, f.fatDate);
            putLe16(r, at + 22, f.fatTime);
            putLe16(r, at + 24, f.fatDate);
            // Follows the FAT entry layout: times and dates at 14 to 24, first cluster (numbered
            // from 2) at 26, size at 28.
            putLe16(r, at + 26, static_cast<uint16_t>(i + 2));
            putLe32(r, at + 28, size);
        }
        return frame('F', 'M', r);
    }
    if (name == "GetNetState") return frame('G', 'R', {0, s_.netState, 0});
    if (name == "GetDevStorage") {
        // state() is used so the free space reflects the live size of the recording file.
        const SimState s = state();
        std::vector<uint8_t> r(16, 0);
        putLe64(r, 0, s.storageTotal);
        putLe64(r, 8, s.storageFree);
        return frame('F', 'G', r);
    }
    // "SetHeartBeat", differential data and unknown frames get no reply.
    return std::nullopt;
}

std::string Receiver::nmeaBurst(const std::string& talker, std::chrono::system_clock::time_point utc,
                                unsigned tick) const {
    const std::tm tm = utcTm(utc);
    // The milliseconds are reported as hundredths: 12:03:07.456 gives "120307.45".
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(utc.time_since_epoch()).count() % 1000;
    const std::string time =
        format("%02d%02d%02d.%02d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms / 10));
    // A few centimetres of wander around the base position.
    const double wobble = static_cast<double>(tick % 360) * kPi / 180.0;
    // Radians become degrees, non-finite values become 0, and clamping away from the poles and the
    // antimeridian keeps the wander from crossing them.
    const double baseLat =
        std::isfinite(s_.baseLatitude) ? std::clamp(s_.baseLatitude * 180.0 / kPi, -89.0, 89.0) : 0.0;
    const double baseLon =
        std::isfinite(s_.baseLongitude) ? std::clamp(s_.baseLongitude * 180.0 / kPi, -179.0, 179.0) : 0.0;
    // An amplitude of 3e-7 degrees is about 3 cm of latitude; the point circles once every 360
    // ticks.
    const double lat = baseLat + 3e-7 * std::sin(wobble);
    const double lon = baseLon + 3e-7 * std::cos(wobble);
    const double alt = std::isfinite(s_.baseValue3) ? std::clamp(s_.baseValue3, -10000.0, 100000.0) : 0.0;

    std::string out;
    // Fix quality 4 is RTK fixed in NMEA, with 12 satellites in use.
    out += nmeaSentence(format("%sGGA,%s,%s,%c,%s,%c,4,12,0.9,%.3f,M,-3.500,M,1.0,0001", talker.c_str(),
                               time.c_str(), nmeaAngle(lat, 2).c_str(), lat < 0 ? 'S' : 'N',
                               nmeaAngle(lon, 3).c_str(), lon < 0 ? 'W' : 'E', alt));
    out += nmeaSentence(format("%sGSA,A,3,02,05,07,09,13,15,18,20,23,26,29,30,1.6,0.9,1.3", talker.c_str()));
    out += nmeaSentence(
        format("%sGST,%s,0.012,0.010,0.008,35.5,0.009,0.007,0.015", talker.c_str(), time.c_str()));
    return out;
}

}  // namespace rtksim
