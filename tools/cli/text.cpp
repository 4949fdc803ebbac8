/*
 * Converts and checks the text the rtkhost tool reads and prints: receiver ddmm coordinates and
 * decimal degrees, whole-text numbers, hemisphere-tagged coordinates, code names, directory
 * listings, host and port pairs, NMEA times and recording names. Each function is a standalone
 * transform of its arguments with no shared state between calls. Several build on each other:
 * nmeaToDegrees uses ddmmToDegrees, parseCoordinate uses parseDouble, parseListing and
 * isDottedIPv4 use splitOn, and parseListing and parseHostPort read their numbers with
 * parseInteger.
 */
#include "tools/cli/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rtkcli {

// Splits the magnitude into whole degrees and fractional minutes, packs them as degrees * 100 +
// minutes and restores the sign; e.g. 121.5 gives 121 and 30.0, so 12130.0.
double degreesToDdmm(double degrees) {
    const double magnitude = std::fabs(degrees);
    double whole = std::trunc(magnitude);
    double minutes = (magnitude - whole) * 60.0;
    // 59.9999999999 minutes from rounding noise belong to the next degree.
    if (minutes >= 60.0 - 1e-9) {
        whole += 1.0;
        minutes = 0.0;
    }
    const double v = whole * 100.0 + minutes;
    return degrees < 0 ? -v : v;
}

// Takes the hundreds and up as degrees and the rest as minutes: 12130.0 gives 121 and 30, so
// 121.5. trunc rounds toward zero, so -3030.0 gives -30 and -30, and the sign carries through to
// -30.5.
double ddmmToDegrees(double ddmm) {
    const double whole = std::trunc(ddmm / 100.0);
    const double minutes = ddmm - whole * 100.0;
    return whole + minutes / 60.0;
}

double nmeaToDegrees(double ddmm, std::string_view hemisphere) {
    const double v = ddmmToDegrees(std::fabs(ddmm));
    // The result is negative when exactly one of the number's sign and an S or W hemisphere says
    // so, so a negative number with "S" comes out positive. Only the exact one-letter uppercase
    // strings count; any other hemisphere text leaves the sign to the number.
    const bool negative = (ddmm < 0) != (hemisphere == "S" || hemisphere == "W");
    return negative ? -v : v;
}

std::optional<double> parseDouble(std::string_view text) {
    // The length cap bounds the copy; strtod needs a NUL-terminated string, which a string_view
    // does not promise, hence the std::string.
    if (text.empty() || text.size() > 64) return std::nullopt;
    const std::string s(text);
    // strtod would skip leading white space, so it is refused here to keep parsing whole-text;
    // trailing text is caught by the end pointer below.
    if (s.front() == ' ' || s.front() == '\t') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // Refuses trailing characters, out-of-range values and the infinity and NaN spellings strtod
    // accepts, so "1e999", "inf" and "2x" all give nullopt.
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<long long> parseInteger(std::string_view text) {
    if (text.empty() || text.size() > 24) return std::nullopt;
    const std::string s(text);
    // Only a sign or digit may lead, because strtoll would otherwise skip white space; a leading
    // '+' is accepted here, and callers that must refuse it check for it themselves.
    if (!(s.front() == '-' || s.front() == '+' || (s.front() >= '0' && s.front() <= '9')))
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // errno is cleared before the call so that ERANGE here comes from this conversion, as for
    // "99999999999999999999".
    if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<double> parseCoordinate(std::string_view text, bool latitude) {
    bool negate = false;
    if (!text.empty()) {
        // The letter is matched in either case: adding 'a' - 'A' turns the uppercase letter into
        // its lowercase form. Spaces between number and letter are trimmed, so "31.5 s" reads as
        // -31.5.
        const char last = text.back();
        const char positive = latitude ? 'N' : 'E';
        const char negative = latitude ? 'S' : 'W';
        if (last == positive || last == positive + ('a' - 'A') || last == negative ||
            last == negative + ('a' - 'A')) {
            negate = last == negative || last == negative + ('a' - 'A');
            text.remove_suffix(1);
            while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
            // A hemisphere letter goes with an unsigned number only.
            if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
        }
    }
    const auto v = parseDouble(text);
    if (!v) return std::nullopt;
    // The range check runs on the number before the letter's negation, so "-91" and "91 S" are
    // both refused for a latitude.
    const double limit = latitude ? 90.0 : 180.0;
    if (std::fabs(*v) > limit) return std::nullopt;
    return negate ? -*v : *v;
}

std::string formatCoordinate(double degrees, bool latitude) {
    char buf[64];
    // The letter comes from the sign and the number is printed as a magnitude with 7 decimals:
    // -121.5 as a longitude gives "121.5000000 W".
    const char hemisphere = latitude ? (degrees < 0 ? 'S' : 'N') : (degrees < 0 ? 'W' : 'E');
    std::snprintf(buf, sizeof buf, "%.7f %c", std::fabs(degrees), hemisphere);
    return buf;
}

std::string fixQualityName(int quality) {
    switch (quality) {
        case 0:
            return "invalid";
        case 1:
            return "GPS";
        case 2:
            return "DGPS";
        case 3:
            return "PPS";
        case 4:
            return "RTK fixed";
        case 5:
            return "RTK float";
        case 6:
            return "estimated";
        case 7:
            return "manual";
        case 8:
            return "simulation";
        default:
            // Unknown codes keep their number, e.g. 9 gives "quality 9".
            return "quality " + std::to_string(quality);
    }
}

std::string workModeName(uint32_t mode) {
    switch (mode) {
        case 0:
            return "base";
        case 1:
            return "rover";
        case 2:
            return "static";
        case 4:
            return "static (network)";
        default:
            return "mode " + std::to_string(mode);
    }
}

std::string linkMediumName(uint32_t medium) {
    switch (medium) {
        case 0:
            return "UHF radio";
        case 1:
            return "network (NTRIP)";
        default:
            return "medium " + std::to_string(medium);
    }
}

std::string gsaFixName(char fix) {
    switch (fix) {
        case '1':
            return "no fix";
        case '2':
            return "2D";
        case '3':
            return "3D";
        default:
            // Any other printable ASCII character is shown as itself; control and non-ASCII bytes
            // become "?" so the output stays printable.
            return fix >= 0x20 && fix < 0x7f ? std::string(1, fix) : std::string("?");
    }
}

std::string formatDeviceDate(std::string_view date) {
    // Only exactly eight digits are reformatted, as four, two and two digits joined by dashes;
    // anything else passes through unchanged.
    if (date.size() != 8) return std::string(date);
    for (const char c : date)
        if (c < '0' || c > '9') return std::string(date);
    return std::string(date.substr(0, 4)) + "-" + std::string(date.substr(4, 2)) + "-" +
           std::string(date.substr(6, 2));
}

std::string humanBytes(uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes);
    std::size_t u = 0;
    // Divides by 1024 until the value is below it or the last unit, EiB, is reached; 123456789
    // gives 120563.3, then 117.7, printed as "117.7 MiB".
    while (v >= 1024.0 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    // Below 1024 the exact integer is printed, e.g. "512 B", with no decimal.
    if (u == 0) {
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    }
    return buf;
}

// Returns one more piece than there are separators: "" gives one empty piece and "a;;b;" gives
// "a", "", "b" and "".
std::vector<std::string> splitOn(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::vector<FileEntry> parseListing(std::string_view listing) {
    std::vector<FileEntry> out;
    for (const std::string& piece : splitOn(listing, ';')) {
        // Empty pieces come from a trailing or doubled ';' between joined pages and are skipped.
        if (piece.empty()) continue;
        FileEntry e;
        const std::vector<std::string> fields = splitOn(piece, ',');
        // A piece is split into fields only with exactly three comma fields and a non-negative
        // integer size; a name holding a comma or a bad size makes the whole piece the name, with
        // an empty date and size 0.
        const auto size = fields.size() == 3 ? parseInteger(fields[2]) : std::nullopt;
        if (size && *size >= 0) {
            e.name = fields[0];
            e.date = fields[1];
            e.size = static_cast<uint64_t>(*size);
        } else {
            e.name = piece;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
    // Characters that may surround a secret standing as a value of its own.
    auto boundary = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == ':' ||
               c == '=' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' ||
               c == '>' || c == '"' || c == '\'';
    };
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        std::size_t at = 0;
        // Each secret is searched separately in turn, so a later secret sees the text after
        // earlier replacements.
        while ((at = text.find(secret, at)) != std::string::npos) {
            const std::size_t end = at + secret.size();
            const bool alone =
                (at == 0 || boundary(text[at - 1])) && (end == text.size() || boundary(text[end]));
            if (!alone) {
                // A match inside a longer word moves on by one byte so overlapping occurrences are
                // still tried; e.g. "pw" in "pwd" is kept, while in "user=pw;" it becomes
                // "user=***;".
                ++at;
                continue;
            }
            text.replace(at, secret.size(), "***");
            // Skips past the inserted "***" so the replacement itself is never searched again.
            at += 3;
        }
    }
    return text;
}

bool isDottedIPv4(std::string_view text) {
    const std::vector<std::string> parts = splitOn(text, '.');
    // Needs exactly four dot-separated pieces, each of one to three digits with a value of at most
    // 255; leading zeros such as "010" are accepted.
    if (parts.size() != 4) return false;
    for (const std::string& p : parts) {
        if (p.empty() || p.size() > 3) return false;
        for (const char c : p)
            if (c < '0' || c > '9') return false;
        if (std::atoi(p.c_str()) > 255) return false;
    }
    return true;
}

std::optional<HostPort> parseHostPort(std::string_view text, uint16_t defaultPort) {
    HostPort hp;
    hp.port = defaultPort;
    std::string_view portText;
    // Bracketed form: the host is the text between '[' and the first ']', and only ":port" or
    // nothing may follow.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
            hp.portGiven = true;
        }
        if (hp.host.find(':') == std::string::npos) return std::nullopt;  // brackets are for IPv6
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;  // an IPv6 address without brackets
        // substr with npos takes the whole text, so a bare "host" becomes the host with the
        // default port.
        hp.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = text.substr(colon + 1);
            hp.portGiven = true;
        }
    }
    if (hp.portGiven) {
        const auto port = parseInteger(portText);
        // parseInteger accepts a sign, so '+' and '-' are refused here; "host:" leaves an empty
        // port text, which parseInteger refuses, so a given port must be plain digits within
        // 1..65535.
        if (!port || *port < 1 || *port > 65535 || portText.front() == '+' || portText.front() == '-')
            return std::nullopt;
        hp.port = static_cast<uint16_t>(*port);
    }
    // Checked last, so both forms refuse an empty host, as from ":80", and a host holding brackets
    // or blanks.
    if (hp.host.empty() || hp.host.find_first_of("[] \t") != std::string::npos) return std::nullopt;
    return hp;
}

std::string formatHostPort(std::string_view host, uint16_t port) {
    // Any colon marks an IPv6 address, which gets brackets so its colons cannot be taken for the
    // port separator: "::1" and 4545 give "[::1]:4545".
    const bool v6 = host.find(':') != std::string_view::npos;
    return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + std::to_string(port);
}

double distanceKm(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kEarthRadiusKm = 6371.0088;  // mean radius
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double dLat = (lat2 - lat1) * kRad;
    const double dLon = (lon2 - lon1) * kRad;
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
    // Rounding can push sqrt(a) just above 1 for nearly antipodal points, where asin would return
    // NaN; min keeps its argument in range.
    return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(a)));
}

// Validates hhmmss[.digits], picks the UTC day of nowUtcSeconds nearest to that time of day,
// converts the day count to a calendar date and appends the time with its fraction unchanged.
std::optional<std::string> isoUtcTime(std::string_view t, int64_t nowUtcSeconds) {
    if (t.size() < 6) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i)
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    std::string_view fraction = t.substr(6);
    if (!fraction.empty()) {
        if (fraction.front() != '.') return std::nullopt;
        for (const char c : fraction.substr(1))
            if (c < '0' || c > '9') return std::nullopt;
        // A lone '.' is accepted but dropped, so the output has no dangling point.
        if (fraction.size() == 1) fraction = {};
    }
    const int hh = (t[0] - '0') * 10 + (t[1] - '0');
    const int mm = (t[2] - '0') * 10 + (t[3] - '0');
    const int ss = (t[4] - '0') * 10 + (t[5] - '0');
    // ss may be 60 to allow a leap second.
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    // Floor division, so a negative now still gives a time of day within 0..86399.
    int64_t day = nowUtcSeconds >= 0 ? nowUtcSeconds / 86400 : (nowUtcSeconds - 86399) / 86400;
    const int64_t nowOfDay = nowUtcSeconds - day * 86400;
    const int64_t ofDay = hh * 3600 + mm * 60 + ss;
    // Moves to the neighbouring day when the time lies more than 12 hours from now: at now
    // 00:10:00 (600 s of day) a time of 23:59:59 (86399) is 85799 s ahead, so it belongs to the
    // day before.
    if (ofDay - nowOfDay > 43200) --day;
    if (nowOfDay - ofDay > 43200) ++day;
    // Civil date of a day count (days since 1970-01-01, proleptic Gregorian).
    const int64_t z = day + 719468;
    // Shifting by 719468 puts day 0 of the count on the 1st of March of year 0, so a leap day is
    // the last day of its year; a 400-year era holds 146097 days, and the era index is floored for
    // negative z.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // yoe is the year within the era (0..399) after removing the leap days of the 4-, 100- and
    // 400-year cycles; doy counts days from the 1st of March.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so mp 10 and 11 are January and February of the next calendar
    // year. Day 0 traces to z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving d 1, m 1
    // and y 1970.
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02d:%02d:%02d", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), hh, mm, ss);
    return std::string(buf) + std::string(fraction) + "Z";
}

std::optional<std::string> recordingName(std::string_view text) {
    // Everything from the first dot on is dropped, so "REC1.DAT" gives "REC1", and ".DAT" gives an
    // empty name, which is refused.
    const std::size_t dot = text.find('.');
    if (dot != std::string_view::npos) text = text.substr(0, dot);
    if (text.empty() || text.size() > 8) return std::nullopt;
    for (const char c : text)
        if (c <= 0x20 || c >= 0x7f || c == ',' || c == ';') return std::nullopt;
    return std::string(text);
}

}  // namespace rtkcli
