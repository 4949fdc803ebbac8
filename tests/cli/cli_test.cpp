// The rtkhost tool as a user runs it: a child process against the receiver
// simulator and the fake caster on 127.0.0.1. Each connected run takes about
// 5 s (the library's real pauses in the start-up exchange), so the connected
// cases are few and each checks several things.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tests/cli/tool_runner.h"
#include "tools/sim/caster.h"
#include "tools/sim/simulator.h"

namespace {

using clitest::runTool;
using clitest::ToolRun;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class Tool : public ::testing::Test {
  protected:
    // Starts the simulator with these options (NMEA every 200 ms).
    void startSim(rtksim::SimOptions options = {}) {
        options.nmeaIntervalMs = 200;
        sim = std::make_unique<rtksim::Simulator>(options);
        ASSERT_TRUE(sim->start());
    }
    void TearDown() override {
        if (sim) sim->stop();
    }
    // The receiver options every connected run gets.
    std::vector<std::string> at(std::vector<std::string> args, const char* timeout = "20") const {
        args.insert(args.end(),
                    {"--host", "127.0.0.1", "--port", std::to_string(sim->port()), "--timeout", timeout});
        return args;
    }

    std::unique_ptr<rtksim::Simulator> sim;
};

TEST_F(Tool, DemoRunsEveryStepOnLoopbackAndExitsZero) {
    const ToolRun r = runTool({"demo", "--seconds", "2"}, std::chrono::seconds(120));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    for (const char* part :
         {"Serial number    SN123456", "Work mode        rover (1)", "Password         ***",
          "Station number     0001", "RTK fixed", "Outcome: baseNtrip, status 0 (accepted)",
          "read back: work mode base, link network (NTRIP)", "3 pages, 20 entries", "REC20.DAT", "DEMO_RTCM3",
          "Disconnected."}) {
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.describe();
    }
    EXPECT_FALSE(contains(r.out + r.err, "demo-password")) << r.describe();
    EXPECT_FALSE(contains(r.out + r.err, "secret")) << "the simulator's stored password leaked\n"
                                                    << r.describe();
    // The library's own diagnostics stay off the tool's standard output.
    EXPECT_FALSE(contains(r.out, "connected to")) << r.describe();
}

TEST_F(Tool, InfoShowsTheStartUpReportsStorageAndNetworkWithMaskedPassword) {
    startSim();
    // --verbose also echoes the library's log lines: they are masked too.
    const ToolRun r = runTool(at({"info", "--verbose"}));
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
    EXPECT_GE(sim->count("GetDevStorage"), 1);
    EXPECT_GE(sim->count("GetNetState"), 1);
}

TEST_F(Tool, SetBaseNtripSendsDecimalDegreesAsDdmmAndReportsTheOutcome) {
    startSim();
    const ToolRun r = runTool(at({"set", "base-ntrip", "--caster", "127.0.0.5:2102", "--user", "surveyor",
                                  "--password", "hunter2", "--mount", "MP1", "--lat", "30.258333333333333",
                                  "--lon", "0.5W", "--settings", "1,2,3,4", "--json", "-v"}));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.out,
              "{\"command\":\"set base-ntrip\",\"outcome\":\"baseNtrip\",\"status\":0,\"accepted\":true}\n")
        << r.describe();
    EXPECT_FALSE(contains(r.out + r.err, "hunter2")) << r.describe();
    EXPECT_TRUE(contains(r.err, "[library] sdk setBaseNtrip: SetDeviceParam send")) << r.describe();

    const rtksim::SimState st = sim->state();
    EXPECT_EQ(st.workMode, 0);
    EXPECT_EQ(st.linkMedium, 1);
    EXPECT_EQ(st.casterAddress, "127.0.0.5");
    EXPECT_EQ(st.casterPort, 2102);
    EXPECT_EQ(st.casterUser, "surveyor");
    EXPECT_EQ(st.casterPassword, "hunter2");
    EXPECT_EQ(st.mountPoint, "MP1");
    // 30.2583333 deg = 30 deg 15.5 min; 0.5 W = -0.5 deg (the sign survives below one degree).
    EXPECT_NEAR(st.baseLatitude, 30.258333333333333 / 180 * M_PI, 1e-9);
    EXPECT_NEAR(st.baseLongitude, -0.5 / 180 * M_PI, 1e-9);
    EXPECT_EQ(st.baseSettings, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    // Options left out keep the receiver's values.
    EXPECT_NEAR(st.baseValue3, 45.25, 1e-12);
}

TEST_F(Tool, ARefusedConfigurationExitsOneWithTheStatusByte) {
    rtksim::SimOptions options;
    options.statusByte = 1;
    startSim(options);
    const ToolRun r = runTool(at({"set", "base-uhf", "--lat", "31", "--lon", "121"}));
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Outcome: baseUHF, status 1 (refused by the receiver)")) << r.describe();
    EXPECT_TRUE(contains(r.err, "refused (status 1)")) << r.describe();
    EXPECT_EQ(sim->count("SetBaseStation"), 1);
}

TEST_F(Tool, AWithheldAcknowledgementExitsThreeAfterTheTimeout) {
    rtksim::SimOptions options;
    options.withhold = {"SetDataLink"};
    startSim(options);
    // The start-up exchange takes about 5 s; --timeout bounds each wait.
    const ToolRun r = runTool(at({"set", "rover-ntrip", "--mount", "MP2"}, "8"));
    EXPECT_EQ(r.exitCode, 3) << r.describe();
    EXPECT_TRUE(contains(r.err, "no outcome \"roverNtrip\" from the receiver within 8 s")) << r.describe();
    EXPECT_FALSE(contains(r.out, "Outcome:")) << r.describe();
    EXPECT_EQ(sim->count("SetDataLink"), 1);
}

TEST_F(Tool, FilesListShowsAllTwentyEntriesWithProgress) {
    startSim();
    const ToolRun r = runTool(at({"files", "list", "--json"}));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.out.rfind("{\"total\":20,\"files\":[{\"name\":\"REC1.DAT\",\"date\":\"2025-01-01 "
                          "08:00:00\",\"size\":102400}",
                          0),
              0u)
        << r.describe();
    EXPECT_EQ(countOf(r.out, "\"name\":\"REC"), 20) << r.describe();
    EXPECT_TRUE(contains(r.out, "{\"name\":\"REC20.DAT\"")) << r.describe();
    // Pages of 8, 8 and 4 entries, each announced while it arrives.
    EXPECT_TRUE(contains(r.err, "page 1, 8 entries")) << r.describe();
    EXPECT_TRUE(contains(r.err, "page 3, 20 entries")) << r.describe();
    EXPECT_EQ(sim->count("ListFileDir"), 3);
}

TEST_F(Tool, MonitorPrintsOneLinePerEpochWhenNotOnATerminal) {
    startSim();
    const ToolRun r = runTool(at({"monitor", "--count", "2"}));
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(countOf(r.out, "\n"), 2) << r.describe();
    EXPECT_EQ(countOf(r.out, "31.0000"), 2) << r.describe();
    EXPECT_TRUE(contains(r.out, " N  121.5000")) << r.describe();
    EXPECT_TRUE(
        contains(r.out, "RTK fixed  sats 12  HDOP 0.9  PDOP 1.6  VDOP 1.3  err 0.009/0.007/0.015 m  age 1 s"))
        << r.describe();
    EXPECT_FALSE(contains(r.out, "\x1b[")) << "no terminal control sequences in a pipe";
}

TEST(ToolWithoutReceiver, ConnectFailureExitsOne) {
    const ToolRun r = runTool(
        {"info", "--host", "127.0.0.1", "--port", std::to_string(clitest::closedPort()), "--timeout", "5"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "cannot connect to 127.0.0.1:")) << r.describe();
}

TEST(ToolWithoutReceiver, SourcetableListsTheCastersMountPoints) {
    rtksim::FakeCaster caster;
    ASSERT_TRUE(caster.start());
    const std::string where = "127.0.0.1:" + std::to_string(caster.port());
    ToolRun r = runTool({"sourcetable", where, "--json", "--timeout", "10"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.out.rfind("{\"caster\":\"" + where + "\",\"count\":4,\"mountPoints\":[", 0), 0u)
        << r.describe();
    EXPECT_TRUE(contains(r.out,
                         "{\"mountPoint\":\"DEMO_RTCM3\",\"format\":\"RTCM 3.2\","
                         "\"details\":\"1004(1),1006(10),1012(1),1033(10)\",\"latitude\":\"31.00\","
                         "\"longitude\":\"121.50\"}"))
        << r.describe();
    EXPECT_TRUE(contains(r.out, "\"mountPoint\":\"DEMO_CMR\"")) << r.describe();
    ASSERT_EQ(caster.requests().size(), 1u);
    EXPECT_EQ(caster.requests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);

    r = runTool({"sourcetable", where, "--timeout", "10"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "4 mount points at " + where)) << r.describe();
    EXPECT_TRUE(contains(r.out, "MOUNT POINT")) << r.describe();
    caster.stop();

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
        EXPECT_EQ(r.exitCode, 2) << r.describe();
        EXPECT_TRUE(contains(r.err, std::string("rtkhost: ") + c.message)) << r.describe();
        if (c.hint) {
            EXPECT_TRUE(contains(r.err, std::string("Try '") + c.hint + "'")) << r.describe();
        }
        EXPECT_TRUE(r.out.empty()) << r.describe();
    }
    // Options of the receiver do not apply to the self-contained commands.
    const ToolRun demo = runTool({"demo", "--host", "10.1.2.3"});
    EXPECT_EQ(demo.exitCode, 2) << demo.describe();
    EXPECT_TRUE(contains(demo.err, "option --host does not apply to 'demo'")) << demo.describe();
}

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
