/* A minimal host of rtkhost: register callbacks, start the library, connect to
 * a receiver, read its device parameters, disconnect and stop.
 *
 * Usage: rtk_example_host [HOST [PORT]]   (default 127.0.0.1 4545)
 *
 * Try it against the receiver simulator on this machine:
 *   rtkhost-sim --port 4545 &   then   rtk_example_host 127.0.0.1 4545
 *
 * Callbacks run on the library's threads: this program only stores what it
 * needs in atomics and prints; the main thread waits for them. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#include "rtkhost.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
static void pauseMs(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
static void pauseMs(unsigned ms) {
    struct timespec t;
    t.tv_sec = (time_t)(ms / 1000u);
    t.tv_nsec = (long)(ms % 1000u) * 1000000L;
    nanosleep(&t, NULL);
}
#endif

static atomic_int g_connected;     /* 1 after ("connect success", 1000) */
static atomic_int g_connectErrors; /* 1002 / 1003 reports */
static atomic_int g_mainframe;     /* 1 after OnMainframe */

static void onConnect(const char* message, int32_t code) {
    printf("connect: %s (%d)\n", message, (int)code);
    if (code == 1000) atomic_store(&g_connected, 1);
    if (code == 1002 || code == 1003) atomic_fetch_add(&g_connectErrors, 1);
}

static void onResult(const char* text, int32_t value) {
    printf("result:  %s (%d)\n", text, (int)value);
}

static void onLog(const char* tag, const char* message) {
    printf("log:     %s: %s\n", tag, message);
}

static void onMainframe(uint32_t workMode, uint32_t linkMedium, const char* serialNumber, uint8_t flag,
                        uint32_t value13, uint32_t value14, uint32_t value16, const char* date,
                        double value27, double value28) {
    (void)flag, (void)value13, (void)value14, (void)value16, (void)value27, (void)value28;
    printf("device:  serial %s, work mode %u, link medium %u, date %s\n", serialNumber, (unsigned)workMode,
           (unsigned)linkMedium, date);
    atomic_store(&g_mainframe, 1);
}

static void onGga(const char* utcTime, double latitude, const char* northSouth, double longitude,
                  const char* eastWest, int32_t fixQuality, int32_t satellites, float hdop, double altitude,
                  double geoidSeparation, int32_t diffAge, int32_t diffStation) {
    (void)hdop, (void)geoidSeparation, (void)diffAge, (void)diffStation;
    printf("GGA:     %s %.4f %s %.4f %s fix %d, %d satellites, %.1f m\n", utcTime, latitude, northSouth,
           longitude, eastWest, (int)fixQuality, (int)satellites, altitude);
}

/* Waits until *flag is set, checking every 100 ms, for at most ms. */
static int waitFor(atomic_int* flag, unsigned ms) {
    unsigned waited = 0;
    while (!atomic_load(flag) && waited < ms) {
        pauseMs(100);
        waited += 100;
    }
    return atomic_load(flag);
}

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    const long port = argc > 2 ? strtol(argv[2], NULL, 10) : 4545;
    int ok = 0;
    if (port < 1 || port > 65535) {
        fprintf(stderr, "usage: %s [HOST [PORT]]\n", argv[0]);
        return 2;
    }

    /* Callbacks may be registered before init and stay registered. */
    setConnectCallBack(onConnect);
    setResultCallBack(onResult);
    setLogMsg(onLog);
    setOnMainframe(onMainframe);
    setGGACallBack(onGga);

    if (init() != 0) return 1;
    setDeviceAddress(host, (uint16_t)port);
    connectDevice(); /* the library's polling thread connects and reconnects */

    /* The start-up exchange ends with ("connect success", 1000). */
    if (!waitFor(&g_connected, 20000)) {
        fprintf(stderr, "no connection to %s:%ld (%d failed attempts)\n", host, port,
                atomic_load(&g_connectErrors));
    } else {
        atomic_store(&g_mainframe, 0); /* the start-up exchange read it once already */
        readMainframe();               /* the answer arrives on onMainframe */
        ok = waitFor(&g_mainframe, 5000);
        if (!ok) fprintf(stderr, "no device parameters within 5 s\n");
    }

    disConnectDevice(); /* no data or connection events of the link after this */
    unInit();
    if (ok) printf("done: device parameters read\n");
    return ok ? 0 : 1;
}
