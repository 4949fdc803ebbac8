// The rtkhost tool as a user runs it: a child process against the receiver
// simulator and the fake caster on 127.0.0.1. Each connected run takes about
// 5 s (the library's real pauses in the start-up exchange), so the connected
// cases are few and each checks several things.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/cli/tool_runner.h"
#include "tools/sim/caster.h"
#include "tools/sim/recording.h"
#include "tools/sim/simulator.h"

namespace {

// The simulator's state keeps base coordinates in radians, so expected decimal degrees are scaled
// by kPi / 180 before comparing.
constexpr double kPi = 3.14159265358979323846;

using clitest::runTool;
using clitest::ToolRun;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Counts overlapping matches: each search resumes one character after the previous match's start,
// so "aaa" holds "aa" twice.
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Holds at most one simulator per test; sim stays null in tests that never call startSim, and
// TearDown then skips stop(). address(), at() and withOptions() dereference sim, so they need
// startSim first.
class Tool : public ::testing::Test {
  protected:
    // Starts the simulator with these options (NMEA every 200 ms unless
    // the options say otherwise).
    void startSim(rtksim::SimOptions options = {}) {
        // Only an interval equal to the default is replaced, so 4500 passes through unchanged
        // while the default itself cannot be asked for.
        if (options.nmeaIntervalMs == rtksim::SimOptions{}.nmeaIntervalMs) options.nmeaIntervalMs = 200;
        sim = std::make_unique<rtksim::Simulator>(options);
        ASSERT_TRUE(sim->start());
    }
    void TearDown() override {
        if (sim) sim->stop();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(sim->port()); }
    // A command for the simulator: its address right after the command word.
    std::vector<std::string> at(std::vector<std::string> args, const char* timeout = "20") const {
        args.insert(args.begin() + 1, address());
        args.insert(args.end(), {"--timeout", timeout});
        return args;
    }
    // The same with --host and --port.
    std::vector<std::string> withOptions(std::vector<std::string> args, const char* timeout = "20") const {
        // The receiver goes in as --host and --port options after all other arguments instead of
        // as a positional address.
        args.insert(args.end(),
                    {"--host", "127.0.0.1", "--port", std::to_string(sim->port()), "--timeout", timeout});
        return args;
    }

    std::unique_ptr<rtksim::Simulator> sim;
};

TEST_F(Tool, DemoRunsEveryStepOnLoopbackAndExitsZero) {
    // No simulator is started here, so sim stays null; the child gets a 120 s limit.
    const ToolRun r = runTool({"demo", "--seconds", "2"}, std::chrono::seconds(120));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    for (const char* part :
         {"Serial number    SN123456", "Work mode        rover (1)", "Password         ***",
          "Station number     0001", "RTK fixed", "Outcome: baseNtrip, status 0 (accepted)",
          "read back: work mode base, link network (NTRIP)", "3 pages, 20 entries", "REC20.DAT", "DEMO_RTCM3",
          "Disconnected."}) {
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.describe();
    }
    // The demo's password must not reach either stream, nor the simulator's stored one.
    EXPECT_FALSE(contains(r.out + r.err, "demo-password")) << r.describe();
    EXPECT_FALSE(contains(r.out + r.err, "secret")) << "the simulator's stored password leaked\n"
                                                    << r.describe();
    // The library's own diagnostics stay off the tool's standard output.
    EXPECT_FALSE(contains(r.out, "connected to")) << r.describe();
}

TEST_F(Tool, InfoShowsTheStartUpReportsStorageAndNetworkWithMaskedPassword) {
    startSim();
    // --verbose also echoes the library's log lines: they are masked too.
    const ToolRun r = runTool(withOptions({"info", "--verbose"}));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    for (const char* part :
         {"Serial number    SN123456", "Date             2026-12-12", "Caster           127.0.0.1:2101",
          "Password         ***", "Mount point      RTCM3", "Latitude         31.0000000 N",
          "Longitude        121.500000", "Settings         1-0-5-0", "Station number     0001",
          "Storage            total 8.0 GiB", "Network state      1"}) {
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.describe();
    }
    EXPECT_TRUE(contains(r.err, "[library] SDKService::caster: 127.0.0.1")) << r.describe();
    EXPECT_FALSE(contains(r.out + r.err, "secret")) << r.describe();
    // count() reports how many requests of that name the simulator received, so at least one of
    // each shows info asked for storage and network state.
    EXPECT_GE(sim->count("GetDevStorage"), 1);
    EXPECT_GE(sim->count("GetNetState"), 1);
}

TEST_F(Tool, SetBaseNtripSendsDecimalDegreesAsDdmmAndReportsTheOutcome) {
    startSim();
    const ToolRun r = runTool(at({"set", "base-ntrip", "--caster", "127.0.0.5:2102", "--user", "surveyor",
                                  "--password", "hunter2", "--mount", "MP1", "--lat", "30.258333333333333",
                                  "--lon", "0.5W", "--settings", "1,2,3,4", "--json", "-v"}));
    // With --json the whole standard output is exactly the one OUTCOME object and its newline.
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.out,
              "{\"class\":\"OUTCOME\",\"command\":\"set base-ntrip\",\"outcome\":\"baseNtrip\",\"status\":0,"
              "\"accepted\":true}\n")
        << r.describe();
    // The password reaches the receiver, as the state check below shows, yet never appears in the
    // tool's output, even with -v.
    EXPECT_FALSE(contains(r.out + r.err, "hunter2")) << r.describe();
    EXPECT_TRUE(contains(r.err, "[library] sdk setBaseNtrip: SetDeviceParam send")) << r.describe();

    // state() is what the receiver stored after the command; workMode 0 and linkMedium 1 are the
    // values set base-ntrip must leave there.
    const rtksim::SimState st = sim->state();
    EXPECT_EQ(st.workMode, 0);
    EXPECT_EQ(st.linkMedium, 1);
    EXPECT_EQ(st.casterAddress, "127.0.0.5");
    EXPECT_EQ(st.casterPort, 2102);
    EXPECT_EQ(st.casterUser, "surveyor");
    EXPECT_EQ(st.casterPassword, "hunter2");
    EXPECT_EQ(st.mountPoint, "MP1");
    // 30.2583333 deg = 30 deg 15.5 min; 0.5 W = -0.5 deg (the sign survives below one degree).
    EXPECT_NEAR(st.baseLatitude, 30.258333333333333 / 180 * kPi, 1e-9);
    EXPECT_NEAR(st.baseLongitude, -0.5 / 180 * kPi, 1e-9);
    // "--settings 1,2,3,4" arrives as four bytes in the same order.
    EXPECT_EQ(st.baseSettings, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    // Options left out keep the receiver's values.
    EXPECT_NEAR(st.baseValue3, 45.25, 1e-12);
}

TEST_F(Tool, ARefusedConfigurationExitsOneWithTheStatusByte) {
    rtksim::SimOptions options;
    // The simulator answers configuration requests with status 1, which the tool must turn into
    // exit code 1 and the "refused" lines.
    options.statusByte = 1;
    startSim(options);
    const ToolRun r = runTool(at({"set", "base-uhf", "--lat", "31", "--lon", "121"}));
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Outcome: baseUHF, status 1 (refused by the receiver)")) << r.describe();
    EXPECT_TRUE(contains(r.err, "refused (status 1)")) << r.describe();
    // Exactly one SetBaseStation request: the refusal is reported without a second attempt.
    EXPECT_EQ(sim->count("SetBaseStation"), 1);
}

TEST_F(Tool, AWithheldAcknowledgementExitsThreeAfterTheTimeout) {
    rtksim::SimOptions options;
    // withhold names requests the simulator never acknowledges; here only the rover data-link
    // setting goes unanswered.
    options.withhold = {"SetDataLink"};
    startSim(options);
    // The start-up exchange takes about 5 s; --timeout bounds each wait.
    const ToolRun r = runTool(at({"set", "rover-ntrip", "--mount", "MP2"}, "8"));
    // Exit code 3 marks a missing outcome, as opposed to 1 for a refusal or a lost connection.
    EXPECT_EQ(r.exitCode, 3) << r.describe();
    EXPECT_TRUE(contains(r.err, "no outcome \"roverNtrip\" from the receiver within 8 s")) << r.describe();
    EXPECT_FALSE(contains(r.out, "Outcome:")) << r.describe();
    // The unanswered request was sent once and not repeated while waiting.
    EXPECT_EQ(sim->count("SetDataLink"), 1);
}

TEST_F(Tool, FilesListShowsAllTwentyEntriesWithProgress) {
    startSim();
    const ToolRun r = runTool(at({"files", "list", "--json"}));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // The prefix pins the JSON head and every field of the first entry, with 20 entries in all.
    EXPECT_EQ(r.out.rfind("{\"class\":\"FILES\",\"count\":20,\"files\":[{\"name\":\"REC1.DAT\",\"time\":"
                          "\"2025-01-01T08:00:00\",\"bytes\":102400}",
                          0),
              0u)
        << r.describe();
    EXPECT_EQ(countOf(r.out, "\"name\":\"REC"), 20) << r.describe();
    EXPECT_TRUE(contains(r.out, "{\"name\":\"REC20.DAT\"")) << r.describe();
    // Pages of 8, 8 and 4 entries, each announced while it arrives.
    EXPECT_TRUE(contains(r.err, "page 1, 8 entries")) << r.describe();
    // The progress count is cumulative: pages of 8, 8 and 4 entries are announced as 8, 16 and 20,
    // so page 3 says 20.
    EXPECT_TRUE(contains(r.err, "page 3, 20 entries")) << r.describe();
    // Three ListFileDir requests, one per page.
    EXPECT_EQ(sim->count("ListFileDir"), 3);
}

TEST_F(Tool, MonitorPrintsOneLinePerEpochWhenNotOnATerminal) {
    startSim();
    const ToolRun r = runTool(at({"monitor", "--count", "2"}));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // Standard output is a pipe here, so --count 2 gives exactly two newline-ended lines, each
    // with the simulated latitude.
    EXPECT_EQ(countOf(r.out, "\n"), 2) << r.describe();
    EXPECT_EQ(countOf(r.out, "31.0000"), 2) << r.describe();
    EXPECT_TRUE(contains(r.out, " N  121.5000")) << r.describe();
    EXPECT_TRUE(
        contains(r.out, "RTK fixed  sats 12  HDOP 0.9  PDOP 1.6  VDOP 1.3  err 0.009/0.007/0.015 m  age 1 s"))
        << r.describe();
    EXPECT_FALSE(contains(r.out, "\x1b[")) << "no terminal control sequences in a pipe";
}

TEST_F(Tool, AOneCharacterPasswordMasksItsFieldsNotOtherText) {
    startSim();
    const ToolRun r = runTool(at({"set", "rover-ntrip", "--password", "1", "--mount", "MP1", "-v"}));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // The trailing newline proves the whole caster address line survives unmasked.
    EXPECT_TRUE(contains(r.err, "[library] SDKService::caster: 127.0.0.1\n")) << r.describe();
    EXPECT_TRUE(contains(r.out, "password ***, mount point MP1")) << r.describe();
    EXPECT_FALSE(contains(r.out + r.err, "***27")) << r.describe();
    // The receiver still stores the real one-character password.
    EXPECT_EQ(sim->state().casterPassword, "1");
}

TEST_F(Tool, AReceiverThatDropsTheConnectionIsReportedAsLost) {
    rtksim::SimOptions options;
    // The first frame of every connection ends it, so info fails inside the start-up exchange with
    // exit code 1.
    options.dropAfterFrames = 1;  // every connection, on its first frame
    startSim(options);
    const ToolRun r = runTool(at({"info"}));
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(
        contains(r.err, "rtkhost: the connection to " + address() + " was lost during the start-up exchange"))
        << r.describe();
    // Without -v the library's own receive error stays hidden; only the tool's summary line is
    // shown.
    EXPECT_FALSE(contains(r.err, "Receive failed")) << "the library's own lines only with -v\n"
                                                    << r.describe();
}

TEST_F(Tool, AReceiverThatSaysNothingIsToldApartFromOneThatCannotBeReached) {
    rtksim::SimOptions options;
    // The connection succeeds but the receiver never answers GetDeviceParam, so the tool reports
    // silence with exit code 3 instead of a connect failure with exit code 1.
    options.withhold = {"GetDeviceParam"};
    startSim(options);
    const ToolRun r = runTool(at({"info"}, "7"));
    EXPECT_EQ(r.exitCode, 3) << r.describe();
    EXPECT_TRUE(
        contains(r.err, "rtkhost: connected to " + address() + ", but the receiver sent nothing within 7 s"))
        << r.describe();
}

TEST_F(Tool, MonitorMarksAPositionThatStopsComingAsStale) {
    rtksim::SimOptions options;
    // A 4500 ms interval outlasts the 3 s in the stale message, so the tool warns between the
    // epochs and then reports the positions coming again.
    options.nmeaIntervalMs = 4500;
    startSim(options);
    const ToolRun r = runTool(at({"monitor", "--count", "2"}));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(countOf(r.out, "\n"), 2) << r.describe();
    const std::size_t stale = r.err.find("rtkhost: no position report for 3 s (the last one is stale)");
    ASSERT_NE(stale, std::string::npos) << r.describe();
    // The second search starts at the stale line, so the "again" line must come after it.
    EXPECT_NE(r.err.find("rtkhost: position reports again", stale), std::string::npos) << r.describe();
}

// Positions of monitor --json lines, in order.
std::vector<std::string> positions(const std::string& jsonLines) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // Each position runs from a "time" key to just before the next ",\"geoidSeparation\"" key; a
    // "time" key with no such key after it ends the scan, and the next search resumes at that key.
    while ((at = jsonLines.find("\"time\":", at)) != std::string::npos) {
        const std::size_t end = jsonLines.find(",\"geoidSeparation\"", at);
        if (end == std::string::npos) break;
        std::string p = jsonLines.substr(at, end - at);
        // Without the fix fields between the time and the position.
        const std::size_t fix = p.find(",\"mode\"");
        const std::size_t lat = p.find(",\"latitude\"");
        // The span from ",\"mode\"" up to ",\"latitude\"" is cut only when both are found;
        // otherwise the text is kept whole.
        if (fix != std::string::npos && lat != std::string::npos) p.erase(fix, lat - fix);
        out.push_back(p);
        at = end;
    }
    return out;
}

TEST_F(Tool, MonitorRecordsRawBytesThatSimReplayReproduces) {
    startSim();
    // The simulator's port is part of the file name, so runs against different simulators write
    // different files.
    const std::string file =
        (std::filesystem::temp_directory_path() / ("rtkhost-record-" + std::to_string(sim->port()) + ".bin"))
            .string();
    const ToolRun recorded = runTool(at({"monitor", "--count", "3", "--json", "--record", file}));
    ASSERT_EQ(recorded.exitCode, 0) << recorded.describe();
    const std::vector<std::string> original = positions(recorded.out);
    ASSERT_EQ(original.size(), 3u) << recorded.describe();
    // The recorded epochs must differ, otherwise matching replayed positions would prove nothing
    // about their order.
    EXPECT_NE(original[0], original[1]) << "the simulator moves a little between epochs";

    const uint16_t replayPort = clitest::closedPort();
    // A second simulator, as a child process of the tool, replays the recording with a 200 ms NMEA
    // interval on a port from closedPort().
    auto replay = clitest::startTool(
        {"sim", "--port", std::to_string(replayPort), "--replay", file, "--nmea-interval", "200"});
    ASSERT_TRUE(replay);
    // At most 100 polls of 50 ms, about 5 s; if it never listens, the loop just ends and the
    // monitor runs below fail.
    for (int i = 0; i < 100 && !clitest::listening(replayPort); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string replayAt = "127.0.0.1:" + std::to_string(replayPort);
    const ToolRun replayed = runTool({"monitor", replayAt, "--count", "3", "--json"});
    const ToolRun raw = runTool({"monitor", replayAt, "--count", "2", "--raw"});
    // stop() ends the replaying child and returns its run, whose output names the number of
    // replayed epochs.
    const ToolRun simulator = replay->stop();
    ASSERT_EQ(replayed.exitCode, 0) << replayed.describe() << simulator.describe();
    // Replayed positions, stripped of their fix fields like the recorded ones, must match the
    // recorded three in order.
    EXPECT_EQ(positions(replayed.out), original) << replayed.describe();
    EXPECT_TRUE(contains(simulator.out, "replaying 3 NMEA epochs of " + file)) << simulator.describe();

    // --raw: the sentences as received, which are those of the recording.
    ASSERT_EQ(raw.exitCode, 0) << raw.describe();
    std::vector<uint8_t> bytes;
    std::string why;
    ASSERT_TRUE(rtksim::readFile(file, bytes, why)) << why;
    // replayEpochs splits the recording's bytes into per-epoch text; --raw with --count 2 must
    // print exactly the first two epochs, each with one GGA sentence.
    const std::vector<std::string> epochs = rtksim::replayEpochs(bytes);
    ASSERT_GE(epochs.size(), 2u);
    EXPECT_EQ(raw.out, epochs[0] + epochs[1]) << raw.describe();
    EXPECT_EQ(countOf(raw.out, "GGA,"), 2) << raw.describe();
    std::filesystem::remove(file);
}

TEST(ToolWithoutReceiver, ConnectFailureExitsOne) {
    const std::string port = std::to_string(clitest::closedPort());
    // No --timeout here: the refusal must be reported at the first failure.
    const ToolRun r = runTool({"info", "--host", "127.0.0.1", "--port", port});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    // The cause, at the first failure; the library's own lines only with -v.
    EXPECT_TRUE(contains(r.err, "rtkhost: cannot connect to 127.0.0.1:" + port + ": connection refused\n"))
        << r.describe();
    EXPECT_FALSE(contains(r.err, "Connect failed")) << r.describe();
    // The 2.5 s bound stays under the library's 3 s pause, so no retry may happen first.
    EXPECT_LT(r.seconds, 2.5) << "said at once, not after the library's 3 s pause and retries";
}

TEST(ToolWithoutReceiver, SourcetableListsTheCastersMountPoints) {
    rtksim::FakeCaster caster;
    ASSERT_TRUE(caster.start());
    const std::string where = "127.0.0.1:" + std::to_string(caster.port());
    ToolRun r = runTool({"sourcetable", where, "--json", "--timeout", "10"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // The JSON output must begin with the caster's address, the status line, complete set true and
    // 4 mount points from the fake caster's default table.
    EXPECT_EQ(
        r.out.rfind("{\"class\":\"SOURCETABLE\",\"caster\":{\"host\":\"127.0.0.1\",\"port\":" +
                        std::to_string(caster.port()) +
                        "},\"status\":\"SOURCETABLE 200 OK\",\"complete\":true,\"count\":4,\"mountPoints\":[",
                    0),
        0u)
        << r.describe();
    EXPECT_TRUE(
        contains(r.out,
                 "{\"mountPoint\":\"DEMO_RTCM3\",\"identifier\":\"Demo base A\",\"format\":\"RTCM 3.2\","
                 "\"formatDetails\":\"1004(1),1006(10),1012(1),1033(10)\",\"carrier\":2,"
                 "\"navSystem\":\"GPS+GLO\",\"network\":\"DEMO\",\"country\":\"XXX\",\"latitude\":31,"
                 "\"longitude\":121.5,"))
        << r.describe();
    EXPECT_TRUE(contains(r.out, "\"mountPoint\":\"DEMO_CMR\"")) << r.describe();
    ASSERT_EQ(caster.requests().size(), 1u);
    // The tool sent exactly one request, beginning with an HTTP/1.1 GET of the root.
    EXPECT_EQ(caster.requests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);

    // The same caster in plain-text form: a count line and a table header.
    r = runTool({"sourcetable", where, "--timeout", "10"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "4 mount points at " + where)) << r.describe();
    EXPECT_TRUE(contains(r.out, "MOUNT POINT")) << r.describe();
    caster.stop();

    // Once the caster is stopped, a fresh closed port gives a connect failure with exit code 1.
    r = runTool({"sourcetable", "127.0.0.1:" + std::to_string(clitest::closedPort()), "--timeout", "10"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "cannot connect to the caster")) << r.describe();
}

TEST(ToolWithoutReceiver, UsageErrorsExitTwoWithAHelpfulLine) {
    // Each would connect if the mistake went unnoticed: point it at a closed
    // loopback port so that nothing else is ever dialled.
    const std::string port = std::to_string(clitest::closedPort());
    struct Case {
        std::vector<std::string> args;
        const char* message;
        // A null hint means no "Try '...'" line is checked for that case.
        const char* hint;
    } cases[] = {
        {{}, "no command given", "rtkhost --help"},
        {{"fly"}, "unknown command 'fly'", "rtkhost --help"},
        {{"info", "--bogus"}, "unknown option '--bogus'", "rtkhost info --help"},
        {{"info", "--timeout", "soon"}, "option --timeout needs a number", "rtkhost info --help"},
        {{"set"}, "set: missing argument", "rtkhost set --help"},
        {{"set", "hover"}, "set: unknown mode 'hover'", "rtkhost set --help"},
        {{"set", "base-ntrip", "--lat", "91"},
         "option --lat needs decimal degrees from -90 to 90",
         "rtkhost set --help"},
        {{"set", "base-ntrip", "--caster", "caster.example"},
         "option --caster needs a dotted IPv4 address",
         nullptr},
        {{"set", "base-uhf", "--mount", "M"}, "option --mount does not apply to 'set base-uhf'", nullptr},
        {{"set", "rover-ntrip", "--password", std::string(32, 'p')},
         "option --password takes at most 31 characters",
         nullptr},
        {{"set", "base-uhf", "--settings", "1,2,3"}, "option --settings needs four numbers", nullptr},
        {{"set", "base-uhf", "--lat"}, "option --lat needs a value", "rtkhost set --help"},
        {{"files"}, "files: missing argument", "rtkhost files --help"},
        {{"files", "copy"}, "files: unknown action 'copy'", nullptr},
        {{"files", "delete"}, "files delete: name the recordings to delete", nullptr},
        {{"files", "delete", "NINECHARS"},
         "files delete: a recording name has 1 to 8 printable characters",
         nullptr},
        {{"monitor", "--count", "0"}, "option --count needs a whole number from 1", nullptr},
        {{"demo", "--seconds", "61"}, "option --seconds needs a number from 0 to 60", nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        const bool receiverCommand = !args.empty() && args[0] != "fly";
        if (receiverCommand && args[0] != "demo")
            args.insert(args.end(), {"--host", "127.0.0.1", "--port", port});
        std::string line;
        for (const auto& a : args) line += " " + a;
        SCOPED_TRACE(line);
        const ToolRun r = runTool(args, std::chrono::seconds(20));
        // Each mistake must give exit code 2, an "rtkhost: " line on standard error and nothing at
        // all on standard output.
        EXPECT_EQ(r.exitCode, 2) << r.describe();
        EXPECT_TRUE(contains(r.err, std::string("rtkhost: ") + c.message)) << r.describe();
        if (c.hint) {
            EXPECT_TRUE(contains(r.err, std::string("Try '") + c.hint + "'")) << r.describe();
        }
        EXPECT_TRUE(r.out.empty()) << r.describe();
    }
    // Options of the receiver do not apply to the self-contained commands.
    const ToolRun demo = runTool({"demo", "--host", "10.1.2.3"});
    // demo takes no receiver options, which is why the loop above leaves them off its cases.
    EXPECT_EQ(demo.exitCode, 2) << demo.describe();
    EXPECT_TRUE(contains(demo.err, "option --host does not apply to 'demo'")) << demo.describe();
}

TEST(ToolWithoutReceiver, AddressesTimeoutsAndPasswordsAreCheckedBeforeAnythingIsSent) {
    const std::string port = std::to_string(clitest::closedPort());
    // The 32 characters are one more than the 31 the library takes, as the expected messages say.
    const std::string longHost = std::string(28, 'h') + ".com";  // 32 characters
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"info", "--host", "127.0.0.1:" + port},
         "option --host takes a host name or address without a port, not '127.0.0.1:"},
        {{"info", "--host", "[::1]:" + port}, "option --host takes a host name or address without a port"},
        {{"info", "127.0.0.1:" + port, "--host", "127.0.0.1"},
         "info: give the receiver either as HOST[:PORT] or"},
        {{"info", "::1"}, "info: expected the receiver as HOST or HOST:PORT (an IPv6 address in brackets"},
        {{"info", "127.0.0.1:0"}, "info: expected the receiver as HOST or HOST:PORT"},
        {{"info", longHost},
         "info: the host name '" + longHost + "' has 32 characters; the library takes at most 31"},
        {{"monitor", "--host", longHost},
         "option --host: the host name '" + longHost + "' has 32 characters"},
        {{"sourcetable", longHost + ":2101"},
         "sourcetable: the host name '" + longHost + "' has 32 characters"},
        {{"set", "base-uhf", "127.0.0.1:" + port},
         "set: unexpected argument '127.0.0.1:" + port +
             "' (the receiver's address goes right after 'set': "
             "rtkhost set 127.0.0.1:" +
             port + " ...)"},
        {{"files", "127.0.0.1:" + port, "copy"}, "files: unknown action 'copy'"},
        {{"info", "127.0.0.1:" + port, "--timeout", "5"},
         "option --timeout: the start-up exchange with the receiver alone takes about 5.2 s; give 6 seconds "
         "or more"},
        {{"sourcetable", "127.0.0.1:" + port, "--password", "s3cret"},
         "sourcetable takes no --password (it would stay in the shell history)"},
        {{"sourcetable", "127.0.0.1:" + port, "--near", "91,0"},
         "option --near needs LAT,LON in decimal degrees"},
        {{"monitor", "127.0.0.1:" + port, "--raw", "--json"}, "monitor: --raw and --json exclude each other"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const ToolRun r = runTool(c.args, std::chrono::seconds(20));
        // Each case is refused with exit code 2 and its message, which is checked as a part of
        // standard error, not as a whole line.
        EXPECT_EQ(r.exitCode, 2) << r.describe();
        EXPECT_TRUE(contains(r.err, "rtkhost: " + c.message)) << r.describe();
        // Checked for every case, though only the sourcetable --password case passes "s3cret": a
        // refused password is never echoed.
        EXPECT_FALSE(contains(r.err, "s3cret")) << r.describe();
    }
}

TEST(ToolWithoutReceiver, ConnectFailuresWithRetryAndTheLibrarysLinesBehindVerbose) {
    const std::string port = std::to_string(clitest::closedPort());
    // --retry keeps trying (every 3 s, the library's pause) until the timeout.
    ToolRun r = runTool({"monitor", "127.0.0.1:" + port, "--retry", "--timeout", "7"});
    // With --retry the tool still ends with exit code 1 once 7 s have passed, and its single line
    // counts the attempts.
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "rtkhost: cannot connect to 127.0.0.1:" + port + ": connection refused ("))
        << r.describe();
    // The attempt count itself is not pinned; only the " attempts in 7 s)" ending is checked.
    EXPECT_TRUE(contains(r.err, " attempts in 7 s)")) << r.describe();
    EXPECT_GE(r.seconds, 6.9) << r.describe();
    EXPECT_FALSE(contains(r.err, "Connect failed(-1)")) << "the library's own lines only with -v\n"
                                                        << r.describe();

    // An IPv6 literal in brackets, and the library's lines with -v.
    r = runTool({"files", "[::1]:" + port, "list", "-v"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "rtkhost: cannot connect to [::1]:" + port + ": ")) << r.describe();
    // With -v the library's connect failure for the bracketed IPv6 address appears behind the
    // "[library]" prefix.
    EXPECT_TRUE(contains(r.err, "[library] sdk connectDevice: connect to [::1]:" + port + " failed: "))
        << r.describe();
}

// --help exits 0 with the usage line first on standard output, for the tool and for each command
// listed.
TEST(ToolWithoutReceiver, HelpForTheToolAndEachCommand) {
    ToolRun r = runTool({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("usage: rtkhost [options] COMMAND", 0), 0u) << r.describe();
    for (const char* command : {"demo", "sim", "info", "monitor", "set", "files", "sourcetable"}) {
        SCOPED_TRACE(command);
        r = runTool({command, "--help"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_EQ(r.out.rfind(std::string("usage: rtkhost ") + command, 0), 0u) << r.describe();
    }
}

}  // namespace
