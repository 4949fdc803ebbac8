// Text and JSON rendering of what the receiver and casters reported. The
// JSON names are the same in every command (see the README's schema).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/json.h"
#include "tools/cli/session.h"
#include "tools/cli/text.h"

namespace rtkcli {

// {"host": ..., "port": ...} under `key` of the open object.
void jsonEndpoint(JsonWriter& w, const char* key, const std::string& host, uint32_t port);

// The handshake reports as a readable block: device, data link (password
// shown as "***"), base position, station number, and storage / network
// state when present.
void printDeviceReport(std::FILE* f, const HostState& s);
// The same as members of the open JSON object.
void jsonDeviceReport(JsonWriter& w, const HostState& s);

void printFileTable(std::FILE* f, const std::vector<FileEntry>& files);
void jsonFiles(JsonWriter& w, const std::vector<FileEntry>& files);  // an array

// A caster's streams as a table: mount point, format, details, position (and
// distance when given); `wide` adds every other field.
void printStreamTable(std::FILE* f, const std::vector<SourceStreamReport>& streams,
                      const std::vector<std::optional<double>>& distances, bool wide);
// An array of stream objects (distanceKm when given).
void jsonStreams(JsonWriter& w, const std::vector<SourceStreamReport>& streams,
                 const std::vector<std::optional<double>>& distances);

// One line per NMEA epoch: time, position, fix, satellites, DOPs, errors, age.
std::string epochLine(const Epoch& e);
// The epoch as a JSON object of class TPV.
void jsonEpoch(JsonWriter& w, const Epoch& e);
// The full-screen monitor view: lines without newlines. `age` is the time
// since the latest epoch arrived (stale after kStaleSeconds).
std::vector<std::string> monitorView(const std::optional<Epoch>& latest, uint64_t epochs,
                                     const std::string& target, const std::string& status,
                                     std::optional<double> age);
inline constexpr double kStaleSeconds = 3.0;

// gpsd's fix mode: 1 no fix, 2 2D, 3 3D, 0 not known.
int fixMode(const Epoch& e);

// "hhmmss.ss" -> "hh:mm:ss.ss"
std::string formatUtc(const std::string& nmeaTime);
// "baseNtrip: status 0 (accepted)"
std::string outcomeLine(const std::string& outcome, int32_t status);

}  // namespace rtkcli
