#include "tools/cli/report.h"

#include <algorithm>
#include <cmath>

namespace rtkcli {

namespace {

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

void row(std::FILE* f, const char* label, const std::string& value) {
    std::fprintf(f, "  %-16s %s\n", label, value.c_str());
}

std::string passwordShown(const std::string& password) {
    return password.empty() ? "(none)" : "***";
}

// Receiver and caster texts are shown as they are, minus control characters.
std::string printable(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return s;
}

std::string cut(const std::string& s, std::size_t width) {
    if (s.size() <= width) return s;
    return s.substr(0, width - 3) + "...";
}

void printTable(std::FILE* f, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& rightAligned) {
    std::vector<std::size_t> width(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
    for (const auto& r : rows)
        for (std::size_t c = 0; c < r.size() && c < width.size(); ++c)
            width[c] = std::max(width[c], r[c].size());
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text = "  ";
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const std::string& cell = cells[c];
            const std::string pad(width[c] - std::min(width[c], cell.size()), ' ');
            const bool last = c + 1 == cells.size();
            text += rightAligned[c] ? pad + cell : (last ? cell : cell + pad);
            if (!last) text += "  ";
        }
        std::fprintf(f, "%s\n", text.c_str());
    };
    line(header);
    for (const auto& r : rows) line(r);
}

}  // namespace

std::string formatUtc(const std::string& t) {
    if (t.size() < 6) return t;
    for (std::size_t i = 0; i < 6; ++i)
        if (t[i] < '0' || t[i] > '9') return t;
    return t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4);
}

std::string outcomeLine(const std::string& outcome, int32_t status) {
    return outcome + ", status " + std::to_string(status) +
           (status == 0 ? " (accepted)" : " (refused by the receiver)");
}

void printDeviceReport(std::FILE* f, const HostState& s) {
    if (s.mainframe) {
        const MainframeReport& m = *s.mainframe;
        std::fprintf(f, "Device\n");
        row(f, "Serial number", printable(m.serialNumber));
        row(f, "Work mode", workModeName(m.workMode) + " (" + std::to_string(m.workMode) + ")");
        row(f, "Link medium", linkMediumName(m.linkMedium) + " (" + std::to_string(m.linkMedium) + ")");
        row(f, "Date", printable(formatDeviceDate(m.date)));
        row(f, "Other values",
            "flag " + std::to_string(m.flag) + "; " + std::to_string(m.value13) + ", " +
                std::to_string(m.value14) + ", " + std::to_string(m.value16) + "; " + fmt("%g", m.value27) +
                ", " + fmt("%g", m.value28));
    }
    if (s.caster) {
        const CasterReport& c = *s.caster;
        std::fprintf(f, "Data link\n");
        row(f, "Caster", printable(c.address) + ":" + std::to_string(c.port));
        row(f, "User", printable(c.user));
        row(f, "Password", passwordShown(c.password));
        row(f, "Mount point", printable(c.mountPoint));
        row(f, "Option", std::to_string(c.dataLinkOption));
    }
    if (s.location) {
        const LocationReport& l = *s.location;
        std::fprintf(f, "Base position\n");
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
    if (s.stationNumber) std::fprintf(f, "%-18s %s\n", "Station number", printable(*s.stationNumber).c_str());
    if (s.storage) {
        std::fprintf(f, "%-18s total %s (%llu B), free %s (%llu B)\n", "Storage",
                     humanBytes((*s.storage)[0]).c_str(), static_cast<unsigned long long>((*s.storage)[0]),
                     humanBytes((*s.storage)[1]).c_str(), static_cast<unsigned long long>((*s.storage)[1]));
    }
    if (s.netState) std::fprintf(f, "%-18s %d\n", "Network state", static_cast<int>(*s.netState));
}

void jsonDeviceReport(JsonWriter& w, const HostState& s) {
    if (s.mainframe) {
        const MainframeReport& m = *s.mainframe;
        w.key("device").beginObject();
        w.field("serialNumber", m.serialNumber);
        w.field("workMode", m.workMode).field("workModeName", workModeName(m.workMode));
        w.field("linkMedium", m.linkMedium).field("linkMediumName", linkMediumName(m.linkMedium));
        w.field("date", formatDeviceDate(m.date));
        w.field("flag", static_cast<uint32_t>(m.flag));
        w.field("value13", m.value13).field("value14", m.value14).field("value16", m.value16);
        w.field("value27", m.value27).field("value28", m.value28);
        w.endObject();
    }
    if (s.caster) {
        const CasterReport& c = *s.caster;
        w.key("dataLink").beginObject();
        w.field("address", c.address).field("port", c.port).field("user", c.user);
        w.field("password", c.password.empty() ? "" : "***");
        w.field("mountPoint", c.mountPoint).field("option", c.dataLinkOption);
        w.endObject();
    }
    if (s.location) {
        const LocationReport& l = *s.location;
        w.key("basePosition").beginObject();
        w.field("latitude", ddmmToDegrees(l.latitude)).field("longitude", ddmmToDegrees(l.longitude));
        w.field("latitudeDdmm", l.latitude).field("longitudeDdmm", l.longitude);
        w.field("value3", l.value3).field("value4", l.value4).field("value5", l.value5);
        w.key("settings").beginArray();
        for (const uint32_t v : l.settings) w.value(v);
        w.endArray();
        w.endObject();
    }
    if (s.stationNumber) w.field("stationNumber", *s.stationNumber);
    if (s.storage) {
        w.key("storage")
            .beginObject()
            .field("total", (*s.storage)[0])
            .field("free", (*s.storage)[1])
            .endObject();
    }
    if (s.netState) w.field("networkState", *s.netState);
}

void printFileTable(std::FILE* f, const std::vector<FileEntry>& files) {
    std::vector<std::vector<std::string>> rows;
    uint64_t total = 0;
    for (const FileEntry& e : files) {
        rows.push_back({printable(e.name), printable(e.date), std::to_string(e.size)});
        total += e.size;
    }
    printTable(f, {"NAME", "DATE", "SIZE"}, rows, {false, false, true});
    std::fprintf(f, "  %zu %s, %s\n", files.size(), files.size() == 1 ? "file" : "files",
                 humanBytes(total).c_str());
}

void jsonFiles(JsonWriter& w, const std::vector<FileEntry>& files) {
    w.beginArray();
    for (const FileEntry& e : files)
        w.beginObject().field("name", e.name).field("date", e.date).field("size", e.size).endObject();
    w.endArray();
}

void printMountTable(std::FILE* f, const std::vector<MountPoint>& mounts) {
    std::vector<std::vector<std::string>> rows;
    for (const MountPoint& m : mounts)
        rows.push_back({printable(m.mountPoint), printable(m.format), cut(printable(m.details), 40),
                        printable(m.latitude), printable(m.longitude)});
    printTable(f, {"MOUNT POINT", "FORMAT", "DETAILS", "LATITUDE", "LONGITUDE"}, rows,
               {false, false, false, true, true});
}

void jsonMounts(JsonWriter& w, const std::vector<MountPoint>& mounts) {
    w.beginArray();
    for (const MountPoint& m : mounts) {
        w.beginObject()
            .field("mountPoint", m.mountPoint)
            .field("format", m.format)
            .field("details", m.details);
        w.field("latitude", m.latitude).field("longitude", m.longitude).endObject();
    }
    w.endArray();
}

std::string epochLine(const HostState& s) {
    std::string line;
    if (s.gga) {
        const GgaReport& g = *s.gga;
        line += formatUtc(printable(g.utcTime)) + "  ";
        line += formatCoordinate(nmeaToDegrees(g.latitude, g.northSouth), true) + "  ";
        line += formatCoordinate(nmeaToDegrees(g.longitude, g.eastWest), false) + "  ";
        line += fmt("%.3f m", g.altitude) + "  " + fixQualityName(g.fixQuality);
        line += "  sats " + std::to_string(g.satellites);
        line += "  HDOP " + fmt("%.1f", static_cast<double>(g.hdop));
    }
    if (s.gsa) line += "  PDOP " + fmt("%.1f", s.gsa->pdop) + "  VDOP " + fmt("%.1f", s.gsa->vdop);
    if (s.gst)
        line += "  err " + fmt("%.3f", s.gst->latitudeError) + "/" + fmt("%.3f", s.gst->longitudeError) +
                "/" + fmt("%.3f m", s.gst->altitudeError);
    if (s.gga) line += "  age " + std::to_string(s.gga->diffAge) + " s";
    return line;
}

void jsonEpoch(JsonWriter& w, const HostState& s) {
    w.beginObject();
    if (s.gga) {
        const GgaReport& g = *s.gga;
        w.field("utc", formatUtc(g.utcTime));
        w.field("latitude", nmeaToDegrees(g.latitude, g.northSouth));
        w.field("longitude", nmeaToDegrees(g.longitude, g.eastWest));
        w.field("altitude", g.altitude).field("geoidSeparation", g.geoidSeparation);
        w.field("fixQuality", g.fixQuality).field("fix", fixQualityName(g.fixQuality));
        // The float HDOP as the sentence wrote it, not with float noise.
        w.field("satellites", g.satellites)
            .field("hdop", std::round(static_cast<double>(g.hdop) * 1e6) / 1e6);
        w.field("diffAge", g.diffAge).field("diffStation", g.diffStation);
    }
    if (s.gsa) {
        w.field("pdop", s.gsa->pdop).field("vdop", s.gsa->vdop);
        w.field("gsaMode", std::string(1, s.gsa->mode)).field("gsaFix", gsaFixName(s.gsa->fix));
        w.key("satellitesUsed").beginArray();
        for (const int32_t sv : s.gsa->satellites)
            if (sv != 0) w.value(sv);
        w.endArray();
    }
    if (s.gst) {
        w.key("errors").beginObject();
        w.field("latitude", s.gst->latitudeError).field("longitude", s.gst->longitudeError);
        w.field("altitude", s.gst->altitudeError).endObject();
    }
    w.endObject();
}

std::vector<std::string> monitorView(const HostState& s, const std::string& target,
                                     const std::string& status) {
    std::vector<std::string> v;
    v.push_back("rtkhost monitor  " + target + "  [" + status + "]" +
                (status == "stopped" ? "" : "   Ctrl-C to quit"));
    v.push_back("");
    if (!s.gga) {
        v.push_back("  waiting for position reports ...");
        return v;
    }
    const GgaReport& g = *s.gga;
    auto add = [&](const char* label, const std::string& value) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "  %-14s", label);
        v.push_back(buf + value);
    };
    add("UTC time", formatUtc(printable(g.utcTime)));
    add("Latitude", formatCoordinate(nmeaToDegrees(g.latitude, g.northSouth), true));
    add("Longitude", formatCoordinate(nmeaToDegrees(g.longitude, g.eastWest), false));
    add("Altitude", fmt("%.3f m", g.altitude) + "   (geoid separation " + fmt("%.3f m)", g.geoidSeparation));
    add("Fix", fixQualityName(g.fixQuality) + " (" + std::to_string(g.fixQuality) + ")");
    std::string sats = std::to_string(g.satellites) + " in use";
    if (s.gsa) {
        std::string ids;
        for (const int32_t sv : s.gsa->satellites)
            if (sv != 0) ids += " " + std::to_string(sv);
        if (!ids.empty()) sats += ":" + ids;
    }
    add("Satellites", sats);
    std::string dop = "HDOP " + fmt("%.1f", static_cast<double>(g.hdop));
    if (s.gsa) {
        dop += "   PDOP " + fmt("%.1f", s.gsa->pdop) + "   VDOP " + fmt("%.1f", s.gsa->vdop);
        dop += "   (" +
               std::string(s.gsa->mode == 'A'   ? "automatic"
                           : s.gsa->mode == 'M' ? "manual"
                                                : "mode ?") +
               ", " + gsaFixName(s.gsa->fix) + ")";
    }
    add("DOP", dop);
    if (s.gst) {
        add("Errors", "lat " + fmt("%.3f m", s.gst->latitudeError) + "   lon " +
                          fmt("%.3f m", s.gst->longitudeError) + "   alt " +
                          fmt("%.3f m", s.gst->altitudeError) + "   (1 sigma)");
    } else {
        add("Errors", "no GST yet");
    }
    add("Diff. age", std::to_string(g.diffAge) + " s   (station " + std::to_string(g.diffStation) + ")");
    add("Epochs", std::to_string(s.ggaCount));
    return v;
}

}  // namespace rtkcli
