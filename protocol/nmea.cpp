// GGA, GSA and GST parsers. Each gets one checksum-verified sentence, from its
// "$" through CR LF, walks it once and fills a zeroed record.
//
// Tolerances (hosts rely on them):
//   - the talker is not examined (GP, GN, GL, BD, ... alike);
//   - a missing or malformed field leaves 0 (or the converted prefix of its
//     text): "1.0" as an integer gives 1, "12abc" as a number gives 12;
//   - numbers may have leading white space and a sign;
//   - a field text is cut to 31 characters before conversion, and a text
//     field to its record field, never written past.
// Conversions do not depend on the process locale.
#include "protocol/nmea.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace rtk {
namespace {

// A field's text cut to the 32-byte working buffer, zero-terminated. A zero
// byte inside the field ends the text, as it would for the C conversions.
struct Field {
    char text[32];
    std::size_t length;  // bytes copied; the text may end earlier at a zero byte

    Field(const char* begin, const char* end) {
        length = static_cast<std::size_t>(end - begin);
        if (length > sizeof text - 1) length = sizeof text - 1;
        std::memcpy(text, begin, length);
        text[length] = 0;
    }
};

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Decimal text to double like atof: leading white space and a sign allowed,
// reading stops at the first unusable character, nothing readable gives 0.
double toDouble(const Field& f) {
    const char* s = f.text;
    while (isSpace(*s)) ++s;
    if (*s == '+') {
        ++s;
        if (*s == '-') return 0.0;
    }
    const char* end = f.text + f.length;  // a zero byte before it stops the conversion

    // Plain "ddd.ddd" with at most 15 digits, as receivers write their
    // numbers: the digits are an exact integer and 10^k an exact power, so
    // one division gives the correctly rounded value, as from_chars would.
    {
        const char* c = s;
        const bool negative = *c == '-';
        if (negative) ++c;
        uint64_t digits = 0;
        int count = 0, decimals = 0;
        bool point = false;
        for (;; ++c) {
            if (*c >= '0' && *c <= '9') {
                digits = digits * 10 + static_cast<uint64_t>(*c - '0');
                ++count;
                decimals += point;
            } else if (*c == '.' && !point) {
                point = true;
            } else {
                break;
            }
        }
        static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        if (count == 0 && *c != 'i' && *c != 'I' && *c != 'n' && *c != 'N') return 0.0;
        if (count > 0 && count <= 15 && *c != 'e' && *c != 'E') {
            const double v = static_cast<double>(digits) / kPowers[decimals];
            return negative ? -v : v;
        }
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(s, end, value, std::chars_format::general);
    if (ec == std::errc::invalid_argument) return 0.0;
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: what strtod gives, +-HUGE_VAL or +-0.
        const bool negative = *s == '-';
        const char* e = s;
        while (e < ptr && *e != 'e' && *e != 'E') ++e;
        const bool tiny = e + 1 < ptr && e[1] == '-';
        const double magnitude = tiny ? 0.0 : HUGE_VAL;
        return negative ? -magnitude : magnitude;
    }
    return value;
}

// Decimal text to a 32-bit integer like atoi, but saturating instead of
// overflowing.
int32_t toInt(const Field& f) {
    const char* s = f.text;
    while (isSpace(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; *s >= '0' && *s <= '9'; ++s) {
        value = value * 10 + (*s - '0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

// A double as float, saturating to +-infinity instead of overflowing.
float toFloat(double v) {
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// Copies the field's text into a record text field, cut to fit.
template <std::size_t Size>
void copyText(char (&to)[Size], const Field& f) {
    const std::size_t n = strnlen(f.text, Size - 1);
    std::memcpy(to, f.text, n);
    to[n] = 0;
}

// Walks the sentence once. fn(k, begin, end, terminator) is called at the
// comma that ends field k and at the first "*" (terminator '*'), where the
// walk stops. Field 0 is the address field.
template <class Fn>
void forEachField(const char* sentence, std::size_t length, Fn&& fn) {
    if (sentence == nullptr) return;
    std::size_t start = 0;
    int k = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = sentence[i];
        if (c != ',' && c != '*') continue;
        fn(k, sentence + start, sentence + i, c);
        if (c == '*') return;
        if (k < std::numeric_limits<int>::max()) ++k;
        start = i + 1;
    }
}

}  // namespace

// $GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76
// Fields 1..14 as in the standard; the field ended by "*" counts by its number.
void parseGGA(const char* sentence, std::size_t length, GgaRecord& out) {
    out = GgaRecord{};
    forEachField(sentence, length, [&](int k, const char* b, const char* e, char) {
        if (k < 1 || k > 14) return;
        const Field f(b, e);
        switch (k) {
            case 1:
                copyText(out.utcTime, f);
                break;
            case 2:
                out.latitude = toDouble(f);
                break;
            case 3:
                copyText(out.northSouth, f);
                break;
            case 4:
                out.longitude = toDouble(f);
                break;
            case 5:
                copyText(out.eastWest, f);
                break;
            case 6:
                out.fixQuality = toInt(f);
                break;
            case 7:
                out.satellites = toInt(f);
                break;
            case 8:
                out.hdop = toFloat(toDouble(f));
                break;
            case 9:
                out.altitude = toDouble(f);
                break;
            case 11:
                out.geoidSeparation = toDouble(f);
                break;
            case 13:
                out.diffAge = toInt(f);
                break;
            case 14:
                out.diffStation = toInt(f);
                break;
            default:
                break;  // 10, 12: units
        }
    });
}

// $GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39
// Mode and fix are single characters (an empty field gives its comma); fields
// 3..14 satellite numbers, 15 PDOP, 16 HDOP; the text after the last comma
// (VDOP, or a trailing system id where one is sent) is VDOP.
void parseGSA(const char* sentence, std::size_t length, GsaRecord& out) {
    out = GsaRecord{};
    forEachField(sentence, length, [&](int k, const char* b, const char* e, char terminator) {
        if (terminator == '*') {
            out.vdop = toDouble(Field(b, e));
            return;
        }
        if (k == 1) {
            out.mode = *b;
        } else if (k == 2) {
            out.fix = *b;
        } else if (k >= 3 && k <= 14) {
            out.satellites[k - 3] = static_cast<int16_t>(toInt(Field(b, e)));
        } else if (k == 15) {
            out.pdop = toDouble(Field(b, e));
        } else if (k == 16) {
            out.hdop = toDouble(Field(b, e));
        }
    });
}

// $GPGST,172814.0,0.006,0.023,0.020,273.6,0.023,0.020,0.031*6A
// Field 6 latitude error, 7 longitude error, the text after the last comma
// altitude error.
void parseGST(const char* sentence, std::size_t length, GstRecord& out) {
    out = GstRecord{};
    forEachField(sentence, length, [&](int k, const char* b, const char* e, char terminator) {
        if (terminator == '*') {
            out.altitudeError = toDouble(Field(b, e));
        } else if (k == 6) {
            out.latitudeError = toDouble(Field(b, e));
        } else if (k == 7) {
            out.longitudeError = toDouble(Field(b, e));
        }
    });
}

}  // namespace rtk
