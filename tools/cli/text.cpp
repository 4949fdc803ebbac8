#include "tools/cli/text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rtkcli {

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

double ddmmToDegrees(double ddmm) {
    const double whole = std::trunc(ddmm / 100.0);
    const double minutes = ddmm - whole * 100.0;
    return whole + minutes / 60.0;
}

double nmeaToDegrees(double ddmm, std::string_view hemisphere) {
    const double v = ddmmToDegrees(std::fabs(ddmm));
    const bool negative = (ddmm < 0) != (hemisphere == "S" || hemisphere == "W");
    return negative ? -v : v;
}

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    const std::string s(text);
    if (s.front() == ' ' || s.front() == '\t') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<long long> parseInteger(std::string_view text) {
    if (text.empty() || text.size() > 24) return std::nullopt;
    const std::string s(text);
    if (!(s.front() == '-' || s.front() == '+' || (s.front() >= '0' && s.front() <= '9')))
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<double> parseCoordinate(std::string_view text, bool latitude) {
    bool negate = false;
    if (!text.empty()) {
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
    const double limit = latitude ? 90.0 : 180.0;
    if (std::fabs(*v) > limit) return std::nullopt;
    return negate ? -*v : *v;
}

std::string formatCoordinate(double degrees, bool latitude) {
    char buf[64];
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
            return fix >= 0x20 && fix < 0x7f ? std::string(1, fix) : std::string("?");
    }
}

std::string formatDeviceDate(std::string_view date) {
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
    while (v >= 1024.0 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    if (u == 0) {
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    }
    return buf;
}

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
        if (piece.empty()) continue;
        FileEntry e;
        const std::vector<std::string> fields = splitOn(piece, ',');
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

MountPoint parseMountPoint(std::string_view record) {
    std::vector<std::string> f = splitOn(record, ';');
    f.resize(5);
    return MountPoint{f[0], f[1], f[2], f[3], f[4]};
}

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        std::size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), "***");
            at += 3;
        }
    }
    return text;
}

bool isDottedIPv4(std::string_view text) {
    const std::vector<std::string> parts = splitOn(text, '.');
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
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        hp.host = std::string(text);
        hp.port = defaultPort;
    } else {
        hp.host = std::string(text.substr(0, colon));
        const auto port = parseInteger(text.substr(colon + 1));
        if (!port || *port < 1 || *port > 65535) return std::nullopt;
        hp.port = static_cast<uint16_t>(*port);
    }
    if (hp.host.empty() || hp.host.find(':') != std::string::npos) return std::nullopt;
    return hp;
}

std::optional<std::string> recordingName(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot != std::string_view::npos) text = text.substr(0, dot);
    if (text.empty() || text.size() > 8) return std::nullopt;
    for (const char c : text)
        if (c <= 0x20 || c >= 0x7f || c == ',' || c == ';') return std::nullopt;
    return std::string(text);
}

}  // namespace rtkcli
