// rtkhost: the command-line tool of the rtkhost library. It uses the library
// only through its public C header, as any host application does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "rtkhost.h"
#include "tools/cli/commands.h"

namespace {

using namespace rtkcli;

constexpr const char* kToolHelp =
    "usage: rtkhost [options] COMMAND [arguments]\n"
    "\n"
    "Drive a GNSS RTK receiver over the network with the rtkhost library.\n"
    "\n"
    "Commands:\n"
    "  demo                     run a receiver simulator and an NTRIP caster in this process\n"
    "                           and show what the library does with them (loopback only)\n"
    "  sim                      run the receiver simulator on 127.0.0.1 until interrupted\n"
    "  info                     show the receiver's settings, storage and network state\n"
    "  monitor                  live view of position, fix, satellites, DOP and errors\n"
    "  set MODE                 configure the receiver: base-uhf, base-ntrip, rover-uhf,\n"
    "                           rover-ntrip, rover-ntrips, static, static-ntrip\n"
    "  files ACTION             static recordings: list, start [NAME], stop, delete NAME...\n"
    "  sourcetable HOST[:PORT]  list the mount points of an NTRIP caster (port 2101)\n"
    "\n"
    "Common options:\n"
    "  --host H       receiver address (default 192.168.1.1)\n"
    "  --port P       receiver TCP port (default 4545)\n"
    "  --timeout S    longest wait for the connection and for each answer, in\n"
    "                 seconds (default 15)\n"
    "  --json         machine-readable output on standard output\n"
    "  -v, --verbose  echo the library's log lines and diagnostics on standard\n"
    "                 error (passwords shown as ***)\n"
    "  -h, --help     this text; 'rtkhost COMMAND --help' for a command\n"
    "  --version      the library version\n"
    "\n"
    "Exit status: 0 success; 1 failure, refusal by the receiver (status byte not\n"
    "0) or no connection; 2 usage error; 3 timeout; 130 interrupted.\n";

const std::map<std::string, const char*> kCommandHelp = {
    {"demo",
     "usage: rtkhost demo [--seconds S] [--timeout S] [--json]\n"
     "\n"
     "Starts a receiver simulator and an NTRIP caster on 127.0.0.1 inside this\n"
     "process, connects to the simulator through the library and shows the\n"
     "start-up reports (device, data link, base position, station number), S\n"
     "seconds of live GGA/GSA/GST (default 3), the outcome of a base-over-NTRIP\n"
     "configuration, the recordings (readStaticFileListAll) and the caster's\n"
     "mount points (getSourceNode). Nothing leaves the loopback interface.\n"},
    {"sim",
     "usage: rtkhost sim [options]\n"
     "\n"
     "Runs the receiver simulator on 127.0.0.1 until SIGINT or SIGTERM.\n"
     "  --port P             TCP port to listen on (default 0: any free port)\n"
     "  --files N            recordings in the directory at start (default 20)\n"
     "  --nmea-interval MS   interval of the GGA/GSA/GST bursts (default 1000)\n"
     "  --drop-after N       close each connection on its Nth received frame\n"
     "  --withhold NAME      never answer this command (repeatable), e.g. SetBaseStation\n"
     "  --split K            send every write in pieces of K bytes\n"
     "  --status S           status byte of one-byte status replies (default 0)\n"
     "  --talker GP|GN       talker of the NMEA sentences (default GP)\n"
     "  --caster-port P      also serve an NTRIP source table on 127.0.0.1:P (0: any\n"
     "                       free port), for 'rtkhost sourcetable'\n"
     "  -v, --verbose        print every received unit and every reply\n"},
    {"info",
     "usage: rtkhost info [--host H] [--port P] [--timeout S] [--json]\n"
     "\n"
     "Connects, waits for the start-up exchange and prints every report of it\n"
     "(device parameters, data link, base position, station number) with the\n"
     "storage and network state, then disconnects. The caster password is\n"
     "shown as ***.\n"},
    {"monitor",
     "usage: rtkhost monitor [--host H] [--port P] [--count N] [--duration S] [--json]\n"
     "\n"
     "Live view of the receiver's NMEA reports: position in decimal degrees, fix\n"
     "quality, satellites, HDOP/PDOP/VDOP, the GST errors and the age of the\n"
     "differential data. Full screen, updating in place, on a terminal; one line\n"
     "per epoch otherwise (one JSON object per line with --json).\n"
     "  --count N      stop after N epochs\n"
     "  --duration S   stop after S seconds\n"
     "Ctrl-C stops the view (exit status 0). Exit status 3 when no position\n"
     "report arrives within --timeout.\n"},
    {"set",
     "usage: rtkhost set MODE [options] [--host H] [--port P] [--timeout S] [--json]\n"
     "\n"
     "Configures the receiver and prints the outcome with the receiver's status\n"
     "byte. Exit status 1 when the status is not 0, 3 when no outcome arrives.\n"
     "\n"
     "Modes and their options:\n"
     "  base-uhf       base station, UHF radio link          position options\n"
     "  base-ntrip     base station, NTRIP caster            caster and position options\n"
     "  rover-uhf      rover, UHF radio link                 --station\n"
     "  rover-ntrip    rover, NTRIP caster                   caster options\n"
     "  rover-ntrips   rover, NTRIP caster, base position    caster and position options\n"
     "  static         static recording work mode            none\n"
     "  static-ntrip   static with NTRIP link                caster and position options\n"
     "\n"
     "Caster options:\n"
     "  --caster ADDR[:PORT]   caster IPv4 address (dotted) and port (default 2101)\n"
     "  --user NAME            user name (up to 31 characters)\n"
     "  --password TEXT        password (up to 31 characters; never shown)\n"
     "  --mount NAME           mount point (up to 30 characters)\n"
     "Position options:\n"
     "  --lat DEG              latitude in decimal degrees, e.g. 31.2304 or 31.2304N\n"
     "  --lon DEG              longitude in decimal degrees, e.g. -0.1276 or 0.1276W\n"
     "  --value3 X, --value4 X, --value5 X   further base position values\n"
     "  --settings A,B,C,D     the four base settings (0 to 255 each)\n"
     "Rover UHF:\n"
     "  --station NUMBER       station number (up to 8 characters)\n"
     "\n"
     "An option left out keeps the value the receiver reported when connecting.\n"
     "Latitude and longitude are sent in the receiver's ddmm.mmmm form.\n"},
    {"files",
     "usage: rtkhost files list | start [NAME] | stop | delete NAME... [options]\n"
     "\n"
     "Static recordings on the receiver.\n"
     "  list           the recording directory as a table (name, date, size); a\n"
     "                 progress line on standard error while the pages arrive\n"
     "  start [NAME]   start a recording (NAME up to 8 characters; without it the\n"
     "                 receiver names the file)\n"
     "      --value V      file value (0 to 65535, default 0)\n"
     "      --param1 N     first static parameter (0 to 255, default 1)\n"
     "      --param2 N     second static parameter (0 to 255, default 5)\n"
     "  stop           stop the recording\n"
     "  delete NAME... delete recordings by name (\"REC1\" or \"REC1.DAT\")\n"
     "Exit status 1 when the receiver reports a status other than 0.\n"},
    {"sourcetable",
     "usage: rtkhost sourcetable HOST[:PORT] [--timeout S] [--json]\n"
     "\n"
     "Fetches the source table of the NTRIP caster at HOST:PORT (default port\n"
     "2101) and lists its mount points: mount point, format, format details,\n"
     "latitude and longitude. Needs no receiver.\n"},
};

const std::vector<OptionSpec> kOptions = {
    {"help", false, 'h'}, {"version", false},      {"verbose", false, 'v'}, {"json", false},
    {"host", true},       {"port", true},          {"timeout", true},       {"seconds", true},
    {"count", true},      {"duration", true},      {"caster", true},        {"user", true},
    {"password", true},   {"mount", true},         {"lat", true},           {"lon", true},
    {"value3", true},     {"value4", true},        {"value5", true},        {"settings", true},
    {"station", true},    {"value", true},         {"param1", true},        {"param2", true},
    {"files", true},      {"nmea-interval", true}, {"drop-after", true},    {"withhold", true},
    {"split", true},      {"status", true},        {"talker", true},        {"caster-port", true},
};

const std::set<std::string> kReceiverOptions = {"help", "verbose", "json", "host", "port", "timeout"};

std::set<std::string> allowedOptions(const std::string& command) {
    std::set<std::string> s = kReceiverOptions;
    if (command == "demo") return {"help", "verbose", "json", "timeout", "seconds"};
    if (command == "sourcetable") return {"help", "verbose", "json", "timeout"};
    if (command == "sim")
        return {"help",     "verbose", "port",   "files",  "nmea-interval", "drop-after",
                "withhold", "split",   "status", "talker", "caster-port"};
    if (command == "monitor") s.insert({"count", "duration"});
    if (command == "set")
        s.insert({"caster", "user", "password", "mount", "lat", "lon", "value3", "value4", "value5",
                  "settings", "station"});
    if (command == "files") s.insert({"value", "param1", "param2"});
    return s;
}

int usageFailure(const std::string& message, const std::string& command) {
    errorLine(message);
    if (command.empty() || !kCommandHelp.count(command)) {
        std::fprintf(stderr, "Try 'rtkhost --help'.\n");
    } else {
        std::fprintf(stderr, "Try 'rtkhost %s --help'.\n", command.c_str());
    }
    return kExitUsage;
}

// The library prints transport diagnostics on standard output. Keep the
// tool's standard output for its own results (tables, JSON) and send those
// diagnostics to standard error with --verbose, or nowhere.
void separateOutput(bool verbose) {
    const int own = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return;
    std::FILE* f = ::fdopen(own, "w");
    if (!f) {
        ::close(own);
        return;
    }
    std::fflush(stdout);
    if (verbose) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    setOut(f);
}

int dispatch(const std::string& command, const Context& c) {
    if (command == "demo") return runDemo(c);
    if (command == "sim") return runSim(c);
    if (command == "info") return runInfo(c);
    if (command == "monitor") return runMonitor(c);
    if (command == "set") return runSet(c);
    if (command == "files") return runFiles(c);
    return runSourcetable(c);
}

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    Context c;
    try {
        c.args = Args::parse(argc, argv, kOptions);
        if (!c.args.positionals.empty()) command = c.args.positionals.front();
        if (c.args.has("version") && command.empty()) {
            std::printf("rtkhost %s\n", RTKHOST_VERSION);
            return kExitOk;
        }
        if (command.empty()) {
            if (c.args.has("help")) {
                std::fputs(kToolHelp, stdout);
                return kExitOk;
            }
            throw UsageError("no command given");
        }
        if (command == "help") {
            const std::string topic = c.args.positionals.size() > 1 ? c.args.positionals[1] : "";
            const auto it = kCommandHelp.find(topic);
            std::fputs(it != kCommandHelp.end() ? it->second : kToolHelp, stdout);
            return kExitOk;
        }
        if (!kCommandHelp.count(command)) {
            const std::string unknown = command;
            command.clear();
            throw UsageError("unknown command '" + unknown + "'");
        }
        if (c.args.has("help")) {
            std::fputs(kCommandHelp.at(command), stdout);
            return kExitOk;
        }
        const std::set<std::string> allowed = allowedOptions(command);
        for (const std::string& name : c.args.names())
            if (!allowed.count(name))
                throw UsageError("option --" + name + " does not apply to '" + command + "'");
        c.operands.assign(c.args.positionals.begin() + 1, c.args.positionals.end());
        c.json = c.args.has("json");
        c.verbose = c.args.has("verbose");
        c.timeout = numberOption(c.args, "timeout", 15.0, 0.1, 86400.0);
        if (command != "sim") {
            if (auto host = c.args.value("host")) {
                if (host->empty() || host->size() > 31)
                    throw UsageError("option --host needs a host name or address of 1 to 31 characters");
                c.target.host = *host;
            }
            if (c.args.has("port"))
                c.target.port = static_cast<uint16_t>(integerOption(c.args, "port", 0, 1, 65535));
        }
    } catch (const UsageError& e) {
        // A mistake found while parsing: point at the command's help when
        // the command can be told.
        if (command.empty())
            for (int i = 1; i < argc; ++i)
                if (argv[i][0] != '-' && kCommandHelp.count(argv[i])) {
                    command = argv[i];
                    break;
                }
        return usageFailure(e.what(), command);
    }

    if (command != "sim") separateOutput(c.verbose);
    setEchoLog(c.verbose);
    startSignalThread();
    int rc;
    try {
        rc = dispatch(command, c);
    } catch (const UsageError& e) {
        rc = usageFailure(e.what(), command);
    } catch (const std::exception& e) {
        errorLine(std::string("unexpected failure: ") + e.what());
        rc = kExitFailure;
    }
    std::fflush(out());
    stopSignalThread();
    return rc;
}
