// NMEA 0183 sentences the library reports: GGA (position fix), GSA
// (satellites used, dilution of precision) and GST (error statistics), of
// any talker. A parser gets one verified sentence, from its "$" through CR LF,
// and fills a plain record; it never fails (see nmea.cpp for the tolerances).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtk {

// The kinds by the sentence name in the address field ("$ttGGA", ...).
enum class SentenceKind : int32_t {
    Gga = 2,
    Gsa = 3,
    Gst = 4,
};

// What a GGA sentence says.
struct GgaFields {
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
};

// The same with room for the raw sentence as text (filled by the dispatch,
// not by the parser).
struct GgaRecord : GgaFields {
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
void parseGGA(const char* sentence, std::size_t length, GgaFields& out);
void parseGSA(const char* sentence, std::size_t length, GsaRecord& out);
void parseGST(const char* sentence, std::size_t length, GstRecord& out);

}  // namespace rtk
