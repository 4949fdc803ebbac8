// Builders for receive-path tests, the fuzz seed corpus and the benchmark:
// reply frames and NMEA sentences as the receiver sends them, a recorder that
// turns every handler call into one line of text, and a realistic mixed stream
// together with the lines its valid units must produce.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/device_codec.h"
#include "protocol/frame.h"

namespace rtktest {

using Bytes = std::vector<uint8_t>;

inline std::string format(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

inline Bytes frame(std::string_view code, const Bytes& payload) {
    Bytes out;
    rtk::appendFrame(out, code[0], code[1], payload.data(), payload.size());
    return out;
}

// "$" + body + "*" + checksum + CR LF.
inline std::string nmea(std::string_view body, bool lowerCase = false) {
    uint8_t sum = 0;
    for (char c : body) sum = static_cast<uint8_t>(sum ^ static_cast<uint8_t>(c));
    return format(lowerCase ? "$%.*s*%02x\r\n" : "$%.*s*%02X\r\n", static_cast<int>(body.size()), body.data(),
                  sum);
}

inline Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

inline void putLe(Bytes& b, std::size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One 32-byte FAT directory entry.
inline Bytes dirEntry(std::string_view name8, std::string_view ext3, uint16_t date, uint16_t time,
                      uint32_t size) {
    Bytes e(32, 0);
    for (std::size_t i = 0; i < 8; ++i) e[i] = i < name8.size() ? static_cast<uint8_t>(name8[i]) : ' ';
    for (std::size_t i = 0; i < 3; ++i) e[8 + i] = i < ext3.size() ? static_cast<uint8_t>(ext3[i]) : ' ';
    putLe(e, 14, time, 2);
    putLe(e, 16, date, 2);
    putLe(e, 28, size, 4);
    return e;
}

// The file-list decoder prints a line per entry on standard output; the
// loops below would print thousands of them. (Assertions print to standard
// output too: keep them outside.)
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        std::FILE* null = std::fopen("/dev/null", "w");
        if (null != nullptr) {
            dup2(fileno(null), 1);
            std::fclose(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_ = -1;
};

// Records every handler call as one line, in call order.
struct Recorder {
    std::vector<std::string> lines;

    rtk::HandlerTable handlers() {
        rtk::HandlerTable h;
        h.gga = [this](const char* utc, double lat, const char* ns, double lon, const char* ew, int32_t fix,
                       int32_t sats, float hdop, double alt, double sep, int32_t age, int32_t station) {
            lines.push_back(format("gga %s %.4f %s %.4f %s %d %d %g %g %g %d %d", utc, lat, ns, lon, ew, fix,
                                   sats, static_cast<double>(hdop), alt, sep, age, station));
        };
        h.rawGga = [this](const char* sentence, uint64_t length) {
            lines.push_back(format("rawgga %llu %.6s", static_cast<unsigned long long>(length), sentence));
        };
        h.gsa = [this](const char* mode, const char* fix, const int32_t* sats, double pdop, double hdop,
                       double vdop) {
            lines.push_back(
                format("gsa %s %s %d %d %g %g %g", mode, fix, sats[0], sats[11], pdop, hdop, vdop));
        };
        h.gst = [this](double a, double b, double c) { lines.push_back(format("gst %g %g %g", a, b, c)); };
        h.results = [this](int32_t code, const char* name, int32_t value) {
            lines.push_back(format("results %d %s %d", code, name, value));
        };
        h.mainframe = [this](uint32_t work, uint32_t medium, const char* serial, uint8_t flag, uint32_t b13,
                             uint32_t b14, uint32_t b16, const char* date, double b27, double b28) {
            lines.push_back(format("mainframe %u %u %s %u %u %u %u %s %g %g", work, medium, serial, flag, b13,
                                   b14, b16, date, b27, b28));
        };
        h.caster = [this](const char* address, uint32_t port, const char* user, const char* password,
                          const char* mount, uint32_t option) {
            lines.push_back(
                format("caster %s %u [%s] [%s] [%s] %u", address, port, user, password, mount, option));
        };
        h.location = [this](double lat, double lon, double v3, double v4, double v5, uint32_t s1, uint32_t s2,
                            uint32_t s3, uint32_t s4) {
            lines.push_back(
                format("location %.6f %.6f %g %g %g %u %u %u %u", lat, lon, v3, v4, v5, s1, s2, s3, s4));
        };
        h.stationNumber = [this](const char* s) { lines.push_back(format("station [%s]", s)); };
        h.staticFileParam = [this](int32_t a, int32_t b) {
            lines.push_back(format("staticparam %d %d", a, b));
        };
        h.staticFile = [this](const char* name, uint32_t b8, uint32_t value, const char* time) {
            lines.push_back(format("staticfile [%s] %u %u %s", name, b8, value, time));
        };
        h.staticFileList = [this](const char* text, uint32_t length, int32_t count) {
            lines.push_back("list " + std::to_string(count) + " " + std::to_string(length) + " " +
                            std::string(text, length));
        };
        h.netConnState = [this](int32_t s) { lines.push_back(format("net %d", s)); };
        h.devStorage = [this](uint64_t a, uint64_t b) {
            lines.push_back(format("storage %llu %llu", static_cast<unsigned long long>(a),
                                   static_cast<unsigned long long>(b)));
        };
        return h;
    }
};

// A stream of receiver output and the recorder lines its valid units yield.
struct MixedStream {
    Bytes bytes;
    std::vector<std::string> expected;
    std::size_t validUnits = 0;    // frames and sentences that reach a handler
    std::size_t corruptUnits = 0;  // frames and sentences with a bad checksum or trailer
};

// `rounds` rounds of: a reply of every kind (short and long forms), GGA, GSA
// and GST of the talkers GP, GN, GL and BD (some with lower-case checksums),
// RMC and GSV sentences, an unrecognised reply, noise without "$" and, with
// `corrupt`, frames and sentences with a bad checksum or a bad trailer and a
// GGA whose "*" was lost.
inline MixedStream makeMixedStream(int rounds, bool corrupt = true) {
    MixedStream s;
    auto valid = [&](const Bytes& unit, std::vector<std::string> lines) {
        append(s.bytes, unit);
        for (auto& l : lines) s.expected.push_back(std::move(l));
        ++s.validUnits;
    };
    auto validText = [&](const std::string& unit, std::vector<std::string> lines) {
        valid(bytesOf(unit), lines);
    };
    auto ignored = [&](std::string_view text) { append(s.bytes, bytesOf(text)); };
    auto bad = [&](Bytes unit) {
        append(s.bytes, unit);
        ++s.corruptUnits;
    };
    const char* talkers[] = {"GP", "GN", "GL", "BD"};

    for (int r = 0; r < rounds; ++r) {
        const char* talker = talkers[r % 4];
        const int t = r % 86400;
        const std::string utc = format("%02d%02d%02d.%02d", t / 3600, t / 60 % 60, t % 60, r % 100);

        // GGA: fix 4, 12 satellites, HDOP 0.9, altitude 45.3, station 0123.
        const std::string gga = nmea(
            format("%sGGA,%s,3015.5000,N,12030.2500,E,4,12,0.9,45.3,M,-3.2,M,1.0,0123", talker, utc.c_str()),
            r % 2 == 1);
        validText(gga, {format("gga %s 3015.5000 N 12030.2500 E 4 12 0.9 45.3 -3.2 1 123", utc.c_str()),
                        format("rawgga %zu $%.5s", gga.size(), gga.c_str() + 1)});

        // An empty acknowledgement of "SetDeviceParam".
        valid(frame("VC", {}), {"results 0 GetDeviceParam 0"});

        ignored("\r\nnoise 12,34*56\r\n");
        validText(
            nmea(format("%sGSA,A,3,%02d,05,,09,12,,,24,,,,,2.5,1.3,2.1", talkers[(r + 1) % 4], r % 90 + 1),
                 r % 3 == 0),
            {format("gsa A 3 %d 0 2.5 1.3 2.1", r % 90 + 1)});
        ignored(nmea("GPRMC,092750.000,A,5321.6802,N,00630.3372,W,0.02,31.66,280511,,,A"));

        // Device parameters: serial, date 2024-06-15, work mode 1, medium 1.
        Bytes vc(43, 0);
        const std::string serial = format("SN%06d", r % 1000000);
        std::memcpy(vc.data(), serial.data(), 8);
        vc[8] = 20, vc[9] = 24, vc[10] = 6, vc[11] = 15, vc[12] = 1, vc[13] = 13, vc[14] = 14, vc[16] = 16;
        vc[23] = 1, vc[24] = 1, vc[27] = 27, vc[28] = 28;
        valid(frame("VC", vc), {format("mainframe 1 1 %s 1 13 14 16 20240615 27 28", serial.c_str())});

        validText(
            nmea(format("%sGST,172814.0,0.006,0.023,0.020,273.6,%d.5,0.020,0.031", talkers[(r + 2) % 4], r),
                 r % 2 == 0),
            {format("gst %g 0.02 0.031", r + 0.5)});

        // Data link: 192.168.1.1:2101, "rover01:secret", mount point per round.
        Bytes gc(190, 0);
        gc[0] = 2, gc[6] = 192, gc[7] = 168, gc[8] = 1, gc[9] = 1, gc[10] = 0x08, gc[11] = 0x35;
        std::memcpy(gc.data() + 59, "cm92ZXIwMTpzZWNyZXQ=", 20);
        const std::string mount = format("MOUNT%d", r);
        std::memcpy(gc.data() + 89, mount.data(), mount.size());
        valid(frame("GC", gc), {format("caster 192.168.1.1 2101 [rover01] [secret] [%s] 2", mount.c_str())});
        valid(frame("GC", {}), {"results 0 GetDataLink 0"});

        ignored(nmea("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"));
        Bytes noise;
        for (int i = 0; i < 40; ++i) {
            const int b = (i * 37 + r) % 256;
            noise.push_back(static_cast<uint8_t>(b == '$' ? 0 : b));
        }
        append(s.bytes, noise);

        // Base station at 22.5 degrees (pi/8 with the receiver's pi).
        Bytes ib(60, 0);
        const double radians = 3.14159265 / 8;
        std::memcpy(ib.data() + 6, &radians, 8);
        std::memcpy(ib.data() + 14, &radians, 8);
        const double value3 = r;
        std::memcpy(ib.data() + 22, &value3, 8);
        ib[2] = 3, ib[3] = 1, ib[5] = 2;
        valid(frame("IB", ib), {format("location 2230.000000 2230.000000 %g 0 0 1 2 3 0", value3)});
        valid(frame("IB", {static_cast<uint8_t>(r % 256)}), {format("results 0 GetBaseStation %d", r % 256)});

        const std::string station = format("ST%06d", r % 1000000);
        Bytes vv(9, 0);
        vv[0] = 3;
        std::memcpy(vv.data() + 1, station.data(), 8);
        valid(frame("VV", vv), {format("station [%s]", station.c_str())});
        valid(frame("VV", {}), {"results 0 GetCustomMade 0"});
        valid(frame("FJ", {static_cast<uint8_t>(r % 256), 7}), {format("staticparam %d 7", r % 256)});
        valid(frame("FJ", {}), {"results 0 GetStaticFileParam 0"});

        // Recording record: date 0x5A21 and time 0x6C1E give 2025-01-01 13:32:00.
        Bytes fc(17, 0);
        const std::string record = format("RC%06d", r % 1000000);
        std::memcpy(fc.data(), record.data(), 8);
        fc[8] = 8, fc[12] = static_cast<uint8_t>(r % 256);
        putLe(fc, 13, 0x5A21, 2);
        putLe(fc, 15, 0x6C1E, 2);
        valid(frame("FC", fc), {format("staticfile [%s] 8 %d 2025-01-01 13:32:00", record.c_str(), r % 256)});
        valid(frame("FC", {5}), {"results 0 GetStaticFile 5"});
        valid(frame("FS", {}), {"results 0 StopFileRecord 0"});
        valid(frame("FD", {1}), {"results 0 DeleteStaticFile 1"});

        // A listing page of two entries, and an empty one.
        Bytes fm = dirEntry(format("F%07d", r % 10000000), "DAT", 0x5A21, 0x6C1E, static_cast<uint32_t>(r));
        append(fm, dirEntry(" ", "OBS", 0x5A21, 0x6C1E, 2147483648u));
        const std::string listing = format(
            "F%07d.DAT,2025-01-01 13:32:00,%d;00.OBS,2025-01-01 13:32:00,-2147483648", r % 10000000, r);
        valid(frame("FM", fm), {format("list 2 %zu %s", listing.size(), listing.c_str())});
        valid(frame("FM", {}), {"list 0 0 "});

        valid(frame("GR", {0, static_cast<uint8_t>(r % 256), 0}), {format("net %d", r % 256)});
        Bytes fg(16, 0);
        putLe(fg, 0, 1000000000000ull + static_cast<uint64_t>(r), 8);
        putLe(fg, 8, 42, 8);
        valid(frame("FG", fg),
              {format("storage %llu 42", 1000000000000ull + static_cast<unsigned long long>(r))});

        // A heartbeat answer: well formed, not a reply the library knows.
        append(s.bytes, frame("IH", {2}));

        if (corrupt) {
            Bytes badSum = frame("VC", vc);
            badSum[badSum.size() - 3] ^= 0x5A;
            bad(badSum);
            Bytes badTrailer = frame("GR", {0, 1, 0});
            badTrailer[badTrailer.size() - 1] = 'X';  // CR then 'X'
            bad(badTrailer);
            std::string badNmeaSum = nmea(format("GPGGA,%s,1,N,2,E,1,5,1.0,1,M,1,M,,", utc.c_str()));
            badNmeaSum[badNmeaSum.size() - 3] = badNmeaSum[badNmeaSum.size() - 3] == '0' ? '1' : '0';
            bad(bytesOf(badNmeaSum));
            std::string noLineEnd = nmea("GNGST,1,2,3,4,5,6,7,8");
            noLineEnd.resize(noLineEnd.size() - 2);  // the next unit's "$" follows "*hh"
            bad(bytesOf(noLineEnd));
            bad(bytesOf(format("$GPGGA,%s,1,N,2,E,1,5,1.0,1,M,1,M,,\r\n", utc.c_str())));  // "*hh" lost
        }
        // A lone "$" and a short unknown sentence head in the noise.
        ignored("$XY,1\r\n");
    }
    return s;
}

// An NMEA sentence the library does not report (RMC, GSV, ...).
inline void ignoredNmea(MixedStream& s, std::string_view body) {
    append(s.bytes, bytesOf(nmea(body)));
}

// What a receiver streams at 10 Hz: per epoch RMC, GGA, four GSA (one per
// constellation), GST and ten GSV, all from the "GN"/"GP"/"GL"/"GA"/"GB"
// talkers, and a short binary reply every fourth epoch (an acknowledgement, a
// status byte, the network state, the storage report or a heartbeat answer
// the library does not decode). About 99% of the bytes are NMEA text.
inline MixedStream makeRealisticStream(int epochs) {
    MixedStream s;
    auto validText = [&](const std::string& unit, std::vector<std::string> lines) {
        append(s.bytes, bytesOf(unit));
        for (auto& l : lines) s.expected.push_back(std::move(l));
        ++s.validUnits;
    };
    auto valid = [&](const Bytes& unit, std::vector<std::string> lines) {
        append(s.bytes, unit);
        for (auto& l : lines) s.expected.push_back(std::move(l));
        ++s.validUnits;
    };
    static const char* const kGsaTalkers[4] = {"GP", "GL", "GA", "GB"};
    static const char* const kGsvTalkers[10] = {"GP", "GP", "GP", "GL", "GL", "GA", "GA", "GB", "GB", "GB"};
    for (int e = 0; e < epochs; ++e) {
        const int tenths = e % 864000;
        const int t = tenths / 10;
        const std::string utc = format("%02d%02d%02d.%02d", t / 3600, t / 60 % 60, t % 60, tenths % 10 * 10);
        const int wobble = e % 97;  // the position moves by a few millimetres
        ignoredNmea(s, format("GNRMC,%s,A,3015.50%03d,N,12030.25%03d,E,0.012,,150624,,,D", utc.c_str(),
                              wobble, wobble));

        const std::string lat = format("3015.50%03d", wobble);
        const std::string lon = format("12030.25%03d", 96 - wobble);
        const std::string gga = nmea(format("GNGGA,%s,%s,N,%s,E,4,%d,0.6,45.%03d,M,-3.210,M,1.0,0123",
                                            utc.c_str(), lat.c_str(), lon.c_str(), 20 + e % 9, wobble));
        validText(gga, {format("gga %s %.4f N %.4f E 4 %d 0.6 %g -3.21 1 123", utc.c_str(), std::stod(lat),
                               std::stod(lon), 20 + e % 9, 45 + wobble / 1000.0),
                        format("rawgga %zu $%.5s", gga.size(), gga.c_str() + 1)});

        for (int g = 0; g < 4; ++g) {
            const int first = 1 + (e + 7 * g) % 20;
            validText(
                nmea(format("%sGSA,A,3,%02d,%02d,%02d,%02d,%02d,%02d,%02d,%02d,,,,,1.2%d,0.6%d,1.0%d",
                            kGsaTalkers[g], first, first + 2, first + 4, first + 7, first + 9, first + 12,
                            first + 15, first + 18, g, g, g)),
                {format("gsa A 3 %d 0 %g %g %g", first, 1.2 + g / 100.0, 0.6 + g / 100.0, 1.0 + g / 100.0)});
        }
        validText(nmea(format("GNGST,%s,0.%03d,0.008,0.006,45.0,0.007,0.009,0.0%02d", utc.c_str(), wobble,
                              wobble % 100)),
                  {format("gst 0.007 0.009 %g", (wobble % 100) / 1000.0)});
        for (int v = 0; v < 10; ++v) {
            const int sat = 1 + (v * 3 + e) % 30;
            ignoredNmea(s, format("%sGSV,3,%d,11,%02d,45,123,45,%02d,30,210,42,%02d,12,045,38,%02d,67,300,48",
                                  kGsvTalkers[v], v % 3 + 1, sat, sat + 1, sat + 2, sat + 3));
        }

        if (e % 4 == 3) {
            switch (e / 4 % 5) {
                case 0:
                    valid(frame("VC", {}), {"results 0 GetDeviceParam 0"});
                    break;
                case 1:
                    valid(frame("IB", {0}), {"results 0 GetBaseStation 0"});
                    break;
                case 2:
                    valid(frame("GR", {0, 1, 0}), {"net 1"});
                    break;
                case 3: {
                    Bytes fg(16, 0);
                    putLe(fg, 0, 8589934592ull, 8);
                    putLe(fg, 8, 8580687872ull, 8);
                    valid(frame("FG", fg), {"storage 8589934592 8580687872"});
                    break;
                }
                default:
                    append(s.bytes, frame("IH", {2}));  // a heartbeat answer: not decoded
                    break;
            }
        }
    }
    return s;
}

}  // namespace rtktest
