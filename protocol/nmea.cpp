// GGA, GSA and GST parsers. Each gets one checksum-verified sentence, from its
// "$" through CR LF, and fills a zeroed record. A sentence in the shape
// receivers write (plain numbers, two-digit satellite numbers) is read in one
// forward pass; any other is read the general way, its separators found
// first, with the same result wherever both apply.
//
// Tolerances (hosts rely on them):
//   - the talker is not examined (GP, GN, GL, BD, ... alike);
//   - a missing or malformed field leaves 0 (or the converted prefix of its
//     text): "1.0" as an integer gives 1, "12abc" as a number gives 12;
//   - numbers may have leading white space and a sign;
//   - only the first 31 characters of a field are read, and a zero byte ends
//     a field's text; a text field is cut to its record field, never written
//     past.
// Conversions do not depend on the process locale. Fields are read where they
// stand in the sentence, without copying.
#include "protocol/nmea.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "protocol/byte_order.h"
#include "protocol/byte_search.h"

namespace rtk {
namespace {

constexpr std::size_t kFieldChars = 31;  // what is read of one field

// One field's text: [begin, end), at most kFieldChars long. Reading past end
// gives a zero byte, as it would past the end of a C text.
struct Field {
    const char* begin;
    const char* end;

    Field(const char* b, const char* e)
        : begin(b), end(e - b > static_cast<std::ptrdiff_t>(kFieldChars) ? b + kFieldChars : e) {}
    char at(const char* p) const { return p < end ? *p : 0; }
};

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Decimal text to double like atof: leading white space and a sign allowed,
// reading stops at the first unusable character, nothing readable gives 0.
[[gnu::noinline]] double toDoubleInGeneral(const Field& f) {
    const char* s = f.begin;
    while (isSpace(f.at(s))) ++s;
    if (f.at(s) == '+') {
        ++s;
        if (f.at(s) == '-') return 0.0;
    }

    // Plain "ddd.ddd" with at most 15 digits, as receivers write their
    // numbers: the digits are an exact integer and 10^k an exact power, so
    // one division gives the correctly rounded value, as from_chars would.
    {
        const char* c = s;
        const bool negative = f.at(c) == '-';
        if (negative) ++c;
        uint64_t digits = 0;
        int count = 0, decimals = 0;
        bool point = false;
        for (;; ++c) {
            const char ch = f.at(c);
            if (isDigit(ch)) {
                digits = digits * 10 + static_cast<uint64_t>(ch - '0');
                ++count;
                decimals += point;
            } else if (ch == '.' && !point) {
                point = true;
            } else {
                break;
            }
        }
        const char next = f.at(c);
        if (count == 0 && next != 'i' && next != 'I' && next != 'n' && next != 'N') return 0.0;
        if (count > 0 && count <= 15 && next != 'e' && next != 'E') {
            const double v = static_cast<double>(digits) / kPowers[decimals];
            return negative ? -v : v;
        }
    }
    if (s >= f.end) return 0.0;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(s, f.end, value, std::chars_format::general);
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

// The same for the field a receiver usually writes, "[-]ddd[.ddd]" with at
// most 15 digits and nothing else: the digits are an exact integer and 10^k
// an exact power, so one division gives the correctly rounded value, as
// from_chars would.
inline double toDouble(const Field& f) {
    const char* c = f.begin;
    const bool negative = c < f.end && *c == '-';
    c += negative;
    uint64_t digits = 0;
    const char* const integral = c;
    for (unsigned d; c < f.end && (d = static_cast<unsigned>(*c - '0')) < 10; ++c) digits = digits * 10 + d;
    std::ptrdiff_t count = c - integral, decimals = 0;
    if (c < f.end && *c == '.') {
        const char* const fraction = ++c;
        for (unsigned d; c < f.end && (d = static_cast<unsigned>(*c - '0')) < 10; ++c)
            digits = digits * 10 + d;
        decimals = c - fraction;
        count += decimals;
    }
    if (c != f.end || count == 0 || count > 15) return toDoubleInGeneral(f);
    const double v = static_cast<double>(digits) / kPowers[decimals];
    return negative ? -v : v;
}

// Decimal text to a 32-bit integer like atoi, but saturating instead of
// overflowing.
[[gnu::noinline]] int32_t toIntInGeneral(const Field& f) {
    const char* s = f.begin;
    while (isSpace(f.at(s))) ++s;
    bool negative = false;
    if (f.at(s) == '+' || f.at(s) == '-') negative = f.at(s++) == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (char c = f.at(s); isDigit(c); c = f.at(++s)) {
        value = value * 10 + (c - '0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

// The same for a field of one to nine digits and nothing else (satellite
// numbers, fix quality, station).
inline int32_t toInt(const Field& f) {
    const std::ptrdiff_t n = f.end - f.begin;
    if (n < 1 || n > 9) return toIntInGeneral(f);
    int32_t v = 0;
    for (const char* c = f.begin; c < f.end; ++c) {
        const auto d = static_cast<unsigned>(*c - '0');
        if (d >= 10) return toIntInGeneral(f);
        v = v * 10 + static_cast<int32_t>(d);
    }
    return v;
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
    const std::size_t room = static_cast<std::size_t>(f.end - f.begin);
    const std::size_t most = room < Size - 1 ? room : Size - 1;
    std::size_t n = 0;  // (texts are a few characters: no library call)
    while (n < most && f.begin[n] != 0) ++n;
    std::memcpy(to, f.begin, n);
    to[n] = 0;
}

// The separators of a sentence, found in one pass eight bytes at a time:
// the commas before the first "*" and that "*". Field 0 is the address
// field; field k is the text after the k-th comma up to the next comma or
// the "*". A sentence without "*" has only the fields its commas end.
class Fields {
  public:
    Fields(const char* sentence, std::size_t length) : s_(sentence) {
        if (sentence == nullptr) return;
        std::size_t i = 0;
        for (; length - i >= 8; i += 8) {
            const uint64_t w = loadLe64(reinterpret_cast<const uint8_t*>(sentence + i));
            if (take(i, bytesEqual(w, ','), bytesEqual(w, '*'))) return;
        }
        uint64_t commas = 0, stars = 0;
        for (std::size_t b = 0; i + b < length; ++b) {
            commas |= uint64_t{sentence[i + b] == ','} << (8 * b + 7);
            stars |= uint64_t{sentence[i + b] == '*'} << (8 * b + 7);
        }
        take(i, commas, stars);
    }

    // Field k when a comma ends it.
    bool endedByComma(int k) const { return k < commas_; }
    Field operator[](int k) const { return Field(s_ + start(k), s_ + comma_[k]); }
    // The field the "*" ends (whatever its number), when there is a "*".
    bool hasStar() const { return star_ != kNone; }
    int starField() const { return commas_; }
    Field starred() const { return Field(s_ + lastStart_, s_ + star_); }

  private:
    static constexpr int kKept = 20;  // commas whose place is kept: the parsers read fields 0..16
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Takes the separators of the eight bytes from i, marked as bytesEqual
    // marks them. True once the "*" is found.
    bool take(std::size_t i, uint64_t commas, uint64_t stars) {
        if (stars != 0) commas &= (stars & (0 - stars)) - 1;  // only the commas before the "*"
        if (commas != 0) {
            lastStart_ = i + (63 - static_cast<unsigned>(std::countl_zero(commas))) / 8 + 1;
            for (; commas != 0 && commas_ < kKept; commas &= commas - 1)
                comma_[commas_++] = i + firstMarked(commas);
            commas_ += std::popcount(commas);  // beyond the kept ones: counted only
        }
        if (stars == 0) return false;
        star_ = i + firstMarked(stars);
        return true;
    }
    std::size_t start(int k) const { return k == 0 ? 0 : comma_[k - 1] + 1; }

    const char* s_;
    std::size_t comma_[kKept];
    int commas_ = 0;
    std::size_t lastStart_ = 0;
    std::size_t star_ = kNone;
};

// The readers of the usual shape below rely on a "*" that stands after the
// text they are given (as in a sentence whose "*hh" CR LF ends it): none of
// them reads past a "*", so they need not look for the sentence's end.

// A number as receivers write it, "[-]ddd.ddd" (one to fifteen digits, the
// point optional), at p and ended by the character `ends`. Returns the
// position of that character and stores the value (what toDouble gives);
// nullptr for anything else.
const char* usualNumber(const char* p, char ends, double& v) {
    const bool negative = *p == '-';
    p += negative;
    uint64_t digits = 0;
    const char* const integral = p;
    for (unsigned d; (d = static_cast<unsigned>(*p - '0')) < 10; ++p) digits = digits * 10 + d;
    std::ptrdiff_t count = p - integral, decimals = 0;
    if (*p == '.') {
        const char* const fraction = ++p;
        for (unsigned d; (d = static_cast<unsigned>(*p - '0')) < 10; ++p) digits = digits * 10 + d;
        decimals = p - fraction;
        count += decimals;
    }
    if (*p != ends || count == 0 || count > 15) return nullptr;
    const double x = static_cast<double>(digits) / kPowers[decimals];
    v = negative ? -x : x;
    return p;
}

// An integer as receivers write it: up to nine digits, perhaps followed by a
// point and digits that are dropped (what toInt gives), ended by `ends`.
const char* usualInteger(const char* p, char ends, int32_t& v) {
    const char* const first = p;
    int32_t x = 0;
    for (unsigned d; p - first < 9 && (d = static_cast<unsigned>(*p - '0')) < 10; ++p)
        x = x * 10 + static_cast<int32_t>(d);
    if (*p == '.')
        for (++p; static_cast<unsigned>(*p - '0') < 10;) ++p;
    if (*p != ends) return nullptr;
    v = x;
    return p;
}

// A text field ended by a comma, no "*" in it: the position of the comma.
const char* usualText(const char* p) {
    while (*p != ',' && *p != '*') ++p;
    return *p == ',' ? p : nullptr;
}

bool isSeparator(char c) {
    return c == ',' || c == '*';
}

// Whether the readers of the usual shape may read the sentence: it ends in
// "*hh" CR LF.
bool endsWithStar(const char* s, std::size_t length) {
    return length >= 5 && s[length - 5] == '*';
}

// GSA as receivers write it: "$ttGSA", mode and fix of one character each,
// twelve satellite fields of two digits or none, and PDOP, HDOP and VDOP as
// plain numbers, VDOP ended by "*". Read in one pass; false, with `out`
// partly written, for any other sentence (the general reading then takes it:
// on the sentences taken here both give the same record).
bool parseUsualGSA(const char* s, std::size_t length, GsaRecord& out) {
    // Address field, mode, fix: "$ttGSA,m,f," with no other separator.
    if (!endsWithStar(s, length) || length < 11 || s[6] != ',' || s[8] != ',' || s[10] != ',') return false;
    for (int i : {0, 1, 2, 3, 4, 5, 7, 9})
        if (isSeparator(s[i])) return false;
    out.mode = s[7];
    out.fix = s[9];
    const char* p = s + 11;
    for (int16_t& satellite : out.satellites) {
        if (*p == ',') {
            ++p;
            continue;
        }
        // (each byte is looked at only once the one before it is a digit)
        const auto tens = static_cast<unsigned>(p[0] - '0');
        if (tens >= 10) return false;
        const auto units = static_cast<unsigned>(p[1] - '0');
        if (units >= 10 || p[2] != ',') return false;
        satellite = static_cast<int16_t>(tens * 10 + units);
        p += 3;
    }
    return (p = usualNumber(p, ',', out.pdop)) && (p = usualNumber(p + 1, ',', out.hdop)) &&
           usualNumber(p + 1, '*', out.vdop);
}

// GGA as receivers write it: "$ttGGA" and fourteen fields, texts where the
// standard has texts, plain numbers where it has numbers (an integer may
// carry dropped decimals, as the age "1.0" does, or be empty), the station
// ended by "*". Read in one pass; false, with `out` partly written, for any
// other sentence (as parseUsualGSA).
bool parseUsualGGA(const char* s, std::size_t length, GgaFields& out) {
    if (!endsWithStar(s, length) || length < 7 || s[6] != ',') return false;
    for (int i = 0; i < 6; ++i)
        if (isSeparator(s[i])) return false;
    const char* p = s + 7;
    const char* e;
    if (!(e = usualText(p))) return false;
    copyText(out.utcTime, Field(p, e));
    if (!(p = usualNumber(e + 1, ',', out.latitude)) || !(e = usualText(++p))) return false;
    copyText(out.northSouth, Field(p, e));
    if (!(p = usualNumber(e + 1, ',', out.longitude)) || !(e = usualText(++p))) return false;
    copyText(out.eastWest, Field(p, e));
    double hdop;
    if (!(p = usualInteger(e + 1, ',', out.fixQuality)) || !(p = usualInteger(p + 1, ',', out.satellites)) ||
        !(p = usualNumber(p + 1, ',', hdop)))
        return false;
    out.hdop = toFloat(hdop);
    return (p = usualNumber(p + 1, ',', out.altitude)) && (p = usualText(p + 1)) &&
           (p = usualNumber(p + 1, ',', out.geoidSeparation)) && (p = usualText(p + 1)) &&
           (p = usualInteger(p + 1, ',', out.diffAge)) && usualInteger(p + 1, '*', out.diffStation);
}

// GST as receivers write it: "$ttGST", five fields of any text, then the
// three errors as plain numbers, the last ended by "*" (as parseUsualGSA).
bool parseUsualGST(const char* s, std::size_t length, GstRecord& out) {
    if (!endsWithStar(s, length)) return false;
    const char* p = s;
    for (int k = 0; k <= 5; ++k) {
        if (!(p = usualText(p))) return false;
        ++p;
    }
    return (p = usualNumber(p, ',', out.latitudeError)) &&
           (p = usualNumber(p + 1, ',', out.longitudeError)) && usualNumber(p + 1, '*', out.altitudeError);
}

}  // namespace

// $GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76
// Fields 1..14 as in the standard; the field ended by "*" counts by its number.
void parseGGA(const char* sentence, std::size_t length, GgaRecord& out) {
    out = GgaRecord{};
    parseGGA(sentence, length, static_cast<GgaFields&>(out));
}

void parseGGA(const char* sentence, std::size_t length, GgaFields& out) {
    out = GgaFields{};
    if (sentence != nullptr && parseUsualGGA(sentence, length, out)) return;
    out = GgaFields{};
    const Fields fields(sentence, length);
    for (int k = 1; k <= 14; ++k) {
        if (!fields.endedByComma(k) && !(fields.hasStar() && fields.starField() == k)) break;
        const Field f = fields.endedByComma(k) ? fields[k] : fields.starred();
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
    }
}

// $GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39
// Mode and fix are single characters (an empty field gives its comma); fields
// 3..14 satellite numbers, 15 PDOP, 16 HDOP; the text after the last comma
// (VDOP, or a trailing system id where one is sent) is VDOP.
void parseGSA(const char* sentence, std::size_t length, GsaRecord& out) {
    out = GsaRecord{};
    if (sentence != nullptr && parseUsualGSA(sentence, length, out)) return;
    out = GsaRecord{};
    const Fields fields(sentence, length);
    if (fields.endedByComma(1)) out.mode = *fields[1].begin;
    if (fields.endedByComma(2)) out.fix = *fields[2].begin;
    for (int k = 3; k <= 14 && fields.endedByComma(k); ++k) {
        const Field f = fields[k];
        if (f.end != f.begin) out.satellites[k - 3] = static_cast<int16_t>(toInt(f));
    }
    if (fields.endedByComma(15)) out.pdop = toDouble(fields[15]);
    if (fields.endedByComma(16)) out.hdop = toDouble(fields[16]);
    if (fields.hasStar()) out.vdop = toDouble(fields.starred());
}

// $GPGST,172814.0,0.006,0.023,0.020,273.6,0.023,0.020,0.031*6A
// Field 6 latitude error, 7 longitude error, the text after the last comma
// altitude error.
void parseGST(const char* sentence, std::size_t length, GstRecord& out) {
    out = GstRecord{};
    if (sentence != nullptr && parseUsualGST(sentence, length, out)) return;
    out = GstRecord{};
    const Fields fields(sentence, length);
    if (fields.endedByComma(6)) out.latitudeError = toDouble(fields[6]);
    if (fields.endedByComma(7)) out.longitudeError = toDouble(fields[7]);
    if (fields.hasStar()) out.altitudeError = toDouble(fields.starred());
}

}  // namespace rtk
