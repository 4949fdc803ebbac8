// rtkhost-sim: runs the receiver simulator on 127.0.0.1 until SIGINT or SIGTERM.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "tools/sim/simulator.h"
#include "tools/sim/wire.h"

namespace {

#if defined(_WIN32)
// Windows: Ctrl+C and Ctrl+Break arrive as SIGINT/SIGBREAK on a thread of the
// runtime; the main thread looks for them every 100 ms.
volatile std::sig_atomic_t g_stop = 0;
// Only stores to a sig_atomic_t, one of the few things a signal handler may do; waitForStopSignal
// polls the flag.
void onStopSignal(int) {
    g_stop = 1;
}
// On Windows nothing is blocked: handlers are installed for SIGINT, SIGTERM and SIGBREAK instead.
void blockStopSignals() {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGBREAK, onStopSignal);
}
void waitForStopSignal() {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
#else
// Block the stop signals before any thread starts, so that every thread
// inherits the mask and only sigwait in waitForStopSignal() receives them.
sigset_t g_stopSignals;
// The mask applies to the calling thread, and threads created afterwards inherit it, so this must
// run before the simulator starts its threads.
void blockStopSignals() {
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
}
void waitForStopSignal() {
    int sig = 0;
    // Returns once SIGINT or SIGTERM is pending; which one arrived is not used.
    sigwait(&g_stopSignals, &sig);
}
#endif

constexpr const char* kUsage =
    "usage: rtkhost-sim [options]\n"
    "A GNSS RTK receiver stand-in on 127.0.0.1.\n"
    "  --port P            TCP port to listen on (default 0: any free port)\n"
    "  --files N           recordings in the directory at start (default 20)\n"
    "  --nmea-interval MS  interval of the GGA/GSA/GST bursts (default 1000)\n"
    "  --drop-after N      close each connection on its Nth received frame\n"
    "  --withhold NAME     never answer this command (repeatable), e.g. SetDataLink\n"
    "  --split K           send every write in pieces of K bytes\n"
    "  --status S          status byte of one-byte status replies (default 0)\n"
    "  --talker GP|GN      talker of the NMEA sentences (default GP)\n"
    "  --verbose           print every received unit and every reply\n"
    "  --help              show this text\n";

// Exit status 2 marks a usage error, apart from 1 for a failed listen and 0 for a normal stop.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "rtkhost-sim: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

long parseNumber(const std::string& option, const std::string& text, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // An empty text is refused explicitly since strtol reads it as 0 with end at the terminator;
    // trailing text, overflow and values outside lo..hi are refused too, and the message names the
    // allowed range.
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        usageError(option + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                   ", not '" + text + "'");
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    rtksim::SimOptions opt;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // A "--name=value" argument is split at its first '=' into name and value; other options
        // take their value from the following argument.
        if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        // Returns the inline value if there was one, otherwise consumes the next argv entry, or
        // stops with a usage error when none is left.
        auto next = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= argc) usageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--port") {
            opt.port = static_cast<uint16_t>(parseNumber(arg, next(), 0, 65535));
        } else if (arg == "--files") {
            opt.fileCount = static_cast<int>(parseNumber(arg, next(), 0, 65535));
        } else if (arg == "--nmea-interval") {
            opt.nmeaIntervalMs = static_cast<int>(parseNumber(arg, next(), 1, 3600000));
        } else if (arg == "--drop-after") {
            opt.dropAfterFrames = static_cast<int>(parseNumber(arg, next(), 0, 1000000000));
        } else if (arg == "--withhold") {
            const std::string name = next();
            // Names are checked against the commands the simulator knows, so a misspelt name fails
            // at start instead of withholding nothing.
            if (!rtksim::isCommandName(name)) usageError("unknown command name '" + name + "'");
            opt.withhold.push_back(name);
        } else if (arg == "--split") {
            opt.splitWrites = static_cast<std::size_t>(parseNumber(arg, next(), 0, 65536));
        } else if (arg == "--status") {
            opt.statusByte = static_cast<uint8_t>(parseNumber(arg, next(), 0, 255));
        } else if (arg == "--talker") {
            opt.talker = next();
            if (opt.talker != "GP" && opt.talker != "GN") usageError("--talker must be GP or GN");
        } else if (arg == "--verbose" && !hasValue) {
            opt.verbose = true;
        } else {
            usageError("unknown option '" + std::string(argv[i]) + "'");
        }
    }

    // Must come before Simulator::start so that all of its threads inherit the blocked mask.
    blockStopSignals();

    rtksim::Simulator sim(opt);
    if (!sim.start()) {
        // errno is reported as the failed start left it.
        std::fprintf(stderr, "rtkhost-sim: cannot listen on 127.0.0.1:%u: %s\n",
                     static_cast<unsigned>(opt.port), std::strerror(errno));
        return 1;
    }
    // Prints the port actually bound, which differs from --port when that is 0; the flush makes
    // the line reach a pipe at once.
    std::printf("rtkhost-sim listening on 127.0.0.1:%u\n", static_cast<unsigned>(sim.port()));
    std::fflush(stdout);

    waitForStopSignal();
    // Runs once a stop signal has arrived, before main returns.
    sim.stop();
    return 0;
}
