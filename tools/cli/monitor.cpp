// monitor: a live view of the receiver's NMEA reports.
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tools/cli/commands.h"
#include "tools/cli/report.h"

namespace rtkcli {

namespace {

// Alternate screen and hidden cursor while the view runs.
constexpr const char* kEnterScreen = "\x1b[?1049h\x1b[?25l";
constexpr const char* kLeaveScreen = "\x1b[?25h\x1b[?1049l";

void restoreTerminal() {
    // Runs on the signal thread right before an immediate exit.
    const ssize_t w = ::write(fileno(out()), kLeaveScreen, std::strlen(kLeaveScreen));
    (void)w;
}

std::string linkStatus(const HostState& s) {
    for (auto it = s.connectEvents.rbegin(); it != s.connectEvents.rend(); ++it) {
        if (it->code == 1000) return "connected";
        if (it->code == 1002 || it->code == 1003) return "connection lost, reconnecting";
    }
    return "connecting";
}

}  // namespace

int runMonitor(const Context& c) {
    if (!c.operands.empty()) throw UsageError("monitor: unexpected argument '" + c.operands[0] + "'");
    const long long count = integerOption(c.args, "count", 0, 1, 1000000000);
    const double duration = numberOption(c.args, "duration", 0, 0.001, 1e7);
    if (int rc = connectReceiver(c.target, c.timeout); rc != kExitOk) {
        disconnectReceiver();
        return rc;
    }
    const bool screen = isatty(fileno(out())) != 0 && !c.json;
    if (screen) {
        setEmergencyHook(restoreTerminal);
        std::fputs(kEnterScreen, out());
    }
    const auto start = std::chrono::steady_clock::now();
    EpochTracker epochs;
    long long emitted = 0;
    uint64_t seenSequence = ~uint64_t{0};
    std::size_t seenEvents = ~std::size_t{0};
    std::string status;
    int rc = kExitOk;
    for (;;) {
        waitFor(
            [&](const HostState& s) {
                return s.sequence != seenSequence || s.connectEvents.size() != seenEvents;
            },
            0.2);
        const HostState s = snapshot();
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (s.interrupted) break;
        const std::string newStatus = linkStatus(s);
        const bool changed =
            s.sequence != seenSequence || s.connectEvents.size() != seenEvents || newStatus != status;
        if (!screen && newStatus != status && !status.empty())
            std::fprintf(stderr, "rtkhost: %s\n", newStatus.c_str());
        seenSequence = s.sequence;
        seenEvents = s.connectEvents.size();
        status = newStatus;
        const bool epoch = epochs.take(s, now);
        if (screen) {
            if (changed || epoch) {
                std::string frame = "\x1b[H";
                for (const std::string& line : monitorView(s, c.target.display(), status))
                    frame += line + "\x1b[K\n";
                frame += "\x1b[J";
                std::fputs(frame.c_str(), out());
                std::fflush(out());
            }
        } else if (epoch) {
            if (c.json) {
                JsonWriter w;
                jsonEpoch(w, s);
                std::fprintf(out(), "%s\n", w.str().c_str());
            } else {
                std::fprintf(out(), "%s\n", epochLine(s).c_str());
            }
            std::fflush(out());
        }
        if (epoch) ++emitted;
        if (count > 0 && emitted >= count) break;
        if (duration > 0 && elapsed >= duration) break;
        if (s.ggaCount == 0 && elapsed >= c.timeout) {
            rc = kExitTimeout;
            break;
        }
    }
    if (screen) {
        std::fputs(kLeaveScreen, out());
        setEmergencyHook(nullptr);
        const HostState s = snapshot();
        for (const std::string& line : monitorView(s, c.target.display(), "stopped"))
            std::fprintf(out(), "%s\n", line.c_str());
        std::fflush(out());
    }
    disconnectReceiver();
    if (rc == kExitTimeout) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", c.timeout);
        errorLine(std::string("no position reports from the receiver within ") + secs + " s");
    }
    return rc;
}

}  // namespace rtkcli
