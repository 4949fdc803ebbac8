/*
 * Turns what the receiver and casters reported into aligned terminal text or into members written
 * through a JsonWriter. Text output passes receiver strings through visibleText and lines columns
 * up with printTable, which pads by displayWidth rather than byte count. The JSON functions write
 * strings as received, and they turn sentinel values into null where the text shows "-":
 * non-finite doubles, negative counts, and flags other than 0 or 1. Most JSON functions add
 * members to an object the caller has already opened, while jsonFiles and jsonStreams write a
 * whole array. monitorView builds the monitor screen as a list of lines and does not print
 * anything.
 */
#include "tools/cli/report.h"

#include <algorithm>
#include <cmath>

#include "tools/cli/utf8.h"

namespace rtkcli {

namespace {

// Formats one double into a 64-byte buffer, and snprintf truncates longer output rather than
// overflowing it; for example, fmt("%.1f km", 12.345) gives "12.3 km".
std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Pads the label to 16 columns after a two-space indent, so every value starts at column 19 and
// lines up with the "%-18s " lines in printDeviceReport.
void row(std::FILE* f, const char* label, const std::string& value) {
    std::fprintf(f, "  %-16s %s\n", label, value.c_str());
}

// Never prints the password itself: an empty one shows "(none)", and any other shows "***"
// whatever its length.
std::string passwordShown(const std::string& password) {
    return password.empty() ? "(none)" : "***";
}

// Columns aligned by the width a terminal gives the text.
void printTable(std::FILE* f, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& rightAligned) {
    // Each column's width starts at its header's display width and grows to the widest cell. Cells
    // past the header count are not measured, so every row and rightAligned must have no more
    // entries than header.
    std::vector<std::size_t> width(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) width[c] = displayWidth(header[c]);
    for (const auto& r : rows)
        for (std::size_t c = 0; c < r.size() && c < width.size(); ++c)
            width[c] = std::max(width[c], displayWidth(r[c]));
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text = "  ";
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const std::string& cell = cells[c];
            const std::size_t w = displayWidth(cell);
            // The pad is the column width minus the cell width, clamped at zero; for example,
            // width 11 and cell "ABC" (3) gives 8 spaces.
            const std::string pad(width[c] - std::min(width[c], w), ' ');
            const bool last = c + 1 == cells.size();
            // Right-aligned cells get the pad in front. Left-aligned cells get it after, except in
            // the last column, so no line ends in trailing spaces.
            text += rightAligned[c] ? pad + cell : (last ? cell : cell + pad);
            if (!last) text += "  ";
        }
        std::fprintf(f, "%s\n", text.c_str());
    };
    line(header);
    for (const auto& r : rows) line(r);
}

// NaN and infinities print as "-" instead of "nan" or "inf".
std::string number(double v, const char* format) {
    return std::isfinite(v) ? fmt(format, v) : std::string("-");
}

// Negative counts print as "-".
std::string count(int32_t v) {
    return v >= 0 ? std::to_string(v) : std::string("-");
}

// The table's one-letter codes, said in words.
std::string authenticationName(const std::string& code) {
    if (code == "N") return "none";
    if (code == "B") return "basic";
    if (code == "D") return "digest";
    // Codes other than N, B and D pass through unchanged, so an unexpected code is still shown.
    return code;
}

// Only "Y" and "N" map to a bool, and any other text gives nullopt, which jsonStreams writes as
// null.
std::optional<bool> yesNo(const std::string& code) {
    if (code == "Y") return true;
    if (code == "N") return false;
    return std::nullopt;
}

// The key is always written. Non-finite values become null because JSON has no NaN or Infinity.
void jsonNumberOrNull(JsonWriter& w, const char* key, double v) {
    w.key(key);
    if (std::isfinite(v)) {
        w.value(v);
    } else {
        w.null();
    }
}

void jsonCountOrNull(JsonWriter& w, const char* key, int32_t v) {
    w.key(key);
    if (v >= 0) {
        w.value(v);
    } else {
        w.null();
    }
}

// Only 0 and 1 become false and true; any other value, such as -1, is written as null.
void jsonFlagOrNull(JsonWriter& w, const char* key, int32_t v) {
    w.key(key);
    if (v == 0 || v == 1) {
        w.value(v == 1);
    } else {
        w.null();
    }
}

std::string visibleUtc(const std::string& t) {
    // Control characters are made visible first, so formatUtc checks and splits the text that is
    // actually displayed.
    return formatUtc(visibleText(t));
}

double roundedHdop(float hdop) {
    // The float HDOP as the sentence wrote it, not with float noise.
    return std::round(static_cast<double>(hdop) * 1e6) / 1e6;
}

}  // namespace

void jsonEndpoint(JsonWriter& w, const char* key, const std::string& host, uint32_t port) {
    w.key(key).beginObject().field("host", host).field("port", port).endObject();
}

// Inserts colons only when the first six characters are digits, and returns anything else
// unchanged, including empty or short text. For example, "123519.00" becomes "12:35:19.00", and
// the fraction is kept by substr(4).
std::string formatUtc(const std::string& t) {
    if (t.size() < 6) return t;
    for (std::size_t i = 0; i < 6; ++i)
        if (t[i] < '0' || t[i] > '9') return t;
    return t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4);
}

std::string outcomeLine(const std::string& outcome, int32_t status) {
    // Only status 0 counts as accepted, and every other value, negative ones included, is reported
    // as refused.
    return outcome + ", status " + std::to_string(status) +
           (status == 0 ? " (accepted)" : " (refused by the receiver)");
}

// Prints each section only when that report arrived, always in the same order. The single-line
// entries use "%-18s ", which lands on the same column 19 as row().
void printDeviceReport(std::FILE* f, const HostState& s) {
    if (s.mainframe) {
        const MainframeReport& m = *s.mainframe;
        std::fprintf(f, "Device\n");
        row(f, "Serial number", visibleText(m.serialNumber));
        row(f, "Work mode", workModeName(m.workMode) + " (" + std::to_string(m.workMode) + ")");
        row(f, "Link medium", linkMediumName(m.linkMedium) + " (" + std::to_string(m.linkMedium) + ")");
        row(f, "Date", visibleText(formatDeviceDate(m.date)));
        // The reserved fields are printed as stored, with no interpretation.
        row(f, "Reserved",
            "byte 12: " + std::to_string(m.reserved12) + "; 13, 14, 16: " + std::to_string(m.reserved13) +
                ", " + std::to_string(m.reserved14) + ", " + std::to_string(m.reserved16) +
                "; 27, 28: " + fmt("%g", m.reserved27) + ", " + fmt("%g", m.reserved28));
    }
    if (s.caster) {
        const CasterReport& c = *s.caster;
        std::fprintf(f, "Data link\n");
        row(f, "Caster", visibleText(c.address) + ":" + std::to_string(c.port));
        row(f, "User", visibleText(c.user));
        row(f, "Password", passwordShown(c.password));
        row(f, "Mount point", visibleText(c.mountPoint));
        row(f, "Option", std::to_string(c.dataLinkOption));
    }
    if (s.location) {
        const LocationReport& l = *s.location;
        std::fprintf(f, "Base position\n");
        // The stored ddmm value is converted to degrees for display, and the raw value is kept in
        // parentheses with six decimals.
        row(f, "Latitude",
            formatCoordinate(ddmmToDegrees(l.latitude), true) + "  (ddmm " + fmt("%.6f", l.latitude) + ")");
        row(f, "Longitude",
            formatCoordinate(ddmmToDegrees(l.longitude), false) + "  (dddmm " + fmt("%.6f", l.longitude) +
                ")");
        row(f, "Values 3/4/5", fmt("%g", l.value3) + ", " + fmt("%g", l.value4) + ", " + fmt("%g", l.value5));
        row(f, "Settings",
            std::to_string(l.settings[0]) + "-" + std::to_string(l.settings[1]) + "-" +
                std::to_string(l.settings[2]) + "-" + std::to_string(l.settings[3]));
    }
    if (s.stationNumber)
        std::fprintf(f, "%-18s %s\n", "Station number", visibleText(*s.stationNumber).c_str());
    if (s.storage) {
        // Element 0 is the total and element 1 is the free space. Each is shown both readable and
        // as an exact byte count, cast to unsigned long long to match %llu.
        std::fprintf(f, "%-18s total %s (%llu B), free %s (%llu B)\n", "Storage",
                     humanBytes((*s.storage)[0]).c_str(), static_cast<unsigned long long>((*s.storage)[0]),
                     humanBytes((*s.storage)[1]).c_str(), static_cast<unsigned long long>((*s.storage)[1]));
    }
    if (s.netState) std::fprintf(f, "%-18s %d\n", "Network state", static_cast<int>(*s.netState));
}

// Writes the same sections as members of the object the caller opened. Strings go out as received,
// not through visibleText.
void jsonDeviceReport(JsonWriter& w, const HostState& s) {
    if (s.mainframe) {
        const MainframeReport& m = *s.mainframe;
        w.key("device").beginObject();
        w.field("serialNumber", m.serialNumber);
        w.field("workMode", m.workMode).field("workModeName", workModeName(m.workMode));
        w.field("linkMedium", m.linkMedium).field("linkMediumName", linkMediumName(m.linkMedium));
        w.field("date", formatDeviceDate(m.date));
        w.field("reserved12", static_cast<uint32_t>(m.reserved12));
        w.field("reserved13", m.reserved13)
            .field("reserved14", m.reserved14)
            .field("reserved16", m.reserved16);
        w.field("reserved27", m.reserved27).field("reserved28", m.reserved28);
        w.endObject();
    }
    if (s.caster) {
        const CasterReport& c = *s.caster;
        w.key("dataLink").beginObject();
        jsonEndpoint(w, "caster", c.address, c.port);
        // The JSON never carries the password: it is "***" when set and an empty string when not.
        w.field("user", c.user).field("password", c.password.empty() ? "" : "***");
        w.field("mountPoint", c.mountPoint).field("dataLinkOption", c.dataLinkOption);
        w.endObject();
    }
    if (s.location) {
        const LocationReport& l = *s.location;
        w.key("basePosition").beginObject();
        // Both the converted degrees and the raw ddmm values are written.
        w.field("latitude", ddmmToDegrees(l.latitude)).field("longitude", ddmmToDegrees(l.longitude));
        w.field("latitudeDdmm", l.latitude).field("longitudeDdmm", l.longitude);
        w.field("reserved3", l.value3).field("reserved4", l.value4).field("reserved5", l.value5);
        w.key("settings").beginArray();
        for (const uint32_t v : l.settings) w.value(v);
        w.endArray();
        w.endObject();
    }
    if (s.stationNumber) w.field("stationNumber", *s.stationNumber);
    if (s.storage) {
        w.key("storage")
            .beginObject()
            .field("totalBytes", (*s.storage)[0])
            .field("freeBytes", (*s.storage)[1])
            .endObject();
    }
    if (s.netState) w.field("networkState", *s.netState);
}

// The total is summed in uint64_t. The summary line uses "file" only for exactly one entry, so
// zero entries read "0 files".
void printFileTable(std::FILE* f, const std::vector<FileEntry>& files) {
    std::vector<std::vector<std::string>> rows;
    uint64_t total = 0;
    for (const FileEntry& e : files) {
        rows.push_back({visibleText(e.name), visibleText(e.date), std::to_string(e.size)});
        total += e.size;
    }
    printTable(f, {"NAME", "DATE", "SIZE"}, rows, {false, false, true});
    std::fprintf(f, "  %zu %s, %s\n", files.size(), files.size() == 1 ? "file" : "files",
                 humanBytes(total).c_str());
}

void jsonFiles(JsonWriter& w, const std::vector<FileEntry>& files) {
    w.beginArray();
    for (const FileEntry& e : files) {
        w.beginObject().field("name", e.name);
        // The receiver's clock, zone unknown: ISO 8601 without a zone.
        std::string time = e.date;
        // A 19-character time with a space at index 10 gets a 'T' there, and any other shape is
        // written unchanged.
        if (time.size() == 19 && time[10] == ' ') time[10] = 'T';
        w.field("time", time).field("bytes", e.size).endObject();
    }
    w.endArray();
}

void printStreamTable(std::FILE* f, const std::vector<SourceStreamReport>& streams,
                      const std::vector<std::optional<double>>& distances, bool wide) {
    // When distances is given, a DISTANCE column is inserted as the second column in the header,
    // the alignment list and every row. In that case distances must have one entry per stream,
    // because it is indexed by i.
    const bool near = !distances.empty();
    std::vector<std::string> header = {"MOUNT POINT", "FORMAT", "DETAILS", "LATITUDE", "LONGITUDE"};
    std::vector<bool> right = {false, false, false, true, true};
    if (wide) {
        // The wide layout has 18 columns, and only carrier, latitude, longitude, NMEA, solution
        // and bitrate are right-aligned.
        header = {"MOUNT POINT", "IDENTIFIER",  "FORMAT",   "DETAILS",   "CARRIER", "NAV SYSTEM",
                  "NETWORK",     "COUNTRY",     "LATITUDE", "LONGITUDE", "NMEA",    "SOLUTION",
                  "GENERATOR",   "COMPRESSION", "AUTH",     "FEE",       "BITRATE", "MISC"};
        right = {false, false, false, false, true,  false, false, false, true,
                 true,  true,  true,  false, false, false, false, true,  false};
    }
    if (near) {
        header.insert(header.begin() + 1, "DISTANCE");
        right.insert(right.begin() + 1, true);
    }
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const SourceStreamReport& s = streams[i];
        std::vector<std::string> r;
        if (wide) {
            r = {visibleText(s.mountPoint),
                 visibleText(s.identifier),
                 visibleText(s.format),
                 visibleText(s.formatDetails),
                 count(s.carrier),
                 visibleText(s.navSystem),
                 visibleText(s.network),
                 visibleText(s.country),
                 number(s.latitude, "%.2f"),
                 number(s.longitude, "%.2f"),
                 s.nmeaRequired == 1   ? "yes"
                 : s.nmeaRequired == 0 ? "no"
                                       : "-",
                 s.networkSolution == 1   ? "network"
                 : s.networkSolution == 0 ? "single"
                                          : "-",
                 visibleText(s.generator),
                 visibleText(s.compression),
                 visibleText(authenticationName(s.authentication)),
                 visibleText(s.fee),
                 count(s.bitrate),
                 visibleText(s.misc)};
        } else {
            // The narrow layout cuts the details to 40 display columns so the table stays readable
            // on a normal terminal.
            r = {visibleText(s.mountPoint), visibleText(s.format),
                 cutToWidth(visibleText(s.formatDetails), 40), number(s.latitude, "%.2f"),
                 number(s.longitude, "%.2f")};
        }
        // For example, 12.34 becomes "12.3 km", and a stream with no known distance shows "-".
        if (near) r.insert(r.begin() + 1, distances[i] ? fmt("%.1f km", *distances[i]) : std::string("-"));
        rows.push_back(std::move(r));
    }
    printTable(f, header, rows, right);
}

// Strings are written in full, without the cutting that the narrow table does. distanceKm appears
// only for indices that distances covers, rounded to three decimals, so 12.34567 becomes 12.346.
void jsonStreams(JsonWriter& w, const std::vector<SourceStreamReport>& streams,
                 const std::vector<std::optional<double>>& distances) {
    w.beginArray();
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const SourceStreamReport& s = streams[i];
        w.beginObject().field("mountPoint", s.mountPoint).field("identifier", s.identifier);
        w.field("format", s.format).field("formatDetails", s.formatDetails);
        jsonCountOrNull(w, "carrier", s.carrier);
        w.field("navSystem", s.navSystem).field("network", s.network).field("country", s.country);
        jsonNumberOrNull(w, "latitude", s.latitude);
        jsonNumberOrNull(w, "longitude", s.longitude);
        jsonFlagOrNull(w, "nmeaRequired", s.nmeaRequired);
        jsonFlagOrNull(w, "networkSolution", s.networkSolution);
        w.field("generator", s.generator).field("compression", s.compression);
        w.field("authentication", authenticationName(s.authentication));
        w.key("fee");
        if (const auto fee = yesNo(s.fee)) {
            w.value(*fee);
        } else {
            w.null();
        }
        jsonCountOrNull(w, "bitrate", s.bitrate);
        w.field("misc", s.misc);
        if (i < distances.size()) {
            w.key("distanceKm");
            if (distances[i]) {
                w.value(std::round(*distances[i] * 1000) / 1000);
            } else {
                w.null();
            }
        }
        w.endObject();
    }
    w.endArray();
}

// A GSA fix character of 1, 2 or 3 decides the mode. Without one, a GGA fix quality of 0 still
// means no fix (1), and everything else is unknown (0).
int fixMode(const Epoch& e) {
    if (e.gsa) {
        if (e.gsa->fix == '1') return 1;
        if (e.gsa->fix == '2') return 2;
        if (e.gsa->fix == '3') return 3;
    }
    if (e.gga.fixQuality == 0) return 1;
    return 0;
}

// PDOP, VDOP and the error estimates are appended only when the epoch has GSA or GST data.
std::string epochLine(const Epoch& e) {
    const GgaReport& g = e.gga;
    std::string line = visibleUtc(g.utcTime) + "  ";
    line += formatCoordinate(nmeaToDegrees(g.latitude, g.northSouth), true) + "  ";
    line += formatCoordinate(nmeaToDegrees(g.longitude, g.eastWest), false) + "  ";
    line += fmt("%.3f m", g.altitude) + "  " + fixQualityName(g.fixQuality);
    line += "  sats " + std::to_string(g.satellites);
    line += "  HDOP " + fmt("%.1f", static_cast<double>(g.hdop));
    if (e.gsa) line += "  PDOP " + fmt("%.1f", e.gsa->pdop) + "  VDOP " + fmt("%.1f", e.gsa->vdop);
    if (e.gst)
        line += "  err " + fmt("%.3f", e.gst->latitudeError) + "/" + fmt("%.3f", e.gst->longitudeError) +
                "/" + fmt("%.3f m", e.gst->altitudeError);
    line += "  age " + std::to_string(g.diffAge) + " s";
    return line;
}

void jsonEpoch(JsonWriter& w, const Epoch& e) {
    const GgaReport& g = e.gga;
    w.beginObject().field("class", "TPV");
    w.key("time");
    // The time comes from the sentence's time of day together with the wall-clock seconds at
    // reception, and is null when isoUtcTime cannot build one.
    if (const auto t = isoUtcTime(g.utcTime, e.receivedUtcSeconds)) {
        w.value(*t);
    } else {
        w.null();
    }
    w.field("mode", fixMode(e)).field("fixQuality", g.fixQuality).field("fix", fixQualityName(g.fixQuality));
    w.field("latitude", nmeaToDegrees(g.latitude, g.northSouth));
    w.field("longitude", nmeaToDegrees(g.longitude, g.eastWest));
    w.field("altitude", g.altitude).field("geoidSeparation", g.geoidSeparation);
    w.field("satellites", g.satellites).field("hdop", roundedHdop(g.hdop));
    if (e.gsa) {
        w.field("pdop", e.gsa->pdop).field("vdop", e.gsa->vdop);
        w.key("satellitesUsed").beginArray();
        // Zero entries in the twelve satellite slots are skipped.
        for (const int32_t sv : e.gsa->satellites)
            if (sv != 0) w.value(sv);
        w.endArray();
    }
    if (e.gst) {
        w.key("errors").beginObject();
        w.field("latitude", e.gst->latitudeError).field("longitude", e.gst->longitudeError);
        w.field("altitude", e.gst->altitudeError).endObject();
    }
    w.field("differentialAge", g.diffAge).field("differentialStation", g.diffStation);
    w.endObject();
}

std::vector<std::string> monitorView(const std::optional<Epoch>& latest, uint64_t epochs,
                                     const std::string& target, const std::string& status,
                                     std::optional<double> age) {
    std::vector<std::string> v;
    // The view is stale when age is at least kStaleSeconds: 3.0 s is stale, 2.9 s is not. The "no
    // position" note is added only while the status is "connected", and the Ctrl-C hint is dropped
    // once it is "stopped".
    const bool stale = age && *age >= kStaleSeconds;
    std::string state = status;
    if (stale && status == "connected") state += ", no position for " + fmt("%.0f s", *age);
    v.push_back("rtkhost monitor  " + visibleText(target) + "  [" + state + "]" +
                (status == "stopped" ? "" : "   Ctrl-C to quit"));
    v.push_back("");
    // With no epoch yet, the view is just the title, a blank line and the waiting line.
    if (!latest) {
        v.push_back("  waiting for position reports ...");
        return v;
    }
    const GgaReport& g = latest->gga;
    auto add = [&](const char* label, const std::string& value) {
        char buf[32];
        // The label is padded to 14 columns after two spaces, and the 32-byte buffer holds that
        // with room to spare.
        std::snprintf(buf, sizeof buf, "  %-14s", label);
        v.push_back(buf + value);
    };
    add("UTC time", visibleUtc(g.utcTime) + (stale ? "   STALE" : ""));
    add("Latitude", formatCoordinate(nmeaToDegrees(g.latitude, g.northSouth), true));
    add("Longitude", formatCoordinate(nmeaToDegrees(g.longitude, g.eastWest), false));
    add("Altitude", fmt("%.3f m", g.altitude) + "   (geoid separation " + fmt("%.3f m)", g.geoidSeparation));
    add("Fix", fixQualityName(g.fixQuality) + " (" + std::to_string(g.fixQuality) + ")");
    std::string sats = std::to_string(g.satellites) + " in use";
    if (latest->gsa) {
        std::string ids;
        for (const int32_t sv : latest->gsa->satellites)
            if (sv != 0) ids += " " + std::to_string(sv);
        // The satellite IDs are appended only if some slot is non-zero, so "5 in use" stays bare
        // otherwise.
        if (!ids.empty()) sats += ":" + ids;
    }
    add("Satellites", sats);
    std::string dop = "HDOP " + fmt("%.1f", static_cast<double>(g.hdop));
    if (const auto& gsa = latest->gsa) {
        dop += "   PDOP " + fmt("%.1f", gsa->pdop) + "   VDOP " + fmt("%.1f", gsa->vdop);
        dop += "   (" +
               std::string(gsa->mode == 'A'   ? "automatic"
                           : gsa->mode == 'M' ? "manual"
                                              : "mode ?") +
               ", " + gsaFixName(gsa->fix) + ")";
    }
    add("DOP", dop);
    if (latest->gst) {
        add("Errors", "lat " + fmt("%.3f m", latest->gst->latitudeError) + "   lon " +
                          fmt("%.3f m", latest->gst->longitudeError) + "   alt " +
                          fmt("%.3f m", latest->gst->altitudeError) + "   (1 sigma)");
    } else {
        add("Errors", "no GST in this epoch");
    }
    add("Diff. age", std::to_string(g.diffAge) + " s   (station " + std::to_string(g.diffStation) + ")");
    add("Epochs", std::to_string(epochs));
    // This line is omitted when no age is known.
    if (age) add("Last epoch", fmt("%.1f s ago", *age) + (stale ? " (stale)" : ""));
    return v;
}

}  // namespace rtkcli
