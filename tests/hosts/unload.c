/* A C host that loads the library at run time, lets a caster callback call
 * getSourceNode again from inside itself (a new request from the end of the
 * last), then calls unInit and unloads the library while that goes on. No
 * library code may run after unInit: a thread returning into unloaded code
 * would crash the process.
 *
 * Usage: rtk_host_unload LIBRARY CASTER_PORT */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "rtkhost.h"

typedef int32_t (*InitFn)(void);
typedef int32_t (*GetSourceNodeFn)(const char*, int32_t);
typedef void (*SetConnectFn)(ConnectCallBack);

static GetSourceNodeFn g_getSourceNode;
static int g_casterPort;
static atomic_int g_rounds;

static void sleepMs(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

/* Lives in this program, not in the library: it stays callable. */
static void onConnect(const char* message, int32_t code) {
    (void)message;
    if (code != 1011) return;
    atomic_fetch_add(&g_rounds, 1);
    g_getSourceNode("127.0.0.1", g_casterPort); /* re-enters from the caster's callback on the I/O thread */
    sleepMs(100); /* still inside the callback when the host unloads the library */
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_casterPort = atoi(argv[2]);
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("FAIL: %s\n", dlerror());
        return 3;
    }
    InitFn initFn = (InitFn)(uintptr_t)dlsym(lib, "init");
    InitFn unInitFn = (InitFn)(uintptr_t)dlsym(lib, "unInit");
    SetConnectFn setConnect = (SetConnectFn)(uintptr_t)dlsym(lib, "setConnectCallBack");
    g_getSourceNode = (GetSourceNodeFn)(uintptr_t)dlsym(lib, "getSourceNode");
    if (!initFn || !unInitFn || !setConnect || !g_getSourceNode) return 3;

    setConnect(onConnect);
    if (initFn() != 0) return 3;
    g_getSourceNode("127.0.0.1", g_casterPort);
    for (int i = 0; i < 400 && atomic_load(&g_rounds) < 5; ++i) sleepMs(10);
    if (atomic_load(&g_rounds) < 5) {
        printf("FAIL: only %d caster rounds\n", atomic_load(&g_rounds));
        return 1;
    }
    unInitFn();
    dlclose(lib);
    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
        printf("FAIL: the library is still loaded after dlclose\n");
        return 1;
    }
    printf("unloaded after %d rounds\n", atomic_load(&g_rounds));
    sleepMs(500); /* a library thread still running would crash by now */
    printf("exiting\n");
    fflush(stdout);
    return 0;
}
