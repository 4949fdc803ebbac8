// monitor: a live view of the receiver's NMEA reports.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "tools/cli/commands.h"
#include "tools/cli/platform.h"
#include "tools/cli/report.h"

namespace rtkcli {

namespace {

using Clock = std::chrono::steady_clock;

// Alternate screen and hidden cursor while the view runs.
constexpr const char* kEnterScreen = "\x1b[?1049h\x1b[?25l";
constexpr const char* kLeaveScreen = "\x1b[?25h\x1b[?1049l";

// Registered as the emergency hook only while the screen view is up; it writes straight to the
// descriptor because the process exits right after it, with no stdio flush.
void restoreTerminal() {
    // Runs on the stop-handling thread right before an immediate exit.
    platform::writeNow(out(), kLeaveScreen);
}

// Scans connect events newest first. The first event with code 1000 gives "connected", and one
// with 1002 or 1003 gives the reconnecting text. Other codes are skipped, and with none of these
// the result is "connecting". runMonitor compares the result against "connected" as plain text.
std::string linkStatus(const HostState& s) {
    for (auto it = s.connectEvents.rbegin(); it != s.connectEvents.rend(); ++it) {
        if (it->code == 1000) return "connected";
        if (it->code == 1002 || it->code == 1003) return "connection lost, reconnecting";
    }
    return "connecting";
}

// Looks at the three characters after a three-character prefix, so "$GPGGA,..." matches. The
// length test also rejects a bare six-character "$GPGGA".
bool isGga(const std::string& sentence) {
    return sentence.size() > 6 && sentence.compare(3, 3, "GGA") == 0;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

// Checks the options, opens the recording file and connects. It then loops, draining epochs and
// sentences until a count, duration, timeout, loss or interrupt ends it. Teardown runs in a fixed
// order.
int runMonitor(const Context& c) {
    if (!c.operands.empty()) throw UsageError("monitor: unexpected argument '" + c.operands[0] + "'");
    // The loop treats count 0 and duration 0 as no limit, because it tests each one only when it
    // is positive.
    const long long count = integerOption(c.args, "count", 0, 1, 1000000000);
    const double duration = numberOption(c.args, "duration", 0, 0.001, 1e7);
    const bool raw = c.args.has("raw");
    if (raw && c.json) throw UsageError("monitor: --raw and --json exclude each other");
    std::FILE* record = nullptr;
    if (const auto path = c.args.value("record")) {
        if (path->empty()) throw UsageError("option --record needs a file name");
        record = std::fopen(path->c_str(), "wb");
        if (!record) {
            errorLine("cannot write " + *path + ": " + std::strerror(errno));
            return kExitFailure;
        }
    }
    setKeepRawSentences(raw);
    // Armed before connecting: the bytes are kept from the moment the
    // start-up exchange is over, on the library's thread, however late this
    // thread learns of it.
    setRecording(record);
    // On failure, teardown runs in the same order as at the end: disconnect, then disarm the
    // recording, then close the file. The library thread must no longer hold the FILE when it is
    // closed.
    if (int rc = connectReceiver(c.target, c.timeout, c.retry); rc != kExitOk) {
        disconnectReceiver();
        setRecording(nullptr);
        if (record) std::fclose(record);
        return rc;
    }
    // Outside the screen view, output is one line per epoch, or raw sentences. Status changes go
    // to standard error through errorLine.
    const bool screen = platform::isTerminal(out()) && !c.json && !raw;
    if (screen) {
        platform::setEmergencyHook(restoreTerminal);
        std::fputs(kEnterScreen, out());
    }
    const auto start = Clock::now();
    long long emitted = 0;
    uint64_t lastBlock = 0;  // the receive-bytes event that carried the last epoch shown
    // Starting at all ones makes the first pass count as changed, so the screen is drawn at once.
    uint64_t seenSequence = ~uint64_t{0};
    std::size_t seenEvents = ~std::size_t{0};
    std::string status;
    std::optional<Clock::time_point> latestAt;
    std::optional<Clock::time_point> lostSince;
    bool staleNoted = false;
    auto lastDraw = Clock::time_point{};
    int rc = kExitOk;
    for (;;) {
        // Wakes on a new sentence, connect event, raw sentence or epoch. The 0.2 limit lets the
        // stale, redraw, duration and timeout checks run even when nothing arrives.
        waitFor(
            [&](const HostState& s) {
                return s.sentences != seenSequence || s.connectEvents.size() != seenEvents ||
                       !s.rawSentences.empty() || !s.epochs.empty();
            },
            0.2);
        const std::vector<Epoch> epochs = takeEpochs();
        const std::vector<std::string> sentences = raw ? takeRawSentences() : std::vector<std::string>{};
        const HostState s = snapshot();
        const auto now = Clock::now();
        if (s.interrupted) break;
        const std::string newStatus = linkStatus(s);
        const bool changed = s.sentences != seenSequence || s.connectEvents.size() != seenEvents ||
                             newStatus != status || !epochs.empty();
        // Skips the first status, because status starts empty. The initial "connecting" is
        // therefore never printed as a change.
        if (!screen && newStatus != status && !status.empty()) errorLine(newStatus);
        // Keeps the first moment the link was not connected, and clears it once connected. The
        // check at the loop's end therefore measures one unbroken outage.
        lostSince = newStatus == "connected" ? std::nullopt : (lostSince ? lostSince : std::optional(now));
        seenSequence = s.sentences;
        seenEvents = s.connectEvents.size();
        status = newStatus;
        if (!epochs.empty()) latestAt = epochs.back().received;

        bool done = false;
        if (raw) {
            for (const std::string& sentence : sentences) {
                // Counts GGA sentences only. Output stops just before the GGA that would exceed
                // count. With count 2, the sequence GGA, RMC, GGA, GSV, GGA prints the first four.
                if (isGga(sentence) && count > 0 && emitted >= count) {
                    done = true;
                    break;
                }
                if (isGga(sentence)) ++emitted;
                std::fwrite(sentence.data(), 1, sentence.size(), out());
            }
            std::fflush(out());
        } else {
            for (const Epoch& e : epochs) {
                if (count > 0 && emitted >= count) break;
                // Epochs from before the start-up exchange ended have no bytes in the recording.
                // They are neither counted nor shown.
                if (record && !e.afterStartUp) continue;  // not in the recording
                ++emitted;
                // The epoch's bytes arrive in the receive-bytes event after the one counted at its
                // end. For example, bytesEventsAtEnd 41 gives 42, and the wait after the loop
                // waits until bytesEvents reaches 42.
                lastBlock = e.bytesEventsAtEnd + 1;
                if (screen) continue;
                if (c.json) {
                    JsonWriter w;
                    jsonEpoch(w, e);
                    std::fprintf(out(), "%s\n", w.str().c_str());
                } else {
                    std::fprintf(out(), "%s\n", epochLine(e).c_str());
                }
            }
            std::fflush(out());
            if (count > 0 && emitted >= count) done = true;
        }

        const std::optional<double> age = latestAt ? std::optional(seconds(now - *latestAt)) : std::nullopt;
        // Staleness counts only while connected; a lost link is reported through its status
        // instead.
        const bool stale = age && *age >= kStaleSeconds && status == "connected";
        if (!screen && stale && !staleNoted) {
            errorLine("no position report for " + secondsText(kStaleSeconds) + " s (the last one is stale)");
            staleNoted = true;
        } else if (!screen && staleNoted && !epochs.empty()) {
            errorLine("position reports again");
            staleNoted = false;
        }
        // Redraws on any change, and at least once a second so the shown age keeps rising.
        if (screen && (changed || now - lastDraw >= std::chrono::seconds(1))) {
            // Each frame starts from the top-left corner, clears the rest of every line and then
            // everything below. Shorter frames leave no leftovers.
            std::string frame = "\x1b[H";
            for (const std::string& line :
                 monitorView(s.latest, s.epochCount, c.target.display(), status, age))
                frame += line + "\x1b[K\n";
            frame += "\x1b[J";
            std::fputs(frame.c_str(), out());
            std::fflush(out());
            lastDraw = now;
        }
        if (done) break;
        if (duration > 0 && seconds(now - start) >= duration) break;
        // c.timeout also bounds the wait for the first epoch after connecting.
        if (s.epochCount == 0 && seconds(now - start) >= c.timeout) {
            rc = kExitTimeout;
            errorLine("no position reports from the receiver within " + secondsText(c.timeout) + " s");
            break;
        }
        if (lostSince && seconds(now - *lostSince) >= c.timeout) {
            rc = kExitFailure;
            errorLine("the connection to " + c.target.display() + " was lost and not back within " +
                      secondsText(c.timeout) + " s");
            break;
        }
    }
    // Leaves the alternate screen before dropping the hook, then prints a final "stopped" view to
    // the normal screen so it stays visible after exit.
    if (screen) {
        std::fputs(kLeaveScreen, out());
        platform::setEmergencyHook(nullptr);
        const HostState s = snapshot();
        const std::optional<double> age =
            latestAt ? std::optional(seconds(Clock::now() - *latestAt)) : std::nullopt;
        for (const std::string& line :
             monitorView(s.latest, s.epochCount, c.target.display(), "stopped", age))
            std::fprintf(out(), "%s\n", line.c_str());
        std::fflush(out());
    }
    // The bytes of the last epoch shown belong to the recording: its block
    // reaches the receive-bytes callback right after its sentences did.
    if (record && lastBlock > 0) {
        // Polls every 5 ms for at most one second; past that, the recording may lack the last
        // block.
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (snapshot().bytesEvents < lastBlock && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Disconnecting comes first, so no callback writes to the recording after it is disarmed or
    // closed. fclose reports buffered write errors, and they change the result only if it was
    // otherwise success.
    disconnectReceiver();
    setRecording(nullptr);
    if (record && std::fclose(record) != 0) {
        errorLine("cannot write " + *c.args.value("record") + ": " + std::strerror(errno));
        if (rc == kExitOk) rc = kExitFailure;
    }
    return rc;
}

}  // namespace rtkcli
