// Pure helpers of the rtkhost tool: coordinates, names, listings, masking,
// number and address parsing. No I/O, no library calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtkcli {

// Decimal degrees to the receiver's ddmm.mmmm form (degrees * 100 + minutes),
// sign kept: -30.5 gives -3030.0.
double degreesToDdmm(double degrees);
// ddmm.mmmm (or dddmm.mmmm) to decimal degrees, sign kept.
double ddmmToDegrees(double ddmm);
// The same for an NMEA position: ddmm.mmmm plus its hemisphere letter
// ("S" and "W" make the result negative).
double nmeaToDegrees(double ddmm, std::string_view hemisphere);

// Reads a latitude (|v| <= 90) or longitude (|v| <= 180) in decimal degrees,
// optionally followed by a hemisphere letter (N/S for latitude, E/W for
// longitude; S and W negate). nullopt when the text is not such a value.
std::optional<double> parseCoordinate(std::string_view text, bool latitude);
// "31.2345678 N" / "121.5000000 W": degrees with 7 decimals and hemisphere.
std::string formatCoordinate(double degrees, bool latitude);

// Whole-text number parsing (no trailing characters, finite, within range).
std::optional<double> parseDouble(std::string_view text);
std::optional<long long> parseInteger(std::string_view text);

// Names of reported codes.
std::string fixQualityName(int quality);      // 0 invalid, 1 GPS, 2 DGPS, 4 RTK fixed, 5 RTK float, ...
std::string workModeName(uint32_t mode);      // 0 base, 1 rover, 2 static, 4 static (network)
std::string linkMediumName(uint32_t medium);  // 0 UHF radio, 1 network (NTRIP)
std::string gsaFixName(char fix);             // '1' no fix, '2' 2D, '3' 3D
// "20261212" -> "2026-12-12"; any other text is returned unchanged.
std::string formatDeviceDate(std::string_view date);
// 123456789 -> "117.7 MiB"
std::string humanBytes(uint64_t bytes);

// One entry of the recording directory.
struct FileEntry {
    std::string name;  // "name.ext"
    std::string date;  // "YYYY-MM-DD hh:mm:ss"
    uint64_t size = 0;
};
// Parses "name.ext,YYYY-MM-DD hh:mm:ss,size;..." (pages may be joined by ";",
// empty pieces are skipped). A piece that is not of that form keeps its text
// as the name, with an empty date and size 0.
std::vector<FileEntry> parseListing(std::string_view listing);

// One mount point of a caster: "mountpoint;format;details;latitude;longitude".
struct MountPoint {
    std::string mountPoint, format, details, latitude, longitude;
};
MountPoint parseMountPoint(std::string_view record);

// Replaces every occurrence of each non-empty secret with "***".
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

// True for a dotted IPv4 address "a.b.c.d" with each number 0..255.
bool isDottedIPv4(std::string_view text);
// Splits "host[:port]" (the port 1..65535; defaultPort when absent).
// nullopt when the host is empty or the port is not a number in range.
struct HostPort {
    std::string host;
    uint16_t port = 0;
};
std::optional<HostPort> parseHostPort(std::string_view text, uint16_t defaultPort);

// A recording name as the receiver takes it: "REC1.DAT" -> "REC1".
// nullopt when the name is empty, longer than 8 characters or holds a
// character outside printable ASCII or one of ",;".
std::optional<std::string> recordingName(std::string_view text);

// Splits on a single character, keeping empty pieces.
std::vector<std::string> splitOn(std::string_view text, char separator);

}  // namespace rtkcli
