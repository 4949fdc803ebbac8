// sim: the receiver simulator on 127.0.0.1 until SIGINT or SIGTERM.
#include <cerrno>
#include <cstring>

#include "tools/cli/commands.h"
#include "tools/sim/caster.h"
#include "tools/sim/recording.h"
#include "tools/sim/simulator.h"
#include "tools/sim/wire.h"

namespace rtkcli {

// Checks the options into rtksim::SimOptions, loads a replay file when asked, starts the simulator
// and, with --caster-port, the fake caster, then blocks until a stop request. Every invalid option
// throws UsageError before anything listens.
int runSim(const Context& c) {
    if (!c.operands.empty()) throw UsageError("sim: unexpected argument '" + c.operands[0] + "'");
    const Args& a = c.args;
    rtksim::SimOptions opt;
    opt.port = static_cast<uint16_t>(integerOption(a, "port", 0, 0, 65535));
    opt.fileCount = static_cast<int>(integerOption(a, "files", 20, 0, 65535));
    opt.nmeaIntervalMs = static_cast<int>(integerOption(a, "nmea-interval", 1000, 1, 3600000));
    opt.dropAfterFrames = static_cast<int>(integerOption(a, "drop-after", -1, 0, 1000000000));
    opt.splitWrites = static_cast<std::size_t>(integerOption(a, "split", 0, 0, 65536));
    opt.statusByte = static_cast<uint8_t>(integerOption(a, "status", 0, 0, 255));
    // Only the talkers GP and GN are accepted; without --talker the SimOptions default is kept.
    if (a.has("talker")) {
        opt.talker = *a.value("talker");
        if (opt.talker != "GP" && opt.talker != "GN") throw UsageError("option --talker must be GP or GN");
    }
    // --withhold may be repeated: each name must pass rtksim::isCommandName, and the names are
    // kept in the order given.
    for (const std::string& name : a.values("withhold")) {
        if (!rtksim::isCommandName(name))
            throw UsageError("option --withhold: unknown command name '" + name + "'");
        opt.withhold.push_back(name);
    }
    opt.verbose = c.verbose;
    // The whole file is read, then cut into NMEA epochs. A readable file that yields no epoch is
    // also a failure, so the simulator never starts with nothing to replay.
    if (const auto path = c.args.value("replay")) {
        std::vector<uint8_t> bytes;
        std::string why;
        if (!rtksim::readFile(*path, bytes, why)) {
            errorLine("cannot read " + *path + ": " + why);
            return kExitFailure;
        }
        opt.replay = rtksim::replayEpochs(bytes);
        if (opt.replay.empty()) {
            errorLine(*path + " holds no NMEA sentences to replay");
            return kExitFailure;
        }
    }

    // The caster starts when the option is present, not when its value is nonzero, so
    // --caster-port 0 still starts one.
    const bool withCaster = a.has("caster-port");
    const auto casterPort = static_cast<uint16_t>(integerOption(a, "caster-port", 0, 0, 65535));

    rtksim::Simulator sim(opt);
    if (!sim.start()) {
        // errno is read right after the failed start, before any other call can change it.
        errorLine("cannot listen on 127.0.0.1:" + std::to_string(opt.port) + ": " + std::strerror(errno));
        return kExitFailure;
    }
    rtksim::FakeCaster caster;
    if (withCaster && !caster.start(casterPort)) {
        errorLine("cannot listen on 127.0.0.1:" + std::to_string(casterPort) +
                  " for the caster: " + std::strerror(errno));
        // The simulator is already listening, so it is stopped before returning.
        sim.stop();
        return kExitFailure;
    }
    std::fprintf(out(), "rtkhost sim: a receiver simulator listening on 127.0.0.1:%u\n",
                 static_cast<unsigned>(sim.port()));
    if (withCaster)
        std::fprintf(out(), "rtkhost sim: an NTRIP caster serving a source table on 127.0.0.1:%u\n",
                     static_cast<unsigned>(caster.port()));
    if (!opt.replay.empty())
        std::fprintf(out(), "rtkhost sim: replaying %zu NMEA epochs of %s\n", opt.replay.size(),
                     c.args.value("replay")->c_str());
    std::fprintf(out(), "Ctrl-C to stop.\n");
    std::fflush(out());
    // A negative bound means waiting with no practical limit. Shutdown then runs in reverse order:
    // the caster first, then the simulator.
    waitForStopSignal(-1);
    caster.stop();
    sim.stop();
    return kExitOk;
}

bool waitForStopSignal(double seconds) {
    // A negative value becomes 1e9 seconds, about 31 years.
    const double bound = seconds < 0 ? 1e9 : seconds;
    waitFor([](const HostState& s) { return s.interrupted; }, bound);
    // The answer comes from a fresh snapshot, not from waitFor's result, so a stop request that
    // lands just as the wait times out still counts.
    return snapshot().interrupted;
}

}  // namespace rtkcli
