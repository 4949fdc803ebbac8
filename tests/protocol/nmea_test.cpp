// GGA, GSA and GST parsers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "protocol/device_codec.h"
#include "tests/protocol/stream_builder.h"

namespace rtk {
namespace {

using rtktest::nmea;

// Prefilling utcTime shows whether parseGGA resets a field. Returning by value gives each caller
// its own record.
GgaRecord gga(const std::string& body) {
    const std::string s = nmea(body);
    GgaRecord r;
    std::strcpy(r.utcTime, "stale");  // the parser starts from a cleared record
    parseGGA(s.data(), s.size(), r);
    return r;
}

TEST(Nmea, GgaFields) {
    // Field 0 is the address. The numbered fields run from 1 (time) to 14 (station), with 6 the
    // fix quality and 7 the satellite count.
    const GgaRecord r = gga("GPGGA,092750.00,3015.5000,N,12030.2500,E,4,12,0.9,45.3,M,-3.2,M,1.0,0123");
    EXPECT_STREQ(r.utcTime, "092750.00");
    EXPECT_EQ(r.latitude, 3015.5);  // kept in ddmm.mmmm form
    EXPECT_STREQ(r.northSouth, "N");
    EXPECT_EQ(r.longitude, 12030.25);
    EXPECT_STREQ(r.eastWest, "E");
    EXPECT_EQ(r.fixQuality, 4);
    EXPECT_EQ(r.satellites, 12);
    // The expected value is 0.9f, not 0.9, because hdop is stored as a float.
    EXPECT_EQ(r.hdop, 0.9f);
    EXPECT_EQ(r.altitude, 45.3);
    EXPECT_EQ(r.geoidSeparation, -3.2);
    EXPECT_EQ(r.diffAge, 1) << "decimal part dropped";
    // "0123" is read as decimal 123; the leading zero does not make it octal.
    EXPECT_EQ(r.diffStation, 123);
    EXPECT_EQ(r.raw[0], 0) << "the raw text is the forwarder's";
}

TEST(Nmea, GgaTolerances) {
    const struct {
        const char* name;
        const char* body;
        int32_t age, station, satellites;
        double altitude;
    } cases[] = {
        {"empty age and station", "GNGGA,1,2,N,3,E,1,08,1.0,10.5,M,0,M,,", 0, 0, 8, 10.5},
        {"short sentence: the field before * counts by its number", "BDGGA,1,2,N,3,E,1,07", 0, 0, 7, 0},
        {"fields after 14 ignored", "GLGGA,1,2,N,3,E,1,5,1,2.5,M,0,M,3,4,99,98", 3, 4, 5, 2.5},
        {"leading spaces and signs", "GPGGA,1,2,N,3,E,1, +9,1,  -7.25,M,0,M, 2, -3", 2, -3, 9, -7.25},
        {"garbage after digits", "GPGGA,1,2,N,3,E,1,6x,1,8.5m,M,0,M,2s,7.9", 2, 7, 6, 8.5},
        {"not numbers", "GPGGA,1,2,N,3,E,1,x,1,abc,M,0,M,-,+", 0, 0, 0, 0},
        {"saturating integers", "GPGGA,1,2,N,3,E,1,99999999999,1,0,M,0,M,-99999999999,2147483647", INT32_MIN,
         INT32_MAX, INT32_MAX, 0},
        {"exponents", "GPGGA,1,2,N,3,E,1,1,1,1e3,M,0,M,,", 0, 0, 1, 1000},
        {"overflowing double", "GPGGA,1,2,N,3,E,1,1,1,-1e999,M,0,M,,", 0, 0, 1, -HUGE_VAL},
        {"underflowing double", "GPGGA,1,2,N,3,E,1,1,1,1e-999,M,0,M,,", 0, 0, 1, 0},
    };
    // The cases show how integers are read: spaces are skipped, a sign is accepted, reading stops
    // at the first non-digit ("6x" gives 6, "7.9" gives 7), and values are clamped to int32, so
    // -99999999999 gives INT32_MIN. Doubles accept exponents, turn overflow into -HUGE_VAL and
    // turn underflow into 0. Text with no digits reads as 0.
    for (const auto& c : cases) {
        const GgaRecord r = gga(c.body);
        EXPECT_EQ(r.diffAge, c.age) << c.name;
        EXPECT_EQ(r.diffStation, c.station) << c.name;
        EXPECT_EQ(r.satellites, c.satellites) << c.name;
        EXPECT_EQ(r.altitude, c.altitude) << c.name;
    }
}

TEST(Nmea, LongFieldsAreCut) {
    const std::string longText(40, 'T');
    const std::string digits = "1234567890123456789012345678901234.5";  // 36 characters
    const GgaRecord r = gga("GPGGA," + longText + ",2," + longText + ",3," + longText + ",1,1," + digits +
                            "," + digits + ",M,0,M,,");
    EXPECT_EQ(std::string(r.utcTime), std::string(15, 'T'));
    EXPECT_EQ(std::string(r.northSouth), std::string(15, 'T'));
    EXPECT_EQ(std::string(r.eastWest), std::string(11, 'T'));
    // Only the first 31 characters of a number are read.
    EXPECT_EQ(r.hdop, static_cast<float>(1234567890123456789012345678901.0));
    EXPECT_EQ(r.altitude, 1234567890123456789012345678901.0);
    // -1e39 is beyond the float range, whose largest value is about 3.4e38, so it becomes negative
    // infinity.
    EXPECT_EQ(gga("GPGGA,1,2,N,3,E,1,1,-1e39,1,M,0,M,,").hdop, -std::numeric_limits<float>::infinity())
        << "too large for a float";
}

// "head,s1,...,s12,tail" with the satellite fields given (the rest empty).
std::string gsaBody(const char* head, std::initializer_list<const char*> satellites, const char* tail) {
    std::string body = head;
    std::size_t n = 0;
    for (const char* sat : satellites) body += std::string(",") + sat, ++n;
    // The satellite slots are padded with empty fields, so the tail always lands in fields 15 to
    // 17. For example, {"01"} becomes head,01 followed by eleven commas and then the tail.
    for (; n < 12; ++n) body += ",";
    return body + "," + tail;
}

// The cases show more rules. An empty mode or fix field yields its following comma character. A
// fourth tail value replaces vdop. Satellite numbers keep their low 16 bits, so 40000 becomes
// 40000 - 65536 = -25536. A sentence ending after field 1 leaves mode and fix 0.
TEST(Nmea, Gsa) {
    const struct {
        const char* name;
        std::string body;
        char mode, fix;
        int16_t satellites[12];
        double pdop, hdop, vdop;
    } cases[] = {
        {"twelve satellites",
         gsaBody("GPGSA,A,3", {"01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11", "12"},
                 "2.5,1.3,2.1"),
         'A',
         '3',
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         2.5,
         1.3,
         2.1},
        {"five satellites",
         gsaBody("GNGSA,M,2", {"04", "05", "09", "12", "24"}, "1.5,0.9,1.2"),
         'M',
         '2',
         {4, 5, 9, 12, 24},
         1.5,
         0.9,
         1.2},
        {"empty mode and fix give their commas", gsaBody("GPGSA,,", {"01"}, ",,"), ',', ',', {1}, 0, 0, 0},
        {"a system id after VDOP is taken as VDOP",
         gsaBody("GNGSA,A,3", {"01"}, "2.5,1.3,2.1,4"),
         'A',
         '3',
         {1},
         2.5,
         1.3,
         4},
        {"numbers kept in 16 bits",
         gsaBody("GPGSA,A,3", {"40000", "-1"}, "1,1,1"),
         'A',
         '3',
         {-25536, -1},
         1,
         1,
         1},
        {"short sentence", "GPGSA,A", 0, 0, {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string s = nmea(c.body);
        GsaRecord r;
        parseGSA(s.data(), s.size(), r);
        EXPECT_EQ(r.mode, c.mode) << c.name;
        EXPECT_EQ(r.fix, c.fix) << c.name;
        // Aggregate initialisation zero-fills the unlisted satellite slots, so all twelve slots
        // are compared.
        for (int i = 0; i < 12; ++i) EXPECT_EQ(r.satellites[i], c.satellites[i]) << c.name << " #" << i;
        EXPECT_EQ(r.pdop, c.pdop) << c.name;
        EXPECT_EQ(r.hdop, c.hdop) << c.name;
        EXPECT_EQ(r.vdop, c.vdop) << c.name;
    }
}

// The errors come from fields 6 to 8. In the short GLGST case, its last field, 3, lands in
// altitudeError while the other two stay 0.
TEST(Nmea, Gst) {
    const struct {
        const char* body;
        double latitude, longitude, altitude;
    } cases[] = {
        {"GPGST,172814.0,0.006,0.023,0.020,273.6,0.023,0.020,0.031", 0.023, 0.020, 0.031},
        {"BDGST,172814.0,,,,,1.5,2.5,", 1.5, 2.5, 0},
        {"GLGST,1,2,3", 0, 0, 3},
    };
    for (const auto& c : cases) {
        const std::string s = nmea(c.body);
        GstRecord r;
        parseGST(s.data(), s.size(), r);
        EXPECT_EQ(r.latitudeError, c.latitude) << c.body;
        EXPECT_EQ(r.longitudeError, c.longitude) << c.body;
        EXPECT_EQ(r.altitudeError, c.altitude) << c.body;
    }
}

// Sentences in the shape receivers write are read by a shorter path, which
// must agree with the general one. A space before a number sends a sentence
// the general way without changing any value, so each pair below must give
// the same records. Cut anywhere (into a buffer of just that size, so that
// the sanitizers see any read past it), a sentence still reads the same as
// long as its "*" is kept.
TEST(Nmea, UsualShapeReadsAsTheGeneralWay) {
    struct Records {
        GgaRecord gga;
        GsaRecord gsa;
        GstRecord gst;
    };
    auto read = [](const std::string& s, std::size_t length) {
        // The vector is a fresh allocation of just the cut bytes, not a pointer into s, so a read
        // past the cut goes beyond the vector's bytes instead of into the rest of the string.
        const std::vector<char> bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(length));
        Records r;
        // Every parser gets every sentence, so a parser handed another kind must also stay within
        // length. expectSame compares only the matching record.
        parseGGA(bytes.data(), length, r.gga);
        parseGSA(bytes.data(), length, r.gsa);
        parseGST(bytes.data(), length, r.gst);
        return r;
    };
    // Only the record of the sentence's own kind is compared.
    auto expectSame = [](SentenceKind kind, const Records& a, const Records& b) {
        switch (kind) {
            case SentenceKind::Gga:
                EXPECT_STREQ(a.gga.utcTime, b.gga.utcTime);
                EXPECT_STREQ(a.gga.northSouth, b.gga.northSouth);
                EXPECT_STREQ(a.gga.eastWest, b.gga.eastWest);
                EXPECT_EQ(a.gga.latitude, b.gga.latitude);
                EXPECT_EQ(a.gga.longitude, b.gga.longitude);
                EXPECT_EQ(a.gga.fixQuality, b.gga.fixQuality);
                EXPECT_EQ(a.gga.satellites, b.gga.satellites);
                EXPECT_EQ(a.gga.hdop, b.gga.hdop);
                EXPECT_EQ(a.gga.altitude, b.gga.altitude);
                EXPECT_EQ(a.gga.geoidSeparation, b.gga.geoidSeparation);
                EXPECT_EQ(a.gga.diffAge, b.gga.diffAge);
                EXPECT_EQ(a.gga.diffStation, b.gga.diffStation);
                break;
            case SentenceKind::Gsa:
                EXPECT_EQ(a.gsa.mode, b.gsa.mode);
                EXPECT_EQ(a.gsa.fix, b.gsa.fix);
                for (int i = 0; i < 12; ++i)
                    EXPECT_EQ(a.gsa.satellites[i], b.gsa.satellites[i]) << "satellite " << i;
                EXPECT_EQ(a.gsa.pdop, b.gsa.pdop);
                EXPECT_EQ(a.gsa.hdop, b.gsa.hdop);
                EXPECT_EQ(a.gsa.vdop, b.gsa.vdop);
                break;
            case SentenceKind::Gst:
                EXPECT_EQ(a.gst.latitudeError, b.gst.latitudeError);
                EXPECT_EQ(a.gst.longitudeError, b.gst.longitudeError);
                EXPECT_EQ(a.gst.altitudeError, b.gst.altitudeError);
                break;
        }
    };
    // The second case of each kind uses edge numbers that both paths must read alike: "-0.5",
    // ".5", "9.", "-0", and empty or long fields.
    const struct {
        SentenceKind kind;
        const char* usual;
        const char* general;
    } cases[] = {
        {SentenceKind::Gga, "GNGGA,001234.50,3015.50012,N,12030.25084,E,4,23,0.6,45.012,M,-3.210,M,1.0,0123",
         "GNGGA,001234.50, 3015.50012,N, 12030.25084,E, 4, 23, 0.6, 45.012,M, -3.210,M, 1.0, 0123"},
        {SentenceKind::Gga, "GPGGA,,-0.5,,.5,,0,123456789,9.,0,,-0,,,",
         "GPGGA,, -0.5,, .5,, 0, 123456789, 9., 0,, -0,, ,"},
        {SentenceKind::Gsa, "GPGSA,A,3,01,03,05,08,10,13,16,19,,,,,1.20,0.60,1.00",
         "GPGSA,A,3, 01, 03, 05, 08, 10, 13, 16, 19,,,,, 1.20, 0.60, 1.00"},
        {SentenceKind::Gsa, "GNGSA,,,99,,,,,,,,,,00,123456789012345,.5,7.",
         "GNGSA,,, 99,,,,,,,,,, 00, 123456789012345, .5, 7."},
        {SentenceKind::Gst, "GNGST,001234.50,0.012,0.008,0.006,45.0,0.007,0.009,0.012",
         "GNGST,001234.50,0.012,0.008,0.006,45.0, 0.007, 0.009, 0.012"},
        {SentenceKind::Gst, "GPGST,,,,,,-1.5,2,3.25", "GPGST,,,,,, -1.5, 2, 3.25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usual);
        const std::string usual = nmea(c.usual), general = nmea(c.general);
        const Records whole = read(usual, usual.size());
        // The spaced copy must take the general path yet give identical records.
        expectSame(c.kind, whole, read(general, general.size()));
        // The cut keeps the "*" but drops part of the checksum or the CR LF. Records must still
        // equal those of the whole sentence.
        for (std::size_t cut = usual.find('*') + 1; cut < usual.size(); ++cut)
            expectSame(c.kind, whole, read(usual, cut));
        // Cuts up to and excluding the "*" are not compared. They only run so that any read past
        // the buffer shows up.
        for (std::size_t cut = 0; cut <= usual.find('*'); ++cut) read(usual, cut);
    }
}

// The parsers read only the given length: a sentence cut before its "*"
// parses what it has, and nothing beyond `length` is looked at.
TEST(Nmea, ReadsOnlyTheGivenLength) {
    const std::string s = "$GPGGA,1,2,N,3,E,4,12*00\r\n";
    GgaRecord r;
    parseGGA(s.data(), 18, r);  // "$GPGGA,1,2,N,3,E,4"
    // Field 6 ("4") has no comma or "*" before byte 18, while field 5 ("E") is closed by a comma.
    EXPECT_EQ(r.fixQuality, 0) << "field 6 has no terminator within the length";
    EXPECT_STREQ(r.eastWest, "E");
    // The latitude of 2 from the previous parse becomes 0, so an empty input still clears the
    // record.
    parseGGA(nullptr, 0, r);
    EXPECT_EQ(r.latitude, 0);
}

}  // namespace
}  // namespace rtk
