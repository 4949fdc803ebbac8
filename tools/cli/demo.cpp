// demo: the library against a receiver simulator and an NTRIP caster that run
// in this process on 127.0.0.1. Nothing leaves the loopback interface.
#include <chrono>
#include <cstdarg>

#include "rtkhost.h"
#include "tools/cli/commands.h"
#include "tools/cli/report.h"
#include "tools/cli/utf8.h"
#include "tools/sim/caster.h"
#include "tools/sim/simulator.h"

namespace rtkcli {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the steady-clock time since t in fractional seconds, so it can be printed with %.1f and
// used as the bound of the live NMEA window.
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The configuration the demo runs: a base station over NTRIP, fed to the
// in-process caster.
constexpr const char* kDemoUser = "demo";
// This password is handed to addSecret in run before any step prints anything, and configureBase's
// own text shows *** in its place.
constexpr const char* kDemoPassword = "demo-password";
constexpr const char* kDemoMount = "DEMO_RTCM3";
// Both coordinates are decimal degrees. They go through formatCoordinate for display (true marks
// the latitude) and through degreesToDdmm before they reach setBaseNtrip.
constexpr double kDemoLatitude = 31.2304;    // decimal degrees
constexpr double kDemoLongitude = 121.4737;  // decimal degrees
constexpr double kDemoHeight = 12.5;

// Runs the whole demo once for one Context. json_ collects a single JSON object across all steps.
// casterPort_ and the two address strings are filled in by run once both servers have started.
// lost_ holds the receive-failure count taken right after connecting.
class Demo {
  public:
    // Only a reference to the Context is kept. runDemo builds a temporary Demo from a Context that
    // outlives it.
    Demo(const Context& c) : c_(c) {}

    // Starts the simulator, then the caster, runs the steps, and tears down in reverse order
    // whatever the steps returned.
    int run() {
        const auto t0 = Clock::now();
        rtksim::SimOptions options;
        options.nmeaIntervalMs = 1000;
        rtksim::Simulator sim(options);
        if (!sim.start()) {
            errorLine("demo: cannot start the receiver simulator on 127.0.0.1");
            return kExitFailure;
        }
        rtksim::FakeCaster caster;
        // If the caster fails to start, the simulator that is already running is stopped before
        // returning, so nothing is left listening.
        if (!caster.start()) {
            sim.stop();
            errorLine("demo: cannot start the NTRIP caster on 127.0.0.1");
            return kExitFailure;
        }
        // The addresses are built from the ports the servers report after starting, not from fixed
        // numbers.
        simAddress_ = "127.0.0.1:" + std::to_string(sim.port());
        casterPort_ = caster.port();
        casterAddress_ = "127.0.0.1:" + std::to_string(casterPort_);
        addSecret(kDemoPassword);

        text("rtkhost demo: a receiver simulator at %s and an NTRIP caster at %s, both in this process.\n\n",
             simAddress_.c_str(), casterAddress_.c_str());
        // steps returns the first non-OK code it meets. Disconnect, caster stop and simulator stop
        // still run after an early failure.
        const int rc = steps(sim.port());
        disconnectReceiver();
        caster.stop();
        sim.stop();
        // In JSON mode the object opened in steps is closed here with the total run time and an ok
        // flag. Text mode prints the closing line only on success, since a failure has already
        // been reported.
        if (c_.json) {
            json_.field("seconds", since(t0)).field("ok", rc == kExitOk).endObject();
            std::fprintf(out(), "%s\n", json_.str().c_str());
        } else if (rc == kExitOk) {
            text("\nDisconnected. Demo finished in %.1f s.\n", since(t0));
        }
        return rc;
    }

  private:
    // printf-style output that is dropped entirely under --json, so standard output carries only
    // the JSON object. Each call flushes, so progress lines appear while the demo is waiting.
    void text(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (c_.json) return;
        va_list args;
        va_start(args, format);
        std::vfprintf(out(), format, args);
        va_end(args);
        std::fflush(out());
    }

    // Opens the DEMO object with both endpoints, then runs the stages in order. Each stage returns
    // its exit code, and the first non-OK one ends the demo.
    int steps(uint16_t simPort) {
        json_.beginObject().field("class", "DEMO");
        jsonEndpoint(json_, "receiver", "127.0.0.1", simPort);
        jsonEndpoint(json_, "caster", "127.0.0.1", casterPort_);

        // 1. Connect: the library runs its start-up exchange with the receiver.
        Target target;
        target.host = "127.0.0.1";
        target.port = simPort;
        text("Connecting to the receiver at %s (init, setDeviceAddress, connectDevice) ...\n",
             simAddress_.c_str());
        const auto t = Clock::now();
        // Retry is passed as false here, so the first failed connect ends the demo with its cause,
        // whatever --retry says.
        if (int rc = connectReceiver(target, c_.timeout, false); rc != kExitOk) return rc;
        // This baseline is passed to every later receiver wait, so failures counted before this
        // point are not held against those waits.
        lost_ = snapshot().receiveFailures;
        text("Connected: (\"connect success\", 1000) after %.1f s.\n\n", since(t));

        // 2. What the start-up exchange reported.
        const WaitResult r =
            waitFor([](const HostState& s) { return s.stationNumber.has_value(); }, c_.timeout, lost_);
        // The wait ends once a station number is present; only then is the start-up report printed
        // and recorded.
        if (r != WaitResult::Done) return reportWaitFailure(r, "station number", c_.timeout);
        const HostState s = snapshot();
        if (!c_.json) printDeviceReport(out(), s);
        jsonDeviceReport(json_, s);

        // 3. Live NMEA.
        if (int rc = liveNmea(); rc != kExitOk) return rc;

        // 4. One configuration: a base station over NTRIP.
        if (int rc = configureBase(); rc != kExitOk) return rc;

        // 5. The recordings.
        if (int rc = listFiles(); rc != kExitOk) return rc;

        // 6. The caster's mount points.
        return listMountPoints();
    }

    // The window length comes from --seconds (default 3, range 0 to 60). Each pass waits 0.1 s on
    // a predicate that is never true, so waitFor acts as a short sleep. Only interruption or a
    // lost connection ends the loop early; a timed-out slice just moves on to drain the queued
    // epochs.
    int liveNmea() {
        const double seconds = numberOption(c_.args, "seconds", 3, 0, 60);
        text("\nLive NMEA (GGA, GSA, GST) for %g s:\n", seconds);
        json_.key("nmea").beginArray();
        const auto start = Clock::now();
        int shown = 0;
        // Discards the epochs queued before the window, so only sentences that arrive during it
        // are counted and shown.
        takeEpochs();  // from here on
        while (since(start) < seconds) {
            const WaitResult r = waitFor([](const HostState&) { return false; }, 0.1, lost_);
            if (r == WaitResult::Interrupted || r == WaitResult::ConnectionLost) {
                // The nmea array is closed before returning, so the JSON stays balanced on this
                // early exit.
                json_.endArray();
                return reportWaitFailure(r, "NMEA sentences", seconds);
            }
            for (const Epoch& e : takeEpochs()) {
                ++shown;
                text("  %s\n", epochLine(e).c_str());
                jsonEpoch(json_, e);
            }
        }
        json_.endArray();
        // With --seconds 0 the loop never runs and shown stays 0. The seconds > 0 test lets that
        // case succeed with an empty nmea array instead of reporting a timeout.
        if (shown == 0 && seconds > 0) {
            errorLine("demo: no NMEA sentences from the receiver");
            return kExitTimeout;
        }
        return kExitOk;
    }

    int configureBase() {
        text(
            "\nConfiguring a base station over NTRIP (setBaseNtrip): caster %s, mount point %s, user %s,\n"
            "password ***, position %s %s\n",
            casterAddress_.c_str(), kDemoMount, kDemoUser, formatCoordinate(kDemoLatitude, true).c_str(),
            formatCoordinate(kDemoLongitude, false).c_str());
        // The snapshot taken before sending gives the count of earlier baseNtrip results, so
        // waitForOutcome waits for a new one rather than a stale one. The same snapshot is the
        // baseline for the read-back counters below.
        const HostState before = snapshot();
        setBaseNtrip("127.0.0.1", casterPort_, kDemoUser, kDemoPassword, kDemoMount, 0,
                     degreesToDdmm(kDemoLatitude), degreesToDdmm(kDemoLongitude), kDemoHeight, 0, 0, 1, 0, 5,
                     0);
        int32_t status = 0;
        WaitResult r =
            waitForOutcome("baseNtrip", countResults(before, "baseNtrip"), c_.timeout, lost_, status);
        if (r != WaitResult::Done) return reportWaitFailure(r, "outcome \"baseNtrip\"", c_.timeout);
        text("  Outcome: %s\n", outcomeLine("baseNtrip", status).c_str());
        json_.key("configuration")
            .beginObject()
            .field("command", "setBaseNtrip")
            .field("outcome", "baseNtrip");
        json_.field("status", status).field("accepted", status == 0).endObject();
        // The status is recorded in the JSON before a non-zero status ends the demo with a
        // failure.
        if (status != 0) return kExitFailure;

        // Read the new settings back through the library.
        readMainframe();
        readCaster();
        // Both counters must pass their values from before the configuration. This ensures the
        // printed mainframe and caster settings come from the reads just sent, not from the
        // start-up exchange.
        r = waitFor(
            [&](const HostState& s) {
                return s.mainframeReports > before.mainframeReports && s.casterReports > before.casterReports;
            },
            c_.timeout, lost_);
        if (r != WaitResult::Done) return reportWaitFailure(r, "device parameters and data link", c_.timeout);
        const HostState s = snapshot();
        // The caster password is shown only as (none) or ***, never as text.
        text("  read back: work mode %s, link %s, caster %s:%u, mount point %s, password %s\n",
             workModeName(s.mainframe->workMode).c_str(), linkMediumName(s.mainframe->linkMedium).c_str(),
             visibleText(s.caster->address).c_str(), s.caster->port,
             visibleText(s.caster->mountPoint).c_str(), s.caster->password.empty() ? "(none)" : "***");
        return kExitOk;
    }

    int listFiles() {
        text("\nRecordings (readStaticFileListAll, 8 entries a page):\n");
        // The wait below ends when listAll is present. Its first member is the listing text handed
        // to parseListing, and its second is the entry count that gets printed.
        readStaticFileListAll();
        const WaitResult r =
            waitFor([](const HostState& s) { return s.listAll.has_value(); }, c_.timeout, lost_);
        if (r != WaitResult::Done) return reportWaitFailure(r, "directory listing", c_.timeout);
        const HostState s = snapshot();
        const std::vector<FileEntry> files = parseListing(s.listAll->first);
        text("  %s pages, %d entries\n", std::to_string(s.listPages.size()).c_str(),
             static_cast<int>(s.listAll->second));
        if (!c_.json) printFileTable(out(), files);
        json_.key("files");
        jsonFiles(json_, files);
        return kExitOk;
    }

    int listMountPoints() {
        text("\nMount points of the caster at %s (getSourceNode):\n", casterAddress_.c_str());
        // This wait passes no lost_ baseline, since it concerns the caster connection, not the
        // receiver. The predicate also stops on a connect failure or a closed connection, and the
        // check that follows tells those apart from success.
        getSourceNode("127.0.0.1", casterPort_);
        const WaitResult r = waitFor(
            [](const HostState& s) { return s.sourceTable || s.casterConnectFailed || s.casterClosed; },
            c_.timeout);
        if (r != WaitResult::Done) return reportWaitFailure(r, "source table", c_.timeout);
        const HostState s = snapshot();
        // Both the full table and the five-field mount-point list are used below, so either one
        // missing counts as a failure.
        if (!s.sourceTable || !s.mountPoints) {
            errorLine("demo: no source table from the caster");
            return kExitFailure;
        }
        text("  OnSourceNodeList: %s records of five fields; OnSourceTable: every field (%s)\n",
             std::to_string(s.mountPoints->size()).c_str(), visibleText(s.sourceTable->statusLine).c_str());
        if (!c_.json) printStreamTable(out(), s.sourceTable->streams, {}, false);
        json_.key("mountPoints");
        jsonStreams(json_, s.sourceTable->streams, {});
        return kExitOk;
    }

    const Context& c_;
    JsonWriter json_;
    std::string simAddress_, casterAddress_;
    uint16_t casterPort_ = 0;
    // Receive-failure count right after connecting; the baseline passed to later receiver waits.
    int lost_ = 0;
};

}  // namespace

int runDemo(const Context& c) {
    // Any operand is a usage error, because the demo always uses its own loopback servers.
    if (!c.operands.empty()) throw UsageError("demo: unexpected argument '" + c.operands[0] + "'");
    // --seconds is validated here so that an out-of-range value gives a usage error before either
    // server starts. liveNmea reads it again later.
    numberOption(c.args, "seconds", 3, 0, 60);  // checked before anything starts
    return Demo(c).run();
}

}  // namespace rtkcli
