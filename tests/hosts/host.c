/* A C host of the shared library, run by hosts_test as a child process: one
 * host situation per run (exit in each state, exit() or pthread_exit() inside
 * a callback, exports that used to deadlock against each other, ...).
 *
 * Usage: rtk_host_c SCENARIO DEVICE_PORT CASTER_PORT
 * Prints "exiting" right before main returns (the test times the exit from
 * there) and "FAIL: ..." for a broken expectation, which also makes the exit
 * status non-zero. Every wait is bounded: a hang inside the library shows as
 * a time-out of the test, never of this program's own waits. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "host_support.h"
#include "rtkhost.h"

static int g_devicePort;
static int g_casterPort;

static atomic_int g_connectSuccess;
static atomic_int g_receiveFailed;
static atomic_int g_casterDone; /* 1011 */
static atomic_int g_casterUp;   /* 1010 */
static atomic_int g_gga;
static atomic_int g_bytes;
static atomic_int g_casterBytes;
static atomic_int g_afterDisconnect; /* device events after disConnectDevice returned */
static atomic_int g_flag;
static atomic_int g_flag2;

static void expectQuick(const char* what, long started, long boundMs) {
    const long took = nowMs() - started;
    printf("%s took %ld ms\n", what, took);
    if (took > boundMs) fail(what);
}

/* ---- Callbacks ----------------------------------------------------------- */

typedef void (*Hook)(void);
static Hook g_onGga;
static Hook g_onBytes;
static Hook g_onCasterUp;
static atomic_int g_disconnected; /* disConnectDevice has returned */

/* The caster's bytes arrive on the receive-bytes callback too, on the same
 * I/O thread as the device's: they are told apart by state. Bytes while a
 * caster request is under way and the device was never connected are the
 * caster's (the scenarios that count caster bytes run that way). */
static int casterBytesNow(void) {
    return atomic_load(&g_casterUp) > atomic_load(&g_casterDone) && atomic_load(&g_connectSuccess) == 0;
}

static void onConnect(const char* message, int32_t code) {
    if (code == 1000) atomic_fetch_add(&g_connectSuccess, 1);
    if (code == 1003) atomic_fetch_add(&g_receiveFailed, 1);
    if (code == 1010) atomic_fetch_add(&g_casterUp, 1);
    if (code == 1011) atomic_fetch_add(&g_casterDone, 1);
    /* A callback only a caster request raises. */
    if (code == 1010 && g_onCasterUp) g_onCasterUp();
    (void)message;
}

static void onBytes(const uint8_t* bytes, int32_t length) {
    (void)bytes;
    if (casterBytesNow()) {
        if (length > 0) atomic_fetch_add(&g_casterBytes, 1);
        return;
    }
    if (atomic_load(&g_disconnected)) atomic_fetch_add(&g_afterDisconnect, 1);
    atomic_fetch_add(&g_bytes, 1);
    if (g_onBytes) g_onBytes();
}

static void onGga(const char* utc, double lat, const char* ns, double lon, const char* ew, int32_t fix,
                  int32_t sats, float hdop, double alt, double geoid, int32_t age, int32_t station) {
    (void)utc, (void)lat, (void)ns, (void)lon, (void)ew, (void)fix, (void)sats, (void)hdop, (void)alt;
    (void)geoid, (void)age, (void)station;
    if (atomic_load(&g_disconnected)) atomic_fetch_add(&g_afterDisconnect, 1);
    atomic_fetch_add(&g_gga, 1);
    if (g_onGga) g_onGga();
}

static void onGsa(const char* mode, const char* fix, int32_t s1, int32_t s2, int32_t s3, int32_t s4,
                  int32_t s5, int32_t s6, int32_t s7, int32_t s8, int32_t s9, int32_t s10, int32_t s11,
                  int32_t s12, double pdop, double hdop, double vdop) {
    (void)mode, (void)fix, (void)s1, (void)s2, (void)s3, (void)s4, (void)s5, (void)s6, (void)s7, (void)s8;
    (void)s9, (void)s10, (void)s11, (void)s12, (void)pdop, (void)hdop, (void)vdop;
    if (atomic_load(&g_disconnected)) atomic_fetch_add(&g_afterDisconnect, 1);
}

static void onGst(double a, double b, double c) {
    (void)a, (void)b, (void)c;
    if (atomic_load(&g_disconnected)) atomic_fetch_add(&g_afterDisconnect, 1);
}

static void connectToDevice(void) {
    setDeviceAddress("127.0.0.1", (uint16_t)g_devicePort);
    connectDevice();
}

static void waitStreaming(void) {
    if (!waitFor(&g_gga, 3, 20000)) fail("no GGA within 20 s");
}

/* ---- Scenarios ------------------------------------------------------------ */

static void exitIdle(void) {}

static void exitConnecting(void) {
    connectToDevice(); /* nothing listens: connect, fail, 3 s pause, ... */
    sleepMs(300);
}

static void exitConnected(void) {
    connectToDevice();
    sleepMs(500); /* connected, inside the 4 s pause of the handshake */
}

static void exitStreaming(void) {
    connectToDevice();
    waitStreaming();
}

static void exitListing(void) {
    getSourceNode("127.0.0.1", g_casterPort); /* the caster drips its table */
    if (!waitFor(&g_casterBytes, 2, 10000)) fail("the caster's reply did not start");
}

static void blockInCallback(void) {
    if (atomic_exchange(&g_flag, 1) == 0) sleepMs(10000);
}
static void exitInsideCallback(void) {
    g_onGga = blockInCallback;
    connectToDevice();
    if (!waitFor(&g_flag, 1, 20000)) fail("no GGA within 20 s");
}

static void exitInCallback(void) {
    printf("exiting\n");
    fflush(stdout);
    exit(0);
}
static void exitFromCallback(void) {
    g_onGga = exitInCallback;
    connectToDevice();
    sleepMs(20000);
    fail("exit() from the callback did not end the process");
}

static void endThread(void) {
    if (atomic_exchange(&g_flag, 1) == 0) pthread_exit(NULL);
}
static void threadExitInCallback(void) {
    g_onGga = endThread;
    connectToDevice();
    if (!waitFor(&g_flag, 1, 20000)) fail("no GGA within 20 s");
    sleepMs(200);
    long t = nowMs();
    disConnectDevice();
    unInit();
    expectQuick("disConnectDevice and unInit after the polling thread ended", t, 1500);
    if (init() != 0) fail("init after the polling thread ended");
    getSourceNode("127.0.0.1", g_casterPort);
    if (!waitFor(&g_casterDone, 1, 10000)) fail("no caster listing after init");
    t = nowMs();
    unInit();
    expectQuick("unInit", t, 1500);
}

static atomic_int g_callbackInitResult;
static void unInitInCallback(void) {
    if (atomic_exchange(&g_flag, 1) != 0) return;
    sleepMs(20); /* while the host thread calls unInit */
    unInit();
    atomic_store(&g_callbackInitResult, init());
    atomic_store(&g_flag2, 1);
}
static void unInitPair(void) {
    g_onBytes = unInitInCallback;
    connectToDevice();
    if (!waitFor(&g_flag, 1, 20000)) fail("no receive callback within 20 s");
    const long t = nowMs();
    unInit();
    expectQuick("unInit against unInit and init in a callback", t, 1500);
    if (!waitFor(&g_flag2, 1, 2000)) fail("the callback did not finish");
    if (atomic_load(&g_callbackInitResult) != 0) fail("init in the callback");
    unInit();
}

/* The device's and the caster's callbacks run on the one I/O thread, one
 * after the other: a GGA callback (the device's only) calls getSourceNode
 * while a dripping request is under way, ending it; the new request's
 * connect callback (the caster's only) calls disConnectDevice while the
 * device is streaming. */
static atomic_int g_deviceIn, g_casterIn;
static void deviceCallsGetSourceNode(void) {
    if (atomic_exchange(&g_deviceIn, 1) != 0) return;
    getSourceNode("127.0.0.1", g_casterPort);
    atomic_store(&g_flag, 1);
}
static void casterCallsDisconnect(void) {
    if (!atomic_load(&g_deviceIn) || atomic_exchange(&g_casterIn, 1) != 0) return;
    disConnectDevice();
    atomic_store(&g_flag2, 1);
}
static void casterPair(void) {
    g_onGga = deviceCallsGetSourceNode;
    g_onCasterUp = casterCallsDisconnect;
    getSourceNode("127.0.0.1", g_casterPort); /* drips: it keeps calling back */
    connectToDevice();
    if (!waitFor(&g_flag, 1, 20000)) fail("getSourceNode in the device callback did not return");
    if (!waitFor(&g_flag2, 1, 5000)) fail("disConnectDevice in the caster callback did not return");
    const long t = nowMs();
    unInit();
    expectQuick("unInit", t, 1500);
}

static void initInCallback(void) {
    if (atomic_exchange(&g_flag, 1) != 0) return;
    unInit();
    atomic_store(&g_callbackInitResult, init());
    atomic_store(&g_flag2, 1);
}
static void initFromCallback(void) {
    atomic_store(&g_callbackInitResult, -5);
    g_onBytes = initInCallback;
    connectToDevice();
    if (!waitFor(&g_flag2, 1, 20000)) fail("no receive callback within 20 s");
    if (atomic_load(&g_callbackInitResult) != 0) fail("init after unInit in a callback did not return 0");
    getSourceNode("127.0.0.1", g_casterPort); /* the library started again works */
    if (!waitFor(&g_casterDone, 1, 10000)) fail("no caster listing after init in a callback");
    unInit();
}

static void disconnectOnFirstGga(void) {
    if (atomic_exchange(&g_flag, 1) != 0) return;
    disConnectDevice();
    atomic_store(&g_disconnected, 1);
}
static void disconnectInSentenceCallback(void) {
    g_onGga = disconnectOnFirstGga;
    connectToDevice(); /* the receiver sends one block of many sentences */
    if (!waitFor(&g_flag, 1, 20000)) fail("no GGA within 20 s");
    sleepMs(300);
    printf("events after disConnectDevice returned: %d\n", atomic_load(&g_afterDisconnect));
    if (atomic_load(&g_afterDisconnect) != 0) fail("the rest of the block was delivered");
    unInit();
}

enum { kSenders = 4, kBlock = 1 << 20 };
static atomic_long g_longestSend;
static atomic_int g_failedSends;
static void* sender(void* arg) {
    (void)arg;
    static uint8_t block[kBlock];
    const long end = nowMs() + 15000;
    while (nowMs() < end && atomic_load(&g_failedSends) < kSenders * 2) {
        const long t = nowMs();
        const int32_t r = (atomic_load(&g_failedSends) & 1) ? readMainframe() : sendBuffer(block, kBlock);
        const long took = nowMs() - t;
        if (took > atomic_load(&g_longestSend)) atomic_store(&g_longestSend, took);
        if (r < 0) atomic_fetch_add(&g_failedSends, 1);
    }
    return NULL;
}
static void receiverNeverReads(void) {
    connectToDevice(); /* it accepts, and never reads */
    sleepMs(300);
    pthread_t threads[kSenders];
    for (int i = 0; i < kSenders; ++i) pthread_create(&threads[i], NULL, sender, NULL);
    for (int i = 0; i < kSenders; ++i) pthread_join(threads[i], NULL);
    printf("longest export call %ld ms, failed sends %d\n", atomic_load(&g_longestSend),
           atomic_load(&g_failedSends));
    if (atomic_load(&g_failedSends) == 0) fail("no send failed");
    if (atomic_load(&g_longestSend) > 6500) fail("an export blocked longer than the send bound");
    if (!waitFor(&g_receiveFailed, 1, 5000)) fail("the stuck link was not reported (1003)");
    const long t = nowMs();
    unInit();
    expectQuick("unInit", t, 1500);
}

static void resolverNeverAnswers(void) {
    setDeviceAddress("receiver.example", 4545);
    connectDevice();
    long t = nowMs();
    getSourceNode("caster.example", 2101);
    expectQuick("getSourceNode", t, 300);
    sleepMs(500); /* both look-ups are under way */
    t = nowMs();
    disConnectDevice();
    expectQuick("disConnectDevice during a look-up", t, 1000);
    connectDevice();
    sleepMs(200);
    t = nowMs();
    unInit();
    expectQuick("unInit during look-ups", t, 1000);
}

struct Scenario {
    const char* name;
    void (*run)(void);
    int unInitAtEnd; /* 0: the process ends with the library running */
};

static const struct Scenario kScenarios[] = {
    {"exit_idle", exitIdle, 0},
    {"exit_connecting", exitConnecting, 0},
    {"exit_connected", exitConnected, 0},
    {"exit_streaming", exitStreaming, 0},
    {"exit_listing", exitListing, 0},
    {"exit_inside_callback", exitInsideCallback, 0},
    {"exit_from_callback", exitFromCallback, 0},
    {"thread_exit_in_callback", threadExitInCallback, 1},
    {"uninit_pair", unInitPair, 1},
    {"caster_pair", casterPair, 1},
    {"init_from_callback", initFromCallback, 1},
    {"disconnect_in_sentence_callback", disconnectInSentenceCallback, 1},
    {"receiver_never_reads", receiverNeverReads, 1},
    {"resolver_never_answers", resolverNeverAnswers, 1},
};

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    g_devicePort = atoi(argv[2]);
    g_casterPort = atoi(argv[3]);
    const struct Scenario* scenario = NULL;
    for (size_t i = 0; i < sizeof kScenarios / sizeof kScenarios[0]; ++i) {
        if (strcmp(kScenarios[i].name, argv[1]) == 0) scenario = &kScenarios[i];
    }
    if (!scenario) return 2;
    setConnectCallBack(onConnect);
    setReceiveBytes(onBytes);
    setGGACallBack(onGga);
    setGSACallBack(onGsa);
    setGSTCallBack(onGst);
    if (init() != 0) return 3;
    scenario->run();
    if (scenario->unInitAtEnd) unInit();
    printf("exiting\n");
    fflush(stdout);
    return atomic_load(&g_failures) == 0 ? 0 : 1;
}
