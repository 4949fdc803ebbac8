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

// Replaces each non-empty secret with "***" where it stands as a value of its
// own: the whole text, or a piece bounded by the start or end of the text,
// white space or one of ,;:=()[]{}<>"'. A secret inside another word or
// number ("1" in "127.0.0.1") is left alone.
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

// True for a dotted IPv4 address "a.b.c.d" with each number 0..255.
bool isDottedIPv4(std::string_view text);
// Splits "host[:port]", "[IPv6]" or "[IPv6]:port" (the port 1..65535;
// defaultPort when absent). nullopt when the host is empty, the port is not
// a number in range, or an IPv6 address is not in brackets.
struct HostPort {
    std::string host;  // without brackets
    uint16_t port = 0;
    bool portGiven = false;
};
std::optional<HostPort> parseHostPort(std::string_view text, uint16_t defaultPort);
// "host:port", with an IPv6 address in brackets: "[::1]:4545".
std::string formatHostPort(std::string_view host, uint16_t port);

// Great-circle distance in kilometres between two positions in degrees.
double distanceKm(double lat1, double lon1, double lat2, double lon2);

// An NMEA UTC time ("hhmmss" with optional fraction) on the UTC date of
// `nowUtcSeconds` (seconds since 1970), as ISO 8601: "2026-12-12T16:33:51.95Z".
// A time more than 12 hours after the current one belongs to the day before
// (and more than 12 hours before it to the day after). nullopt for a text
// that is not such a time.
std::optional<std::string> isoUtcTime(std::string_view nmeaTime, int64_t nowUtcSeconds);

// A recording name as the receiver takes it: "REC1.DAT" -> "REC1".
// nullopt when the name is empty, longer than 8 characters or holds a
// character outside printable ASCII or one of ",;".
std::optional<std::string> recordingName(std::string_view text);

// Splits on a single character, keeping empty pieces.
std::vector<std::string> splitOn(std::string_view text, char separator);

}  // namespace rtkcli
