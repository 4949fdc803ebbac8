// Text and JSON rendering of what the receiver reported.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/json.h"
#include "tools/cli/session.h"
#include "tools/cli/text.h"

namespace rtkcli {

// The handshake reports as a readable block: device, data link (password
// shown as "***"), base position, station number, and storage / network
// state when present.
void printDeviceReport(std::FILE* f, const HostState& s);
// The same as members of the open JSON object.
void jsonDeviceReport(JsonWriter& w, const HostState& s);

void printFileTable(std::FILE* f, const std::vector<FileEntry>& files);
void jsonFiles(JsonWriter& w, const std::vector<FileEntry>& files);  // an array

void printMountTable(std::FILE* f, const std::vector<MountPoint>& mounts);
void jsonMounts(JsonWriter& w, const std::vector<MountPoint>& mounts);  // an array

// One line per NMEA epoch: time, position, fix, satellites, DOPs, errors, age.
std::string epochLine(const HostState& s);
// The epoch as a JSON object.
void jsonEpoch(JsonWriter& w, const HostState& s);
// The full-screen monitor view: lines without newlines.
std::vector<std::string> monitorView(const HostState& s, const std::string& target,
                                     const std::string& status);

// "hhmmss.ss" -> "hh:mm:ss.ss"
std::string formatUtc(const std::string& nmeaTime);
// "baseNtrip: status 0 (accepted)"
std::string outcomeLine(const std::string& outcome, int32_t status);

}  // namespace rtkcli
