// sourcetable: the streams of an NTRIP caster.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "rtkhost.h"
#include "tools/cli/commands.h"
#include "tools/cli/platform.h"
#include "tools/cli/report.h"
#include "tools/cli/utf8.h"

namespace rtkcli {

namespace {

// Read before any prompt, so scripts can supply the password without a terminal.
constexpr const char* kPasswordVariable = "RTKHOST_CASTER_PASSWORD";

struct Position {
    double latitude = 0, longitude = 0;
};

// Needs exactly two comma-separated parts, each accepted by parseCoordinate; "48.14,11.58" passes,
// while "48.14" or "1,2,3" throws UsageError.
Position nearOption(const std::string& text) {
    const std::vector<std::string> parts = splitOn(text, ',');
    std::optional<double> lat, lon;
    if (parts.size() == 2) {
        lat = parseCoordinate(parts[0], true);
        lon = parseCoordinate(parts[1], false);
    }
    if (!lat || !lon)
        throw UsageError("option --near needs LAT,LON in decimal degrees, e.g. 48.14,11.58, not '" + text +
                         "'");
    return {*lat, *lon};
}

// The password for --user: the environment, or asked on the terminal.
std::string casterPassword(const std::string& user) {
    // std::getenv returns non-null for a variable set to the empty string, so an empty variable
    // gives an empty password and no prompt.
    if (const char* fromEnvironment = std::getenv(kPasswordVariable)) return fromEnvironment;
    const auto asked = platform::askSecret("Password for " + user + " at the caster: ");
    if (!asked)
        throw UsageError(std::string("--user needs a password: set ") + kPasswordVariable +
                         ", or run rtkhost on a terminal to be asked for it");
    return *asked;
}

std::string refusalHint(const std::string& status, bool withUser) {
    // Only a status line holding " 401" gets a hint; "HTTP/1.1 401 Unauthorized" gets one,
    // "HTTP/1.1 403 Forbidden" gets none.
    if (status.find(" 401") == std::string::npos) return "";
    return withUser ? " (check the user name and password)" : " (the caster wants a user: give --user)";
}

}  // namespace

int runSourcetable(const Context& c) {
    if (c.operands.empty()) throw UsageError("sourcetable: missing argument HOST[:PORT]");
    if (c.operands.size() > 1) throw UsageError("sourcetable: unexpected argument '" + c.operands[1] + "'");
    // Without a port the caster default 2101 is used; a null result means the operand could not be
    // parsed.
    const auto hp = parseHostPort(c.operands[0], kDefaultCasterPort);
    if (!hp)
        throw UsageError(
            "sourcetable: expected HOST or HOST:PORT (an IPv6 address in brackets, port 1 to "
            "65535), not '" +
            c.operands[0] + "'");
    // Checked before the library is touched, so an overlong name fails as a usage error and no
    // connection is tried.
    if (hp->host.size() > kMaxHostChars)
        throw UsageError("sourcetable: the host name '" + hp->host + "' has " +
                         std::to_string(hp->host.size()) + " characters; the library takes at most " +
                         std::to_string(kMaxHostChars));
    const std::optional<Position> near =
        c.args.has("near") ? std::optional(nearOption(*c.args.value("near"))) : std::nullopt;
    const std::optional<std::string> user = c.args.value("user");
    std::string password;
    if (user) {
        if (user->empty()) throw UsageError("option --user needs a user name");
        password = casterPassword(*user);
        // Registered as a secret before any callback can echo a log line that holds it.
        addSecret(password);
    }
    const std::string where = formatHostPort(hp->host, hp->port);

    // registerCallbacks clears HostState, so reports from an earlier run cannot satisfy the wait
    // below.
    registerCallbacks();
    init();
    // When the library rejects the credentials, it is taken down in reverse order of set-up before
    // the throw.
    if (user && setSourceNodeCredentials(user->c_str(), password.c_str()) != 0) {
        unInit();
        unregisterCallbacks();
        throw UsageError(
            "the caster user name must not hold ':', and neither it nor the password a control character or "
            "more than 255 bytes");
    }
    getSourceNode(hp->host.c_str(), hp->port);
    // The table (when there is one) comes before the closing report 1011; a
    // failed connect is logged with its cause before anything else.
    const WaitResult r = waitFor(
        [](const HostState& s) {
            // Stops at the first of four signs: a table, a logged connect cause, a failed connect,
            // or the caster closing.
            return s.sourceTable || s.casterConnectCause || s.casterConnectFailed || s.casterClosed;
        },
        c.timeout);
    // Copied before unInit, so late callbacks cannot change what is reported; the stored
    // credentials are cleared only after the library is shut down.
    const HostState s = snapshot();
    unInit();
    setSourceNodeCredentials(nullptr, nullptr);
    unregisterCallbacks();
    // An interruption wins over any partial result. A timeout falls through to the checks below,
    // which say how far the exchange got.
    if (r == WaitResult::Interrupted) return reportWaitFailure(r, "", c.timeout);
    if (!s.sourceTable) {
        // A logged cause is preferred; the flag alone gives the generic "connection failed".
        if (s.casterConnectCause || s.casterConnectFailed) {
            errorLine("cannot connect to the caster at " + visibleText(where) + ": " +
                      s.casterConnectCause.value_or("connection failed"));
            return kExitFailure;
        }
        // More than one connect before the close means the client retried; the attempt count is
        // reported.
        if (s.casterClosed && s.casterConnects > 1) {
            errorLine("the caster at " + visibleText(where) + " closed the connection without answering (" +
                      std::to_string(s.casterConnects) + " attempts)");
            return kExitFailure;
        }
        if (s.casterClosed) {
            errorLine("the caster at " + visibleText(where) + " accepted the connection but sent nothing");
            return kExitFailure;
        }
        // A timeout has three cases: no connect at all, a connect with zero bytes, or bytes
        // without a finished table. All three return kExitTimeout.
        if (s.casterConnects == 0) {
            errorLine("no connection to the caster at " + visibleText(where) + " within " +
                      secondsText(c.timeout) + " s: the connection attempt did not finish (timed out)");
        } else if (s.casterBytes == 0) {
            errorLine("the caster at " + visibleText(where) +
                      " accepted the connection but sent nothing within " + secondsText(c.timeout) + " s");
        } else {
            errorLine("the caster at " + visibleText(where) + " had not finished its answer after " +
                      secondsText(c.timeout) + " s (" + std::to_string(s.casterBytes) + " bytes)");
        }
        return kExitTimeout;
    }

    const SourceTableReport& table = *s.sourceTable;
    const std::string status = visibleText(table.statusLine);
    // Refused and non-table answers fail before anything is written on standard output.
    if (table.outcome == RTKHOST_SOURCETABLE_REFUSED) {
        errorLine("the caster at " + visibleText(where) + " refused: " + status +
                  refusalHint(status, user.has_value()));
        return kExitFailure;
    }
    if (table.outcome == RTKHOST_SOURCETABLE_NOT_A_TABLE) {
        errorLine("the caster at " + visibleText(where) + " did not answer with a source table: \"" + status +
                  "\"");
        return kExitFailure;
    }

    // A copy, so sorting leaves the snapshot's table in its original order.
    std::vector<SourceStreamReport> streams = table.streams;
    std::vector<std::optional<double>> distances;
    if (near) {
        const Position from = near.value();
        auto distanceOf = [from](const SourceStreamReport& st) -> std::optional<double> {
            // NaN marks a missing number in the table. Such streams, and latitudes beyond 90 or
            // longitudes beyond 360 in magnitude, get no distance.
            if (!std::isfinite(st.latitude) || !std::isfinite(st.longitude) || std::fabs(st.latitude) > 90 ||
                std::fabs(st.longitude) > 360)
                return std::nullopt;
            return distanceKm(from.latitude, from.longitude, st.latitude, st.longitude);
        };
        std::vector<std::size_t> order(streams.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::vector<std::optional<double>> d;
        for (const SourceStreamReport& st : streams) d.push_back(distanceOf(st));
        // Nearest first; streams without a position last, in table order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (d[a] && d[b]) return *d[a] < *d[b];
            return d[a].has_value() && !d[b].has_value();
        });
        std::vector<SourceStreamReport> sorted;
        for (const std::size_t i : order) {
            sorted.push_back(streams[i]);
            distances.push_back(d[i]);
        }
        streams = std::move(sorted);
    }
    if (c.json) {
        JsonWriter w;
        w.beginObject().field("class", "SOURCETABLE");
        jsonEndpoint(w, "caster", hp->host, hp->port);
        // An incomplete table is still written in full, with "complete" false.
        w.field("status", table.statusLine).field("complete", table.outcome == RTKHOST_SOURCETABLE_COMPLETE);
        w.field("count", static_cast<uint64_t>(streams.size())).key("mountPoints");
        jsonStreams(w, streams, distances);
        w.endObject();
        std::fprintf(out(), "%s\n", w.str().c_str());
    } else {
        std::fprintf(out(), "%zu mount point%s at %s\n", streams.size(), streams.size() == 1 ? "" : "s",
                     visibleText(where).c_str());
        if (!streams.empty()) printStreamTable(out(), streams, distances, c.args.has("wide"));
    }
    std::fflush(out());
    // The streams received are printed even when the table is incomplete; the error and exit code
    // come after.
    if (table.outcome != RTKHOST_SOURCETABLE_COMPLETE) {
        std::string why;
        // Keeps only the last note the caster client logged, as the reason.
        for (const std::string& note : s.casterNotes) why = note;
        errorLine("the source table from " + visibleText(where) + " is incomplete" +
                  (why.empty() ? std::string() : ": " + visibleText(why)));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace rtkcli
