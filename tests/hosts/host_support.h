/* What the C hosts of the tests share: bounded waits and failure reports.
 * Each host is one translation unit that includes this once. */
#ifndef RTK_HOST_SUPPORT_H
#define RTK_HOST_SUPPORT_H

#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

/* Broken expectations so far; main's exit status is non-zero when any. */
static atomic_int g_failures;

static void sleepMs(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

static long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Prints "FAIL: what" (the test looks for it) and counts it. */
static void fail(const char* what) {
    printf("FAIL: %s\n", what);
    fflush(stdout);
    atomic_fetch_add(&g_failures, 1);
}

/* Waits up to ms for *counter >= n. */
static int waitFor(atomic_int* counter, int n, long ms) {
    const long end = nowMs() + ms;
    while (atomic_load(counter) < n) {
        if (nowMs() > end) return 0;
        sleepMs(5);
    }
    return 1;
}

#endif /* RTK_HOST_SUPPORT_H */
