// rtkhost: the command-line tool of the rtkhost library. It uses the library
// only through its public C header, as any host application does.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "rtkhost.h"
#include "tools/cli/commands.h"
#include "tools/cli/platform.h"
#include "tools/cli/text.h"

namespace {

using namespace rtkcli;

// Shown for --help without a command, and for 'rtkhost help' when no topic is given or the topic
// is not a known command.
constexpr const char* kToolHelp =
    "usage: rtkhost [options] COMMAND [HOST[:PORT]] [arguments]\n"
    "\n"
    "Drive a GNSS RTK receiver over the network with the rtkhost library.\n"
    "\n"
    "Commands:\n"
    "  demo                     run a receiver simulator and an NTRIP caster in this process\n"
    "                           and show what the library does with them (loopback only)\n"
    "  sim                      run the receiver simulator on 127.0.0.1 until interrupted\n"
    "  info [HOST[:PORT]]       show the receiver's settings, storage and network state\n"
    "  monitor [HOST[:PORT]]    live view of position, fix, satellites, DOP and errors\n"
    "  set [HOST[:PORT]] MODE   configure the receiver: base-uhf, base-ntrip, rover-uhf,\n"
    "                           rover-ntrip, rover-ntrips, static, static-ntrip\n"
    "  files [HOST[:PORT]] ACTION\n"
    "                           static recordings: list, start [NAME], stop, delete NAME...\n"
    "  sourcetable HOST[:PORT]  list the streams of an NTRIP caster (port 2101)\n"
    "\n"
    "The receiver: HOST[:PORT] right after the command (port 4545; an IPv6\n"
    "address in brackets: [fd00::5]:4545), or --host and --port; without\n"
    "either, the library's default 192.168.1.1:4545.\n"
    "\n"
    "Common options:\n"
    "  --host H       receiver host name or address (no port: see --port)\n"
    "  --port P       receiver TCP port (default 4545)\n"
    "  --timeout S    longest wait for the connection with its start-up exchange,\n"
    "                 and for each answer, in seconds (default 15; at least 6 for\n"
    "                 a receiver: the start-up exchange alone takes about 5.2 s)\n"
    "  --retry        keep trying to connect until --timeout (by default the\n"
    "                 first failed connect ends the command, with its cause)\n"
    "  --json         machine-readable output on standard output (one schema for\n"
    "                 every command, see the README)\n"
    "  -v, --verbose  echo the library's log lines and diagnostics on standard\n"
    "                 error (passwords shown as ***)\n"
    "  -h, --help     this text; 'rtkhost COMMAND --help' for a command\n"
    "  --version      the library version\n"
    "\n"
    "Exit status: 0 success; 1 failure, refusal by the receiver or the caster,\n"
    "no connection or connection lost; 2 usage error; 3 timeout; 130 interrupted.\n";

// The keys of this map are also the list of known commands. main rejects any command that is not a
// key, and dispatch relies on that.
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
     "Runs the receiver simulator on 127.0.0.1 until Ctrl-C or SIGTERM.\n"
     "  --port P             TCP port to listen on (default 0: any free port)\n"
     "  --replay FILE        stream the NMEA epochs of a recording (rtkhost monitor\n"
     "                       --record FILE) instead of simulated ones, one per\n"
     "                       --nmea-interval, starting over after the last\n"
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
     "usage: rtkhost info [HOST[:PORT]] [--timeout S] [--retry] [--json]\n"
     "\n"
     "Connects, waits for the start-up exchange and prints every report of it\n"
     "(device parameters, data link, base position, station number) with the\n"
     "storage and network state, then disconnects. The caster password is\n"
     "shown as ***.\n"},
    {"monitor",
     "usage: rtkhost monitor [HOST[:PORT]] [--count N] [--duration S] [--json | --raw]\n"
     "                       [--record FILE]\n"
     "\n"
     "Live view of the receiver's NMEA reports: position in decimal degrees, fix\n"
     "quality, satellites, HDOP/PDOP/VDOP, the GST errors and the age of the\n"
     "differential data. Full screen, updating in place, on a terminal; one line\n"
     "per epoch otherwise. A position older than 3 s is marked stale.\n"
     "  --count N      stop after N epochs\n"
     "  --duration S   stop after S seconds\n"
     "  --json         one JSON object per epoch (class TPV: ISO 8601 UTC time, fix\n"
     "                 mode, position, DOPs, errors)\n"
     "  --raw          the NMEA sentences as received, one per line\n"
     "  --record FILE  write every byte the receiver sends after the start-up\n"
     "                 exchange to FILE, for 'rtkhost sim --replay FILE'\n"
     "Ctrl-C stops the view (exit status 0). Exit status 3 when no position\n"
     "report arrives within --timeout, 1 when the connection is lost for good.\n"},
    {"set",
     "usage: rtkhost set [HOST[:PORT]] MODE [options] [--timeout S] [--json]\n"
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
     "  --value3 X, --value4 X, --value5 X   further base position values (their\n"
     "                         meaning is the receiver's; reserved3..5 in --json)\n"
     "  --settings A,B,C,D     the four base settings (0 to 255 each)\n"
     "Rover UHF:\n"
     "  --station NUMBER       station number (up to 8 characters)\n"
     "\n"
     "An option left out keeps the value the receiver reported when connecting.\n"
     "Latitude and longitude are sent in the receiver's ddmm.mmmm form.\n"},
    {"files",
     "usage: rtkhost files [HOST[:PORT]] list | start [NAME] | stop | delete NAME... [options]\n"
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
     "usage: rtkhost sourcetable HOST[:PORT] [--wide] [--near LAT,LON] [--user NAME]\n"
     "                           [--timeout S] [--json]\n"
     "\n"
     "Fetches the source table of the NTRIP caster at HOST:PORT (default port\n"
     "2101; an IPv6 address in brackets) and lists its streams: mount point,\n"
     "format, format details, latitude and longitude. Needs no receiver.\n"
     "  --wide         every field of the table: identifier, carrier, navigation\n"
     "                 systems, network, country, NMEA, solution, generator,\n"
     "                 compression, authentication, fee, bit rate, misc\n"
     "  --near LAT,LON sort by distance from this position (decimal degrees) and\n"
     "                 show the distance\n"
     "  --user NAME    for a caster that protects its table: the password comes\n"
     "                 from the environment variable RTKHOST_CASTER_PASSWORD, or is\n"
     "                 asked for on the terminal (never on the command line)\n"
     "  --json         every field of every stream, numbers as numbers\n"
     "Exit status 1 when the caster refuses (its status line is shown, e.g.\n"
     "\"HTTP/1.1 401 Unauthorized\"), answers with something other than a source\n"
     "table, or cannot be reached.\n"},
};

// In this list the boolean is true for options that are followed by a value (--host, --timeout)
// and false for flags (--json, --retry). The optional letter is the short form.
const std::vector<OptionSpec> kOptions = {
    {"help", false, 'h'},    {"version", false},   {"verbose", false, 'v'}, {"json", false},
    {"host", true},          {"port", true},       {"timeout", true},       {"retry", false},
    {"seconds", true},       {"count", true},      {"duration", true},      {"raw", false},
    {"record", true},        {"caster", true},     {"user", true},          {"password", true},
    {"mount", true},         {"lat", true},        {"lon", true},           {"value3", true},
    {"value4", true},        {"value5", true},     {"settings", true},      {"station", true},
    {"value", true},         {"param1", true},     {"param2", true},        {"files", true},
    {"nmea-interval", true}, {"drop-after", true}, {"withhold", true},      {"split", true},
    {"status", true},        {"talker", true},     {"caster-port", true},   {"replay", true},
    {"wide", false},         {"near", true},
};

// These commands get the receiver address parsing and the minimum receiver timeout in main.
const std::set<std::string> kReceiverCommands = {"info", "monitor", "set", "files"};
const std::set<std::string> kReceiverOptions = {"help", "verbose", "json", "host",
                                                "port", "timeout", "retry"};
const std::set<std::string> kModes = {"base-uhf",     "base-ntrip", "rover-uhf",   "rover-ntrip",
                                      "rover-ntrips", "static",     "static-ntrip"};
const std::set<std::string> kFileActions = {"list", "start", "stop", "delete"};

// demo, sourcetable and sim each have a fixed set of options. Each of the other commands adds its
// own options to the receiver set. For example, --lat is accepted for set but rejected for
// monitor.
std::set<std::string> allowedOptions(const std::string& command) {
    std::set<std::string> s = kReceiverOptions;
    if (command == "demo") return {"help", "verbose", "json", "timeout", "seconds"};
    if (command == "sourcetable") return {"help", "verbose", "json", "timeout", "wide", "near", "user"};
    if (command == "sim")
        return {"help",     "verbose", "port",   "files",  "nmea-interval", "drop-after",
                "withhold", "split",   "status", "talker", "caster-port",   "replay"};
    if (command == "monitor") s.insert({"count", "duration", "raw", "record"});
    if (command == "set")
        s.insert({"caster", "user", "password", "mount", "lat", "lon", "value3", "value4", "value5",
                  "settings", "station"});
    if (command == "files") s.insert({"value", "param1", "param2"});
    return s;
}

// Prints the message, then points at the command's help when the command is known, otherwise at
// the tool's help, and returns the usage exit status.
int usageFailure(const std::string& message, const std::string& command) {
    errorLine(message);
    if (command.empty() || !kCommandHelp.count(command)) {
        std::fprintf(err(), "Try 'rtkhost --help'.\n");
    } else {
        std::fprintf(err(), "Try 'rtkhost %s --help'.\n", command.c_str());
    }
    return kExitUsage;
}

// A host the library can take whole.
void checkHost(const std::string& host, const std::string& what) {
    // The length is limited to kMaxHostChars. Bytes up to 0x20 (space and controls) and 0x7f are
    // rejected, while bytes from 0x80 up pass, so non-ASCII names are accepted.
    if (host.size() > kMaxHostChars)
        throw UsageError(what + ": the host name '" + host + "' has " + std::to_string(host.size()) +
                         " characters; the library takes at most " + std::to_string(kMaxHostChars));
    for (const char ch : host)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f)
            throw UsageError(what + ": the host name holds a space or control character");
}

// The receiver's address: the operand right after the command (when it is
// not a mode or an action), or --host and --port.
void takeReceiverAddress(const std::string& command, Context& c) {
    // Used only to reject giving an address operand together with --host or --port.
    const bool hasOptions = c.args.has("host") || c.args.has("port");
    if (!c.operands.empty()) {
        // For set and files the address comes before the mode or action: an
        // operand followed by one, or one that looks like an address.
        const std::string& first = c.operands.front();
        auto isWord = [&](const std::string& w) {
            return (command == "set" && kModes.count(w)) || (command == "files" && kFileActions.count(w));
        };
        const bool wordFollows = c.operands.size() > 1 && isWord(c.operands[1]);
        const bool looksLikeAddress = first.find_first_of(".:[") != std::string::npos;
        const bool address =
            (command != "set" && command != "files") || (!isWord(first) && (wordFollows || looksLikeAddress));
        if (address) {
            const auto hp = parseHostPort(first, kDefaultPort);
            if (!hp)
                throw UsageError(command +
                                 ": expected the receiver as HOST or HOST:PORT (an IPv6 address in "
                                 "brackets, port 1 to 65535), not '" +
                                 first + "'");
            if (hasOptions)
                throw UsageError(command +
                                 ": give the receiver either as HOST[:PORT] or with --host/--port, not both");
            checkHost(hp->host, command);
            c.target.host = hp->host;
            c.target.port = hp->port;
            // The address is removed, so the command sees its mode, action or names as the first
            // operand.
            c.operands.erase(c.operands.begin());
            return;
        }
    }
    if (auto host = c.args.value("host")) {
        std::string h = *host;
        // Brackets are stripped only when both are present around at least one character. For
        // example, [fd00::5] becomes fd00::5, whose two colons pass. gw:4545 has exactly one colon
        // and is rejected as a host with a port.
        if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        const std::size_t colons = static_cast<std::size_t>(std::count(h.begin(), h.end(), ':'));
        if (h.empty()) throw UsageError("option --host needs a host name or address");
        if (colons == 1 || h.find('[') != std::string::npos || h.find(']') != std::string::npos)
            throw UsageError("option --host takes a host name or address without a port, not '" + *host +
                             "': give the port with --port, or write " + command + " HOST:PORT");
        checkHost(h, "option --host");
        c.target.host = h;
    }
    // integerOption is given the range 1 to 65535, which fits the cast to uint16_t.
    if (c.args.has("port")) c.target.port = static_cast<uint16_t>(integerOption(c.args, "port", 0, 1, 65535));
}

// Falling through to sourcetable is correct only because main has already rejected unknown
// commands and answered 'help' before dispatching.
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

// Everything up to the address parsing counts as usage checking, and any UsageError there gives
// the usage exit status. Only after that are output streams, echo logging and stop handling set
// up, and the command dispatched.
int main(int argc, char** argv) {
    platform::prepareConsole();
    std::string command;
    Context c;
    try {
        c.args = Args::parse(argc, argv, kOptions);
        if (!c.args.positionals.empty()) command = c.args.positionals.front();
        // --version acts only without a command. With one, 'version' is in no command's allowed
        // set, so it is reported as an option that does not apply.
        if (c.args.has("version") && command.empty()) {
            // The loaded library's version; the header's when they differ.
            const char* loaded = rtk_version();
            if (std::strcmp(loaded, RTKHOST_VERSION) == 0) {
                std::printf("rtkhost %s\n", loaded);
            } else {
                std::printf("rtkhost %s (built against %s)\n", loaded, RTKHOST_VERSION);
            }
            return kExitOk;
        }
        if (command.empty()) {
            if (c.args.has("help")) {
                std::fputs(kToolHelp, stdout);
                return kExitOk;
            }
            throw UsageError("no command given");
        }
        // 'help' is not a key of kCommandHelp, so it is handled before the unknown-command check.
        // 'rtkhost help set' prints set's help.
        if (command == "help") {
            const std::string topic = c.args.positionals.size() > 1 ? c.args.positionals[1] : "";
            const auto it = kCommandHelp.find(topic);
            std::fputs(it != kCommandHelp.end() ? it->second : kToolHelp, stdout);
            return kExitOk;
        }
        if (!kCommandHelp.count(command)) {
            const std::string unknown = command;
            // The unknown name is cleared, so the handler below points at a known command found
            // elsewhere in argv, or at the tool's help.
            command.clear();
            throw UsageError("unknown command '" + unknown + "'");
        }
        // This check comes before option validation, so 'rtkhost set --help --bogus' still prints
        // set's help.
        if (c.args.has("help")) {
            std::fputs(kCommandHelp.at(command), stdout);
            return kExitOk;
        }
        const std::set<std::string> allowed = allowedOptions(command);
        for (const std::string& name : c.args.names()) {
            if (allowed.count(name)) continue;
            // --password is not in sourcetable's allowed set. It gets its own message that points
            // to the environment variable or the terminal prompt.
            if (command == "sourcetable" && name == "password")
                throw UsageError(
                    "sourcetable takes no --password (it would stay in the shell history): set "
                    "RTKHOST_CASTER_PASSWORD or let rtkhost ask for it");
            throw UsageError("option --" + name + " does not apply to '" + command + "'");
        }
        // The operands are the positionals after the command name.
        c.operands.assign(c.args.positionals.begin() + 1, c.args.positionals.end());
        c.json = c.args.has("json");
        c.verbose = c.args.has("verbose");
        c.retry = c.args.has("retry");
        // The range is 0.1 s to one day. Receiver commands and demo also need at least
        // kMinReceiverTimeout, because the start-up exchange alone takes about kStartupSeconds.
        c.timeout = numberOption(c.args, "timeout", kDefaultTimeout, 0.1, 86400.0);
        if ((kReceiverCommands.count(command) || command == "demo") && c.timeout < kMinReceiverTimeout)
            throw UsageError("option --timeout: the start-up exchange with the receiver alone takes about " +
                             secondsText(kStartupSeconds) + " s; give " + secondsText(kMinReceiverTimeout) +
                             " seconds or more");
        // The address is taken last, after all options are known to apply, because it reads --host
        // and --port and removes the operand it uses.
        if (kReceiverCommands.count(command)) takeReceiverAddress(command, c);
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

    // Every command except sim gets its library output separated through the platform streams,
    // depending on --verbose.
    if (command != "sim") {
        const platform::Streams streams = platform::separateLibraryOutput(c.verbose);
        setStreams(streams.out, streams.err);
    }
    setEchoLog(c.verbose);
    // Stop handling is active only while the command runs, and it ends after both streams are
    // flushed.
    platform::startStopHandling(markInterrupted);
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
    std::fflush(err());
    platform::endStopHandling();
    return rc;
}
