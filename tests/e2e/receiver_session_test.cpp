// The whole library against the receiver simulator: handshake, every
// configuration's command sequence and outcome, reads, directory paging,
// heartbeat, reconnection, faults and re-entrant callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "api/rtkhost.h"
#include "socket/timing.h"
#include "tests/api/host_recorder.h"
#include "tests/support/fake_peer.h"
#include "tools/sim/receiver.h"
#include "tools/sim/simulator.h"

namespace {

using namespace std::chrono_literals;
using rtktest::HostRecorder;

// The one recorder shared by the whole process. Every test clears it in SetUp and TearDown so
// events never carry over.
HostRecorder& rec() {
    return HostRecorder::instance();
}

// Names of the units the simulator received, in order (frames by command
// name, the output packet as "OutputConfig", texts by their first line).
std::vector<std::string> unitNames(const rtksim::Simulator& sim) {
    std::vector<std::string> out;
    for (const auto& r : sim.received()) {
        if (r.kind == rtksim::Received::Text) {
            // Text units are named by their first line: "log gpgga ontime 1\r\n..." becomes "log
            // gpgga ontime 1".
            out.push_back(r.name.substr(0, r.name.find('\r')));
        } else {
            out.push_back(r.name);
        }
    }
    return out;
}

std::vector<std::string> withoutHeartbeats(std::vector<std::string> names) {
    // Heartbeats are sent on a timer and can fall anywhere in a sequence, so sequence comparisons
    // leave them out.
    std::erase(names, "SetHeartBeat");
    return names;
}

class Session : public ::testing::Test {
  protected:
    // scale_ is handed to rtk::setTimeScale. RealTimeSession passes 1.0 for real timing.
    explicit Session(double scale = 0.01) : scale_(scale) {}

    void SetUp() override {
        rtk::setTimeScale(scale_);
        rec().clear();
        rec().registerAll();
        options.nmeaIntervalMs = 50;
    }
    void TearDown() override {
        // The library disconnects and shuts down before the simulator stops. The scale is reset to
        // 1.0 so it does not leak into later tests.
        disConnectDevice();
        unInit();
        HostRecorder::unregisterAll();
        rec().clear();
        if (sim) sim->stop();
        rtk::setTimeScale(1.0);
    }

    // Starts the simulator, connects and waits for "connect success".
    void connect() {
        // The simulator is built from options, so a test must set options before calling
        // connect().
        sim = std::make_unique<rtksim::Simulator>(options);
        ASSERT_TRUE(sim->start());
        ASSERT_EQ(init(), 0);
        setDeviceAddress("127.0.0.1", sim->port());
        connectDevice();
        ASSERT_TRUE(rec().waitForCount("connect", "connect success", 1, 10s));
        // The receiver has taken the whole handshake once it streams.
        ASSERT_TRUE(sim->waitFor([](const rtksim::Simulator& s) { return s.streaming(); }, 5s));
    }

    // Runs `action`, waits for the result text, returns its value.
    int64_t outcome(const std::function<void()>& action, const std::string& text) {
        // The count is taken before the action, so an earlier result with the same text is not
        // mistaken for this one. INT64_MIN marks a timeout and cannot be confused with outcomes
        // such as 0, 1 or -1.
        const int before = rec().count("result", text);
        action();
        if (!rec().waitForCount("result", text, before + 1, 5s)) return INT64_MIN;
        // Reads the latest "result" event. This assumes no other result lands between the wait and
        // this read.
        return rec().of("result").back().value;
    }

    rtksim::SimOptions options;
    std::unique_ptr<rtksim::Simulator> sim;
    double scale_;
};

TEST_F(Session, HandshakeAsksInOrderAndSwitchesNmeaOutputOn) {
    connect();
    const std::vector<std::string> expected = {
        "GetDeviceParam", "GetDataLink",        "GetBaseStation",     "GetCustomMade",
        "OutputConfig",   "log gpgga ontime 1", "log gpgsa ontime 1", "log gpgst ontime 1"};
    // The handshake's units arrive over time, so the test waits for eight non-heartbeat units
    // before comparing them in order.
    ASSERT_TRUE(sim->waitFor(
        [&](const rtksim::Simulator& s) { return withoutHeartbeats(unitNames(s)).size() >= 8; }, 5s));
    EXPECT_EQ(withoutHeartbeats(unitNames(*sim)), expected);
    EXPECT_EQ(rec().count("mainframe"), 1);
    EXPECT_EQ(rec().count("caster"), 1);
    EXPECT_EQ(rec().count("location"), 1);
    ASSERT_TRUE(rec().waitForCount("station", "", 1, 5s));
    // NMEA flows once the output is on.
    ASSERT_TRUE(rec().waitForCount("gga", "", 2, 5s));
    ASSERT_TRUE(rec().waitForCount("gsa", "", 1, 5s));
    ASSERT_TRUE(rec().waitForCount("gst", "", 1, 5s));
    const auto raw = rec().of("rawGga").front();
    EXPECT_EQ(raw.text.substr(0, 6), "$GPGGA");
    EXPECT_EQ(raw.text.substr(raw.text.size() - 2), "\r\n");
    // rawGga's value is the sentence's byte length, including the trailing CRLF.
    EXPECT_EQ(raw.value, static_cast<int64_t>(raw.text.size()));
    EXPECT_GE(rec().count("log", "ggac::timeUTC"), 1);
    EXPECT_EQ(rec().count("log", "SDKService::location GGAHz"), 1);
}

struct ConfigCase {
    const char* name;
    std::function<void()> action;
    std::vector<std::string> commands;
    const char* result;
};

// All cases share one connection and run in order, so receiver state builds up. The final checks
// see the recording started by startStaticFile, REC1 deleted, and the station number set by
// roverUHF.
TEST_F(Session, EachConfigurationRunsItsSequenceToItsOutcome) {
    connect();
    const std::vector<ConfigCase> cases = {
        {"baseUHF",
         [] { setBaseUHF(3015.5, 11030.25, 1.5, 2.5, 3.5, 1, 2, 3, 4); },
         {"SetDeviceParam", "SetBaseStation"},
         "baseUHF"},
        {"baseNtrip",
         [] {
             setBaseNtrip("127.0.0.2", 2101, "user", "pass", "MOUNT1", 0, 3015.5, 11030.25, 0, 0, 0, 1, 1, 1,
                          1);
         },
         {"SetDeviceParam", "SetDataLink", "SetBaseStation"},
         "baseNtrip"},
        {"roverUHF", [] { setRoverUHF("ST000042"); }, {"SetDeviceParam", "SetCustomMade"}, "roverUHF"},
        {"roverNtrip",
         [] { setRoverNtrip("127.0.0.3", 2102, "u", "p", "M2"); },
         {"SetDeviceParam", "SetDataLink"},
         "roverNtrip"},
        {"staticWorkMode", [] { setStaticWorkMode(); }, {"SetDeviceParam"}, "staticWorkMode"},
        {"roverNtrips",
         [] {
             setRoverNtrips("127.0.0.4", 2103, "u", "p", "M3", 12345, -3015.5, -11030.25, 0, 0, 0, 0, 0, 0,
                            0);
         },
         {"SetDeviceParam", "SetDataLink", "SetBaseStation"},
         "roverNtrips"},
        {"staticNtrip",
         [] { setStaticNtrip("127.0.0.5", 2104, "u", "p", "M4", 0, 3015.5, 11030.25, 0, 0, 0, 0, 0, 0, 0); },
         {"SetDeviceParam", "SetDataLink", "SetBaseStation"},
         "staticNtrip"},
        {"startStaticFile",
         [] { startStaticFile("REC00001", 7, 1, 2); },
         {"SetStaticFileParam", "CreateStaticFile"},
         "startStaticFile"},
        {"stopStaticFile", [] { stopStaticFile(); }, {"StopFileRecord"}, "stopStaticFile"},
        {"deleteStaticFile",
         [] {
             const char* names[] = {"REC1"};
             deleteStaticFileList(names, 1);
         },
         {"DeleteStaticFile"},
         "deleteStaticFile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case leaves only this configuration's units for comparison.
        sim->clearReceived();
        EXPECT_EQ(outcome(c.action, c.result), 0);
        EXPECT_EQ(withoutHeartbeats(unitNames(*sim)), c.commands);
    }
    const rtksim::SimState st = sim->state();
    EXPECT_EQ(st.recordingName, "REC00001");
    EXPECT_EQ(st.files.size(), 20u) << "REC00001 added, REC1 deleted";
    EXPECT_EQ(st.stationNumber, "ST000042");
}

TEST_F(Session, ConfigurationValuesReachTheReceiver) {
    connect();
    ASSERT_EQ(outcome(
                  [] {
                      setBaseNtrip("127.1.2.3", 4545, "surveyor.with.a.long.name", "secret",
                                   "A_LONG_MOUNT_POINT_NAME_OF_40_CHARS_XYZ", 0, 3015.5, -11030.25, 10.5, 0,
                                   0, 1, 2, 3, 4);
                  },
                  "baseNtrip"),
              0);
    const rtksim::SimState st = sim->state();
    EXPECT_EQ(st.workMode, 0);
    EXPECT_EQ(st.linkMedium, 1);
    EXPECT_EQ(st.casterAddress, "127.1.2.3");
    EXPECT_EQ(st.casterPort, 4545);
    EXPECT_EQ(st.casterUser, "surveyor.with.a.long.name");
    EXPECT_EQ(st.casterPassword, "secret");
    EXPECT_TRUE(st.longCredentials);
    // The mount point arrives cut to its first 30 characters.
    EXPECT_EQ(st.mountPoint, std::string("A_LONG_MOUNT_POINT_NAME_OF_40_CHARS_XYZ").substr(0, 30));
    // Base coordinates reach the receiver in radians. 3015.5 in ddmm is 30 + 15.5/60 degrees,
    // times pi/180. A negative longitude keeps its sign.
    EXPECT_NEAR(st.baseLatitude, (30 + 15.5 / 60) / 180 * std::numbers::pi, 1e-12);
    EXPECT_NEAR(st.baseLongitude, -(110 + 30.25 / 60) / 180 * std::numbers::pi, 1e-12);
    EXPECT_EQ(st.baseSettings, (std::array<uint8_t, 4>{1, 2, 3, 4}));

    // Read back through the library: the data link as the receiver holds it.
    rec().clear();
    readCaster();
    ASSERT_TRUE(rec().waitForCount("caster", "127.1.2.3", 1, 5s));
    EXPECT_EQ(rec().of("caster").back().value, 4545);
    EXPECT_EQ(rec().of("caster").back().detail,
              "surveyor.with.a.long.name:secret@" +
                  std::string("A_LONG_MOUNT_POINT_NAME_OF_40_CHARS_XYZ").substr(0, 30));
}

TEST_F(Session, StatusByteIsPassedOnAndCustomMadeAlwaysReportsRoverUhf) {
    options.statusByte = 1;
    connect();
    // With statusByte 1 the outcomes carry the receiver's status byte 1 instead of 0.
    EXPECT_EQ(outcome([] { setBaseUHF(0, 0, 0, 0, 0, 0, 0, 0, 0); }, "baseUHF"), 1);
    EXPECT_EQ(outcome([] { startStaticFile("", 0, 0, 0); }, "startStaticFile"), 1);
    // An empty name goes out as eight 0xFF bytes.
    std::vector<uint8_t> createPayload;
    // Keeps the payload of the last CreateStaticFile unit. Its first 8 of 10 bytes are the name.
    for (const auto& r : sim->received()) {
        if (r.name == "CreateStaticFile") createPayload = r.payload;
    }
    ASSERT_EQ(createPayload.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(createPayload.begin(), createPayload.begin() + 8),
              std::vector<uint8_t>(8, 0xFF));
    // The station-number acknowledgement ends any mode as roverUHF.
    EXPECT_EQ(outcome([] { setRoverUHF("1"); }, "roverUHF"), 0);
}

TEST_F(Session, ReadsReachTheirCallbacks) {
    connect();
    rec().clear();
    readMainframe();
    readNetConnState();
    readDevStorage();
    readStaticFileState();
    readStationNumber();
    readLoction();
    // The six reads go out back to back. The wait ends once every matching callback has fired at
    // least once, in any order.
    ASSERT_TRUE(rec().waitFor(
        [] {
            return rec().count("mainframe") && rec().count("net") && rec().count("storage") &&
                   rec().count("staticFile") && rec().count("station") && rec().count("location");
        },
        5s));
    const rtksim::SimState st = sim->state();
    EXPECT_EQ(rec().of("mainframe").back().text, st.serialNumber);
    EXPECT_EQ(rec().of("net").back().value, st.netState);
    EXPECT_EQ(rec().of("storage").back().text,
              std::to_string(st.storageTotal) + "/" + std::to_string(st.storageFree));
    EXPECT_EQ(rec().count("log", "SDKService::devStorage"), 1);
    // Outside the handshake a device-parameter reply sends nothing.
    EXPECT_EQ(sim->count("GetDataLink"), 1);
}

struct ListingCase {
    int files;
    std::vector<int64_t> pages;
    std::vector<uint32_t> offsets;
};

TEST_F(Session, DirectoryListingPagesBy8AndJoinsThePages) {
    // Twenty files arrive in pages of 8, 8 and 4 at offsets 0, 8 and 16. With 16 files the last
    // full page still prompts a request at 16, which answers with an empty page. No files gives a
    // single empty page.
    for (const ListingCase& c : {ListingCase{20, {8, 8, 4}, {0, 8, 16}},
                                 ListingCase{16, {8, 8, 0}, {0, 8, 16}}, ListingCase{0, {0}, {0}}}) {
        SCOPED_TRACE(c.files);
        options.fileCount = c.files;
        connect();
        rec().clear();
        sim->clearReceived();
        readStaticFileListAll();
        ASSERT_TRUE(rec().waitForCount("listAll", "", 1, 5s));
        std::vector<int64_t> pages;
        std::string joined;
        for (const auto& e : rec().of("list")) {
            pages.push_back(e.value);
            // Empty pages are left out of the join, so no stray ';' appears.
            if (!e.text.empty()) joined += (joined.empty() ? "" : ";") + e.text;
        }
        EXPECT_EQ(pages, c.pages);
        std::vector<uint32_t> offsets;
        for (const auto& r : sim->received()) {
            if (r.name == "ListFileDir")
                offsets.push_back(static_cast<uint32_t>(r.payload[1] | (r.payload[2] << 8)));
        }
        EXPECT_EQ(offsets, c.offsets);
        const auto all = rec().of("listAll");
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].value, c.files);
        EXPECT_EQ(all[0].text, joined);
        EXPECT_EQ(rec().count("log", "sdk ListFileDir"), static_cast<int>(c.offsets.size()));
        // Each case needs a fresh library and simulator. SetUp resets the NMEA interval, and
        // fileCount is set again at the top of the loop.
        TearDown();
        SetUp();
    }
}

TEST_F(Session, WithheldAcknowledgementStopsTheSequenceButLaterRepliesAreHandled) {
    connect();
    sim->withhold("SetDataLink");
    sim->clearReceived();
    setBaseNtrip("127.0.0.9", 2101, "u", "p", "M", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(sim->waitFor([](const rtksim::Simulator& s) { return s.count("SetDataLink") == 1; }, 5s));
    // A short pause gives a wrongly sent SetBaseStation or result time to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec().count("result", "baseNtrip"), 0);
    EXPECT_EQ(sim->count("SetBaseStation"), 0);
    readMainframe();
    // The count of two includes the handshake's mainframe report. The read still gets its reply
    // while the configuration waits on the withheld acknowledgement.
    ASSERT_TRUE(rec().waitForCount("mainframe", "", 2, 5s));
}

TEST_F(Session, CallbackMayCallAnExportFromInsideACallback) {
    connect();
    // Static because the callback is a captureless lambda passed as a plain function pointer. It
    // replaces the recorder's mainframe callback.
    static std::atomic<int> calls{0};
    calls = 0;
    setOnMainframe([](uint32_t, uint32_t, const char*, uint8_t, uint32_t, uint32_t, uint32_t, const char*,
                      double, double) {
        ++calls;
        readCaster();  // from the polling thread, inside the dispatch
    });
    rec().clear();
    readMainframe();
    // A caster event proves readCaster, called inside the dispatch, neither deadlocked nor was
    // lost.
    ASSERT_TRUE(rec().waitForCount("caster", "", 1, 5s));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(Session, ReconnectionRunsTheWholeHandshakeAgain) {
    connect();
    ASSERT_TRUE(sim->waitFor([](const rtksim::Simulator& s) { return s.heartbeats() >= 1; }, 5s));
    sim->dropConnection();
    ASSERT_TRUE(rec().waitForCount("connect", "connect success", 2, 10s));
    // The drop is reported exactly once as "Receive failed" with value 1003, before the reconnect.
    EXPECT_EQ(rec().count("connect", "Receive failed", 1003), 1);
    EXPECT_EQ(sim->connections(), 2);
    // A second OutputConfig shows the whole handshake ran again on the new connection.
    EXPECT_EQ(sim->count("OutputConfig"), 2);
    // The heartbeat carries on across the reconnection.
    const int beats = sim->heartbeats();
    ASSERT_TRUE(sim->waitFor([&](const rtksim::Simulator& s) { return s.heartbeats() > beats; }, 5s));
    disConnectDevice();
    const int after = sim->heartbeats();
    std::this_thread::sleep_for(300ms);  // three scaled periods
    EXPECT_EQ(sim->heartbeats(), after) << "no heartbeat after disConnectDevice";
}

TEST_F(Session, ListThatDoesNotFitIsRefusedAndNothingIsSent) {
    connect();
    sim->clearReceived();
    // 511 names of eight characters do not fit, while 510 do. Both refusals are counted right
    // after the calls without waiting, so the result is reported before the export returns.
    std::vector<std::string> storage(511, "NAME0001");
    std::vector<const char*> names;
    for (const auto& s : storage) names.push_back(s.c_str());
    EXPECT_EQ(deleteStaticFileList(names.data(), static_cast<int32_t>(names.size())), -1);
    const char* tooLong[] = {"NAME00001"};
    EXPECT_EQ(deleteStaticFileList(tooLong, 1), -1);
    EXPECT_EQ(rec().count("result", "deleteStaticFile", -1), 2);
    std::this_thread::sleep_for(50ms);
    // A 50 ms grace period before confirming no DeleteStaticFile reached the receiver.
    EXPECT_EQ(sim->count("DeleteStaticFile"), 0);
    EXPECT_EQ(deleteStaticFileList(names.data(), 510), 0);
    ASSERT_TRUE(
        sim->waitFor([](const rtksim::Simulator& s) { return s.count("DeleteStaticFile") == 1; }, 5s));
}

// A unit cut by a dropped link, or stray bytes left at its end, belong to no
// unit of the next connection: its handshake runs through as on a fresh
// stream.
TEST_F(Session, ADroppedLinkLeavesNothingOfItsStreamToTheNextConnection) {
    struct Case {
        const char* name;
        std::function<void(rtksim::Simulator&)> fault;
    };
    const auto bytes = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    const Case cases[] = {
        {"a GGA sentence cut before its checksum",
         [&](rtksim::Simulator& s) { s.sendThenDrop(bytes("$GPGGA,123519.00,3100.0000000,N,12130.0")); }},
        {"a reply frame cut in the middle",
         [](rtksim::Simulator& s) {
             // Cutting the next GetDeviceParam reply, then calling readMainframe so that reply is
             // sent and cut.
             s.cutReplyAndDrop("GetDeviceParam");
             readMainframe();
         }},
        {"a stray \"$\"", [&](rtksim::Simulator& s) { s.sendThenDrop(bytes("$")); }},
        {"a stray \"$$\" and a frame header",
         [&](rtksim::Simulator& s) { s.sendThenDrop(bytes("$$VC\x7f")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        c.fault(*sim);
        ASSERT_TRUE(rec().waitForCount("connect", "Receive failed", 1, 10s));
        ASSERT_TRUE(rec().waitForCount("connect", "connect success", 2, 10s)) << "the new stream was spoilt";
        // Two mainframe events means each handshake's device-parameter reply was parsed, including
        // the one after the fault.
        EXPECT_EQ(rec().count("mainframe"), 2);
        TearDown();
        SetUp();
    }
}

// Stray bytes in front of a reply cost only themselves: the reply behind
// them is still found ("$", "$$", a sentence cut at its "*").
TEST_F(Session, StrayBytesBeforeAReplyCostOnlyThemselves) {
    connect();
    const std::vector<std::string> strays = {"xyz\r\n", "$", "$$", "$GP", "$$VC\x7f\x00", "$GPGGA,1*"};
    int expected = rec().count("mainframe");
    for (const std::string& stray : strays) {
        SCOPED_TRACE(stray);
        sim->injectStray(std::vector<uint8_t>(stray.begin(), stray.end()));
        readMainframe();
        ++expected;
        EXPECT_TRUE(rec().waitForCount("mainframe", "", expected, 5s));
        // The expected count is reset from the actual count after each stray. One extra event
        // therefore does not throw off the later cases.
        expected = rec().count("mainframe");
    }
}

// Every command of a configuration carries what the host gave to the export,
// also when a reply to an earlier request arrives in between: the end of the
// handshake, or a read still under way. The callbacks still report the
// replies.
TEST_F(Session, ConfigurationCarriesTheHostsValuesWhateverRepliesArriveInBetween) {
    {
        SCOPED_TRACE("station number right after connect success");
        options.nmeaIntervalMs = 1000;
        sim = std::make_unique<rtksim::Simulator>(options);
        ASSERT_TRUE(sim->start());
        // The old number is kept to check that the late reply is still reported with its own
        // value, while the configuration still writes the host's new number.
        const std::string old = sim->state().stationNumber;
        // The handshake's station-number reply arrives after "connect success",
        // right before the acknowledgement of the host's configuration.
        sim->answerLate("GetCustomMade", "SetDeviceParam");
        ASSERT_EQ(init(), 0);
        setDeviceAddress("127.0.0.1", sim->port());
        connectDevice();
        ASSERT_TRUE(rec().waitForCount("connect", "connect success", 1, 10s));
        EXPECT_EQ(outcome([] { setRoverUHF("00000042"); }, "roverUHF"), 0);
        EXPECT_EQ(sim->state().stationNumber, "00000042");
        ASSERT_EQ(rec().count("station"), 1);
        EXPECT_EQ(rec().of("station")[0].text, old) << "the reply is still reported";
        TearDown();
        SetUp();
    }
    {
        SCOPED_TRACE("a data-link reply in flight");
        connect();
        const rtksim::SimState before = sim->state();
        // The data-link reply to readCaster is held until just before the SetDeviceParam
        // acknowledgement, so it lands in the middle of roverNtrip.
        sim->answerLate("GetDataLink", "SetDeviceParam");
        rec().clear();
        readCaster();
        EXPECT_EQ(
            outcome([] { setRoverNtrip("127.0.0.9", 2102, "newuser", "newpass", "NEWMOUNT"); }, "roverNtrip"),
            0);
        const rtksim::SimState after = sim->state();
        EXPECT_EQ(after.casterAddress, "127.0.0.9");
        EXPECT_EQ(after.casterPort, 2102);
        EXPECT_EQ(after.casterUser, "newuser");
        EXPECT_EQ(after.casterPassword, "newpass");
        EXPECT_EQ(after.mountPoint, "NEWMOUNT");
        ASSERT_EQ(rec().count("caster"), 1);
        EXPECT_EQ(rec().of("caster")[0].detail,
                  before.casterUser + ":" + before.casterPassword + "@" + before.mountPoint)
            << "the reply is still reported";
    }
}

// A listing cut short by a dropped link leaves nothing behind: the next one
// starts from the first page.
TEST_F(Session, EachDirectoryListingStartsAfresh) {
    connect();
    // A ListFileDir reply is cut and the link dropped in the middle of paging. No listAll result
    // may come from the broken listing.
    sim->cutReplyAndDrop("ListFileDir", 2);
    readStaticFileListAll();
    ASSERT_TRUE(rec().waitForCount("connect", "connect success", 2, 10s));
    EXPECT_EQ(rec().count("listAll"), 0);
    rec().clear();
    sim->clearReceived();
    readStaticFileListAll();
    ASSERT_TRUE(rec().waitForCount("listAll", "", 1, 5s));
    std::vector<int64_t> pages;
    std::string joined;
    for (const auto& e : rec().of("list")) {
        pages.push_back(e.value);
        joined += (joined.empty() ? "" : ";") + e.text;
    }
    // The new listing starts again at the first page and gets all 20 files in pages of 8, 8 and 4.
    EXPECT_EQ(pages, (std::vector<int64_t>{8, 8, 4}));
    EXPECT_EQ(rec().of("listAll")[0].value, 20);
    EXPECT_EQ(rec().of("listAll")[0].text, joined);
}

// Caster settings that cannot reach the receiver whole are refused before
// anything is sent: the outcome is -1, the log tells why (never the
// password), nothing goes out.
TEST_F(Session, CasterSettingsThatDoNotFitAreRefused) {
    connect();
    const std::string user20(20, 'u');
    struct Case {
        const char* name;
        std::string address, user, password;
        bool refused;
        const char* why;
    };
    const Case cases[] = {
        // base64 of "user:password": 42 bytes take 56 characters, 43 take 60.
        {"credentials of 56 base64 characters", "127.0.0.1", user20, std::string(21, 'p'), false, ""},
        {"credentials of 60 base64 characters", "127.0.0.1", user20, std::string(22, 'p'), true, "base64"},
        {"user of 32 characters", "127.0.0.1", std::string(32, 'u'), "s3cr3t", true, "user name"},
        {"password of 32 characters", "127.0.0.1", "u", std::string(32, 'p'), true, "password is 32"},
        {"caster address of 32 characters", std::string(32, '1'), "u", "s3cr3t", true, "caster address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec().clear();
        sim->clearReceived();
        // The rover and base exports must give the same outcome for each case.
        for (const char* which : {"roverNtrip", "baseNtrip"}) {
            const bool rover = std::string(which) == "roverNtrip";
            const int64_t value = outcome(
                [&] {
                    if (rover) {
                        setRoverNtrip(c.address.c_str(), 2101, c.user.c_str(), c.password.c_str(), "MP");
                    } else {
                        setBaseNtrip(c.address.c_str(), 2101, c.user.c_str(), c.password.c_str(), "MP", 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0);
                    }
                },
                which);
            EXPECT_EQ(value, c.refused ? -1 : 0) << which;
        }
        if (!c.refused) {
            // Accepted credentials reach the receiver whole. The log check below is skipped in
            // this case.
            EXPECT_EQ(sim->state().casterPassword, c.password);
            continue;
        }
        EXPECT_EQ(sim->count("SetDeviceParam"), 0) << "nothing is sent";
        bool explained = false;
        for (const auto& e : rec().of("log")) {
            // Every log line is checked for the password, and at least one must contain the case's
            // reason text.
            EXPECT_EQ(e.detail.find(c.password), std::string::npos) << "the password is logged: " << e.detail;
            explained = explained || e.detail.find(c.why) != std::string::npos;
        }
        EXPECT_TRUE(explained);
    }
}

// Several host threads issue commands while NMEA streams and the link drops
// and comes back. Run under TSan in CI; here it must simply end cleanly.
TEST_F(Session, StressCommandsDuringStreamingAndReconnection) {
    options.nmeaIntervalMs = 10;
    connect();
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t) {
        // Three threads run through six commands, offset by t so they issue different commands at
        // the same moment. sendBuffer is given length 0.
        hosts.emplace_back([&, t] {
            int i = 0;
            while (!stop) {
                switch ((i++ + t) % 6) {
                    case 0:
                        readMainframe();
                        break;
                    case 1:
                        setRoverNtrip("127.0.0.1", 2101, "u", "p", "M");
                        break;
                    case 2:
                        readStaticFileListAll();
                        break;
                    case 3:
                        setBaseUHF(1, 2, 3, 4, 5, 1, 1, 1, 1);
                        break;
                    case 4:
                        sendBuffer(reinterpret_cast<const uint8_t*>("x"), 0);
                        break;
                    default:
                        readCaster();
                        break;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Three drops 150 ms apart while the threads keep calling. Afterwards at least a second
    // "connect success" must arrive.
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(150ms);
        sim->dropConnection();
    }
    ASSERT_TRUE(rec().waitForCount("connect", "connect success", 2, 10s));
    stop = true;
    for (auto& h : hosts) h.join();
    disConnectDevice();
    EXPECT_GE(rec().count("gga"), 1);
}

// Real timing: the 4 s pause after a connect and the 1 s pause before the
// NMEA output commands.
class RealTimeSession : public Session {
  protected:
    RealTimeSession() : Session(1.0) {}
};

TEST_F(RealTimeSession, HandshakePausesAndHeartbeatPeriod) {
    const auto start = std::chrono::steady_clock::now();
    connect();
    ASSERT_TRUE(sim->waitFor(
        [](const rtksim::Simulator& s) { return s.count("log gpgst ontime 1\r\nsaveconfig\r\n") == 1; }, 5s));
    const auto received = sim->received();
    auto at = [&](const std::string& name) {
        for (const auto& r : received) {
            if (r.name.rfind(name, 0) == 0) return r.when;
        }
        return std::chrono::steady_clock::time_point{};
    };
    // The device-parameter reply is only read after the 4 s pause, so the
    // next request follows the first by at least 4 s.
    EXPECT_GE(at("GetDataLink") - at("GetDeviceParam"), 3900ms);
    EXPECT_GE(at("log gpgga") - at("OutputConfig"), 950ms);
    EXPECT_EQ(sim->heartbeats(), 0);
    // First heartbeat 10 s after the connect, the next 10 s later.
    ASSERT_TRUE(sim->waitFor([](const rtksim::Simulator& s) { return s.heartbeats() >= 1; }, 12s));
    const auto first = std::chrono::steady_clock::now() - start;
    // The first heartbeat is at least 9.8 s after the test started, and the second follows at
    // least 9.5 s after the first.
    EXPECT_GE(first, 9800ms);
    ASSERT_TRUE(sim->waitFor([](const rtksim::Simulator& s) { return s.heartbeats() >= 2; }, 12s));
    const auto second = std::chrono::steady_clock::now() - start;
    EXPECT_GE(second - first, 9500ms);
    disConnectDevice();
}

// The pause before the NMEA commands falls in the middle of a received block
// (the location reply, then sentences): the rest of that block is held and
// handed on after the pause and its "connect success", in order, and before
// anything received during the pause.
TEST(HeldDelivery, TheRestOfABlockFollowsThePauseInOrder) {
    // Does its own setup and teardown because it talks to a FakePeer instead of the Session
    // simulator.
    rtk::setTimeScale(0.01);
    rec().clear();
    rec().registerAll();
    rtktest::FakePeer peer;
    rtksim::Receiver receiver(20);
    const std::vector<uint8_t> location = receiver.handle("GetBaseStation", {}, 0).value();
    const auto midnight = std::chrono::system_clock::from_time_t(0);
    std::string block(location.begin(), location.end());
    // The location reply and two bursts, timed 1 s and 2 s after the epoch, are sent as a single
    // block so they arrive together.
    block += receiver.nmeaBurst("GP", midnight + 1s, 0) + receiver.nmeaBurst("GP", midnight + 2s, 1);
    ASSERT_EQ(init(), 0);
    setDeviceAddress("127.0.0.1", peer.port());
    connectDevice();
    // Sent at once: the library reads it after the pause that follows a connect.
    ASSERT_TRUE(peer.waitFor([&] { return peer.connections() == 1; }, 5s));
    ASSERT_TRUE(peer.send(block));
    // The output configuration goes out before the pause: what is sent now
    // arrives during it.
    const uint8_t outputConfig[] = {0x02, 0x00, 0x64, 0x25};
    // The byte sequence is searched for in everything the peer has received, to tell when the
    // library has sent the output configuration.
    ASSERT_TRUE(peer.waitFor(
        [&] {
            const std::vector<uint8_t> in = peer.received();
            return std::search(in.begin(), in.end(), std::begin(outputConfig), std::end(outputConfig)) !=
                   in.end();
        },
        5s));
    // This burst arrives during the pause, so it must come after the two bursts held from the
    // block.
    ASSERT_TRUE(peer.send(receiver.nmeaBurst("GP", midnight + 3s, 2)));
    ASSERT_TRUE(rec().waitFor([] { return rec().count("gga") >= 3; }, 5s));
    std::vector<std::string> order;
    for (const rtktest::HostEvent& e : rec().events()) {
        if (e.callback == "location") order.push_back("location");
        // The first nine characters of the recorded gga text are its UTC time, such as 000001.00.
        if (e.callback == "gga") order.push_back("gga " + e.text.substr(0, 9));  // its UTC time
        // Only connect events with value 1000 enter the order, and the expected list shows this is
        // the single "connect success".
        if (e.callback == "connect" && e.value == 1000) order.push_back(e.text);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"location", "connect success", "gga 000001.00",
                                               "gga 000002.00", "gga 000003.00"}));
    disConnectDevice();
    unInit();
    HostRecorder::unregisterAll();
    rec().clear();
    rtk::setTimeScale(1.0);
}

}  // namespace
