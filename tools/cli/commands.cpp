// info, set, files and sourcetable: connect, one request, its answer.
#include "tools/cli/commands.h"

#include <cmath>

#include "rtkhost.h"
#include "tools/cli/json.h"
#include "tools/cli/platform.h"
#include "tools/cli/report.h"
#include "tools/cli/text.h"
#include "tools/cli/utf8.h"

namespace rtkcli {

namespace {

void printJson(const JsonWriter& w) {
    // Prints the object on one line, followed by a newline.
    std::fprintf(out(), "%s\n", w.str().c_str());
}

// Prints the outcome of a configuration or recording command; its exit code.
int finishOutcome(const Context& c, const std::string& command, const std::string& outcome, int32_t status) {
    if (c.json) {
        JsonWriter w;
        w.beginObject().field("class", "OUTCOME").field("command", command).field("outcome", outcome);
        // accepted is true only for status 0.
        w.field("status", status).field("accepted", status == 0).endObject();
        printJson(w);
    } else {
        std::fprintf(out(), "Outcome: %s\n", outcomeLine(outcome, status).c_str());
    }
    std::fflush(out());
    // A non-zero status still prints the outcome first, then adds an error line and gives
    // kExitFailure.
    if (status != 0) errorLine(command + ": the receiver refused (status " + std::to_string(status) + ")");
    return status == 0 ? kExitOk : kExitFailure;
}

// Connects, runs `request` and waits for `outcome`; disconnects.
int requestOutcome(const Context& c, const std::string& command, const std::string& outcome,
                   const std::function<void()>& request) {
    // disconnectReceiver is called on this path too, before the connect's exit code is returned.
    if (int rc = connectReceiver(c.target, c.timeout, c.retry); rc != kExitOk) {
        disconnectReceiver();
        return rc;
    }
    const int lost = snapshot().receiveFailures;
    // Counted before the request is sent, so the wait receives the number of matching results that
    // already existed.
    const std::size_t before = countResults(snapshot(), outcome);
    request();
    int32_t status = 0;
    const WaitResult r = waitForOutcome(outcome, before, c.timeout, lost, status);
    disconnectReceiver();
    if (r != WaitResult::Done)
        return reportWaitFailure(r, "outcome \"" + outcome + "\" from the receiver", c.timeout);
    return finishOutcome(c, command, outcome, status);
}

// hi can be SIZE_MAX for no upper bound, as 'files' uses.
void requireOperands(const Context& c, std::size_t lo, std::size_t hi, const std::string& what) {
    if (c.operands.size() < lo) throw UsageError(what + ": missing argument");
    if (c.operands.size() > hi) {
        const std::string& extra = c.operands[hi];
        std::string hint;
        // An address in the wrong place: it goes right after the command.
        if (parseHostPort(extra, kDefaultPort) && extra.find_first_of(".:") != std::string::npos) {
            const std::string command = what.substr(0, what.find(' '));
            hint = " (the receiver's address goes right after '" + command + "': rtkhost " + command + " " +
                   extra + " ...)";
        }
        throw UsageError(what + ": unexpected argument '" + extra + "'" + hint);
    }
}

// ---- set -------------------------------------------------------------------

struct ModeSpec {
    const char* name;
    const char* outcome;
    bool caster;
    bool position;
    bool station;
};

// caster, position and station say which option groups a mode accepts. They also say which current
// settings must be known before the mode is set.
constexpr ModeSpec kModes[] = {
    {"base-uhf", "baseUHF", false, true, false},        {"base-ntrip", "baseNtrip", true, true, false},
    {"rover-uhf", "roverUHF", false, false, true},      {"rover-ntrip", "roverNtrip", true, false, false},
    {"rover-ntrips", "roverNtrips", true, true, false}, {"static", "staticWorkMode", false, false, false},
    {"static-ntrip", "staticNtrip", true, true, false},
};

const char* const kCasterOptions[] = {"caster", "user", "password", "mount"};
const char* const kPositionOptions[] = {"lat", "lon", "value3", "value4", "value5", "settings"};

// Callers check has() first, since the value is dereferenced unchecked. Bytes below 0x20 such as a
// tab are refused; bytes of 0x80 and above pass because of the unsigned cast.
std::string textOption(const Args& a, const char* name, std::size_t maxLength) {
    const std::string v = *a.value(name);
    if (v.size() > maxLength)
        throw UsageError("option --" + std::string(name) + " takes at most " + std::to_string(maxLength) +
                         " characters");
    for (const char ch : v)
        if (static_cast<unsigned char>(ch) < 0x20)
            throw UsageError("option --" + std::string(name) + " holds a control character");
    return v;
}

}  // namespace

int runInfo(const Context& c) {
    requireOperands(c, 0, 0, "info");
    if (int rc = connectReceiver(c.target, c.timeout, c.retry); rc != kExitOk) {
        disconnectReceiver();
        return rc;
    }
    const int lost = snapshot().receiveFailures;
    // Both reads are sent before one wait covers them and the station number.
    readDevStorage();
    readNetConnState();
    // The station number is the last request of the start-up exchange.
    const WaitResult r = waitFor(
        [](const HostState& s) { return s.stationNumber && s.storage && s.netState; }, c.timeout, lost);
    // The snapshot is printed even after a failed wait, so a partial report appears before the
    // failure is reported.
    const HostState s = snapshot();
    disconnectReceiver();
    if (c.json) {
        JsonWriter w;
        w.beginObject().field("class", "INFO");
        jsonEndpoint(w, "receiver", c.target.host.value_or(kDefaultHost),
                     c.target.port.value_or(kDefaultPort));
        jsonDeviceReport(w, s);
        w.endObject();
        printJson(w);
    } else {
        std::fprintf(out(), "Receiver %s\n", visibleText(c.target.display()).c_str());
        printDeviceReport(out(), s);
    }
    if (r != WaitResult::Done) {
        std::string missing;
        // For example, a missing storage and network state give "answer for: storage network
        // state".
        if (!s.stationNumber) missing += " station number";
        if (!s.storage) missing += " storage";
        if (!s.netState) missing += " network state";
        return reportWaitFailure(r, "answer for:" + missing, c.timeout);
    }
    return kExitOk;
}

int runSet(const Context& c) {
    requireOperands(c, 1, 1, "set");
    const ModeSpec* mode = nullptr;
    for (const ModeSpec& m : kModes)
        if (c.operands[0] == m.name) mode = &m;
    if (!mode) throw UsageError("set: unknown mode '" + c.operands[0] + "'");
    const Args& a = c.args;
    auto refuse = [&](const char* option) {
        if (a.has(option))
            throw UsageError("option --" + std::string(option) + " does not apply to 'set " + mode->name +
                             "'");
    };
    // For example, "set static --lat 1" throws, because static accepts neither group.
    if (!mode->caster)
        for (const char* o : kCasterOptions) refuse(o);
    if (!mode->position)
        for (const char* o : kPositionOptions) refuse(o);
    if (!mode->station) refuse("station");

    // Everything is checked before anything is sent.
    std::optional<HostPort> caster;
    if (a.has("caster")) {
        // 2101 is the port used when the caster option gives none.
        caster = parseHostPort(*a.value("caster"), 2101);
        if (!caster || !isDottedIPv4(caster->host))
            throw UsageError(
                "option --caster needs a dotted IPv4 address with an optional port, e.g. 10.0.0.5:2101");
    }
    std::optional<std::string> user, password, mount, station;
    if (a.has("user")) user = textOption(a, "user", 31);
    if (a.has("password")) {
        password = textOption(a, "password", 31);
        addSecret(*password);
    }
    if (a.has("mount")) mount = textOption(a, "mount", 30);
    if (a.has("station")) {
        station = textOption(a, "station", 8);
        // textOption accepts an empty value, so an empty station is refused here.
        if (station->empty()) throw UsageError("option --station needs a station number");
    }
    std::optional<double> lat, lon;
    if (a.has("lat")) {
        lat = parseCoordinate(*a.value("lat"), true);
        if (!lat)
            throw UsageError("option --lat needs decimal degrees from -90 to 90 (e.g. 31.2304 or 31.2304N)");
    }
    if (a.has("lon")) {
        lon = parseCoordinate(*a.value("lon"), false);
        if (!lon)
            throw UsageError(
                "option --lon needs decimal degrees from -180 to 180 (e.g. 121.4737 or 121.4737E)");
    }
    std::optional<double> values[3];
    const char* valueNames[3] = {"value3", "value4", "value5"};
    for (int i = 0; i < 3; ++i)
        if (a.has(valueNames[i])) values[i] = numberOption(a, valueNames[i], 0, -1e9, 1e9);
    std::optional<std::array<uint32_t, 4>> settings;
    if (a.has("settings")) {
        const std::vector<std::string> parts = splitOn(*a.value("settings"), ',');
        std::array<uint32_t, 4> v{};
        // Exactly four parts, each 0 to 255: "1,0,5" or "1,0,256,0" is refused.
        bool ok = parts.size() == 4;
        for (std::size_t i = 0; ok && i < 4; ++i) {
            const auto n = parseInteger(parts[i]);
            ok = n && *n >= 0 && *n <= 255;
            if (ok) v[i] = static_cast<uint32_t>(*n);
        }
        if (!ok) throw UsageError("option --settings needs four numbers from 0 to 255, e.g. 1,0,5,0");
        settings = v;
    }

    if (int rc = connectReceiver(c.target, c.timeout, c.retry); rc != kExitOk) {
        disconnectReceiver();
        return rc;
    }
    const int lost = snapshot().receiveFailures;
    // Values not given keep what the receiver reported in the start-up exchange.
    if (mode->station && !station) {
        const WaitResult r =
            waitFor([](const HostState& s) { return s.stationNumber.has_value(); }, c.timeout, lost);
        if (r != WaitResult::Done) {
            disconnectReceiver();
            return reportWaitFailure(r, "station number from the receiver (give --station)", c.timeout);
        }
    }
    const HostState s = snapshot();
    // This check runs even when every value was given as an option. A base-uhf with --lat and
    // --lon still fails if the receiver reported no location.
    if ((mode->caster && !s.caster) || (mode->position && !s.location)) {
        disconnectReceiver();
        errorLine("the receiver did not report its current settings");
        return kExitFailure;
    }
    // An option wins over the receiver's value. The "" and 0 fallbacks are reached only for groups
    // the mode does not use, since the check above covers the rest.
    const std::string addr = caster ? caster->host : (s.caster ? s.caster->address : "");
    const uint32_t port = caster ? caster->port : (s.caster ? s.caster->port : 0);
    const std::string u = user ? *user : (s.caster ? s.caster->user : "");
    const std::string pw = password ? *password : (s.caster ? s.caster->password : "");
    const std::string mp = mount ? *mount : (s.caster ? s.caster->mountPoint : "");
    // Given degrees are converted to the ddmm form; the receiver's values are used as they are.
    const double latDdmm = lat ? degreesToDdmm(*lat) : (s.location ? s.location->latitude : 0);
    const double lonDdmm = lon ? degreesToDdmm(*lon) : (s.location ? s.location->longitude : 0);
    const double v3 = values[0] ? *values[0] : (s.location ? s.location->value3 : 0);
    const double v4 = values[1] ? *values[1] : (s.location ? s.location->value4 : 0);
    const double v5 = values[2] ? *values[2] : (s.location ? s.location->value5 : 0);
    const std::array<uint32_t, 4> st =
        settings ? *settings : (s.location ? s.location->settings : std::array<uint32_t, 4>{});
    const std::string stationText = station ? *station : s.stationNumber.value_or("");

    if (!c.json) {
        std::string what = "Configuring " + std::string(mode->name);
        // The password is printed only as "***", or "(none)" when empty.
        if (mode->caster)
            what += ": caster " + visibleText(addr) + ":" + std::to_string(port) + ", user " +
                    visibleText(u) + ", password " + (pw.empty() ? "(none)" : "***") + ", mount point " +
                    visibleText(mp);
        if (mode->position)
            what += std::string(mode->caster ? "; " : ": ") + "position " +
                    formatCoordinate(ddmmToDegrees(latDdmm), true) + " " +
                    formatCoordinate(ddmmToDegrees(lonDdmm), false);
        if (mode->station) what += ": station " + visibleText(stationText);
        std::fprintf(out(), "%s\n", what.c_str());
        std::fflush(out());
    }

    const std::string outcome = mode->outcome;
    const std::size_t before = countResults(snapshot(), outcome);
    const std::string name = mode->name;
    // The chain is keyed on the mode name; the final else can only be static-ntrip, the one kModes
    // entry left.
    if (name == "base-uhf") {
        setBaseUHF(latDdmm, lonDdmm, v3, v4, v5, st[0], st[1], st[2], st[3]);
    } else if (name == "base-ntrip") {
        setBaseNtrip(addr.c_str(), port, u.c_str(), pw.c_str(), mp.c_str(), 0, latDdmm, lonDdmm, v3, v4, v5,
                     st[0], st[1], st[2], st[3]);
    } else if (name == "rover-uhf") {
        setRoverUHF(stationText.c_str());
    } else if (name == "rover-ntrip") {
        setRoverNtrip(addr.c_str(), port, u.c_str(), pw.c_str(), mp.c_str());
    } else if (name == "rover-ntrips") {
        setRoverNtrips(addr.c_str(), port, u.c_str(), pw.c_str(), mp.c_str(), 0, latDdmm, lonDdmm, v3, v4, v5,
                       st[0], st[1], st[2], st[3]);
    } else if (name == "static") {
        setStaticWorkMode();
    } else {
        setStaticNtrip(addr.c_str(), port, u.c_str(), pw.c_str(), mp.c_str(), 0, latDdmm, lonDdmm, v3, v4, v5,
                       st[0], st[1], st[2], st[3]);
    }
    int32_t status = 0;
    const WaitResult r = waitForOutcome(outcome, before, c.timeout, lost, status);
    disconnectReceiver();
    if (r != WaitResult::Done)
        return reportWaitFailure(r, "outcome \"" + outcome + "\" from the receiver", c.timeout);
    return finishOutcome(c, "set " + name, outcome, status);
}

int runFiles(const Context& c) {
    requireOperands(c, 1, SIZE_MAX, "files");
    const std::string action = c.operands[0];
    const Args& a = c.args;
    if (action != "start")
        for (const char* o : {"value", "param1", "param2"})
            if (a.has(o)) throw UsageError("option --" + std::string(o) + " applies to 'files start' only");

    if (action == "list") {
        requireOperands(c, 1, 1, "files list");
        if (int rc = connectReceiver(c.target, c.timeout, c.retry); rc != kExitOk) {
            disconnectReceiver();
            return rc;
        }
        const int lost = snapshot().receiveFailures;
        // On a terminal, the progress line is rewritten in place with \r and an
        // erase-to-end-of-line. Otherwise each page gets its own line.
        const bool tty = platform::isTerminal(err());
        readStaticFileListAll();
        std::size_t pagesShown = 0;
        int entries = 0;
        WaitResult r = WaitResult::Done;
        for (;;) {
            // The bound applies to each page: a long directory may take longer.
            r = waitFor([&](const HostState& s) { return s.listPages.size() > pagesShown || s.listAll; },
                        c.timeout, lost);
            if (r != WaitResult::Done) break;
            const HostState s = snapshot();
            // Catches up on every page that arrived since the last wait, not just one.
            for (; pagesShown < s.listPages.size(); ++pagesShown) {
                entries += s.listPages[pagesShown].second;
                std::fprintf(err(), "%sreading the directory: page %zu, %d entries%s", tty ? "\r" : "",
                             pagesShown + 1, entries, tty ? "\x1b[K" : "\n");
            }
            if (s.listAll) break;
        }
        // Ends the in-place progress line.
        if (tty && pagesShown > 0) std::fprintf(err(), "\n");
        const HostState s = snapshot();
        disconnectReceiver();
        // On a failed wait, no partial listing is printed.
        if (r != WaitResult::Done) return reportWaitFailure(r, "directory page from the receiver", c.timeout);
        const std::vector<FileEntry> files = parseListing(s.listAll->first);
        if (c.json) {
            JsonWriter w;
            w.beginObject().field("class", "FILES").field("count", s.listAll->second).key("files");
            jsonFiles(w, files);
            w.endObject();
            printJson(w);
        } else {
            printFileTable(out(), files);
        }
        return kExitOk;
    }
    if (action == "start") {
        requireOperands(c, 1, 2, "files start");
        std::string name;
        if (c.operands.size() == 2) {
            const auto n = recordingName(c.operands[1]);
            if (!n)
                throw UsageError("files start: a recording name has 1 to 8 printable characters, not '" +
                                 c.operands[1] + "'");
            name = *n;
        }
        // The defaults are 0, 1 and 5. The range checks keep the narrowing casts lossless.
        const auto value = static_cast<uint16_t>(integerOption(a, "value", 0, 0, 65535));
        const auto p1 = static_cast<uint32_t>(integerOption(a, "param1", 1, 0, 255));
        const auto p2 = static_cast<uint32_t>(integerOption(a, "param2", 5, 0, 255));
        // name is captured by reference and stays alive because the request runs inside
        // requestOutcome. It is empty when no name was given.
        return requestOutcome(c, "files start", "startStaticFile",
                              [&] { startStaticFile(name.c_str(), value, p1, p2); });
    }
    if (action == "stop") {
        requireOperands(c, 1, 1, "files stop");
        return requestOutcome(c, "files stop", "stopStaticFile", [] { stopStaticFile(); });
    }
    if (action == "delete") {
        if (c.operands.size() < 2) throw UsageError("files delete: name the recordings to delete");
        std::vector<std::string> names;
        for (std::size_t i = 1; i < c.operands.size(); ++i) {
            const auto n = recordingName(c.operands[i]);
            if (!n)
                throw UsageError("files delete: a recording name has 1 to 8 printable characters, not '" +
                                 c.operands[i] + "'");
            names.push_back(*n);
        }
        // The cap is checked after every name has been validated.
        if (names.size() > 510) throw UsageError("files delete: at most 510 names at a time");
        // ptrs point into names, which lives until requestOutcome returns.
        std::vector<const char*> ptrs;
        for (const std::string& n : names) ptrs.push_back(n.c_str());
        return requestOutcome(c, "files delete", "deleteStaticFile",
                              [&] { deleteStaticFileList(ptrs.data(), static_cast<int32_t>(ptrs.size())); });
    }
    throw UsageError("files: unknown action '" + action + "' (list, start, stop or delete)");
}

}  // namespace rtkcli
