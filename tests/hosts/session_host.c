/* A C host of the session API, run by hosts_test as a child process: one
 * situation per run, against two receiver simulators of the test.
 *
 * Usage: rtk_session_host SCENARIO PORT_A PORT_B
 * Prints "exiting" right before main returns and "FAIL: ..." for a broken
 * expectation, which also makes the exit status non-zero. Every wait is
 * bounded. */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "host_support.h"
#include "rtkhost_session.h"

/* Ports of the two receiver simulators, parsed by main before any scenario runs; atoi yields 0 for
   text that is not a number. */
static int g_portA;
static int g_portB;

/* Zeroes the whole config so that every field not set here is zero, and gives struct_size as the
   size of this build's struct. A queueCapacity of 0 is what the callback scenarios pass; pullQueue
   and exitConnected pass a size. A failed create is counted as a failure and returns NULL, so each
   caller checks for NULL before going on. */
static rtk_session* makeSession(int port, uint32_t queueCapacity) {
    rtk_session_config c;
    memset(&c, 0, sizeof c);
    c.struct_size = sizeof c;
    c.host = "127.0.0.1";
    c.port = (uint16_t)port;
    c.queue_capacity = queueCapacity;
    rtk_session* s = rtk_session_create(&c);
    if (!s) fail("rtk_session_create");
    return s;
}

/* ---- two sessions at once, each with its own events and user data ---- */

struct Receiver {
    /* Counts only code 1000 with the text "connect success", not other connect events. */
    atomic_int connected; /* "connect success" */
    atomic_int gga;
    atomic_int mainframes;
    atomic_int roverUhf;
    atomic_int foreign; /* events whose user data was not this receiver */
    atomic_int results[8];
};

/* Static, so every counter starts at zero; their addresses double as the callback user data that
   onReceiverEvent checks. */
static struct Receiver g_a;
static struct Receiver g_b;

/* One callback for both sessions: the user pointer alone says which receiver's counters an event
   goes to, and any other pointer is a failure. */
static void onReceiverEvent(void* user, const rtk_event* e) {
    struct Receiver* r = (struct Receiver*)user;
    if (r != &g_a && r != &g_b) {
        fail("a callback without its user data");
        return;
    }
    switch (e->kind) {
        case RTK_EVENT_CONNECT:
            if (e->code == 1000 && strcmp(e->text, "connect success") == 0)
                atomic_fetch_add(&r->connected, 1);
            break;
        case RTK_EVENT_GGA:
            /* A position must carry its time and hemisphere texts. */
            if (!e->u.gga.utc_time || !e->u.gga.north_south) fail("GGA texts missing");
            atomic_fetch_add(&r->gga, 1);
            break;
        case RTK_EVENT_MAINFRAME:
            atomic_fetch_add(&r->mainframes, 1);
            break;
        case RTK_EVENT_RESULT:
            /* Only the roverUHF outcome is counted, and it counts as accepted only with code 0. */
            if (strcmp(e->text, "roverUHF") == 0) {
                if (e->code != 0) fail("roverUHF not accepted");
                atomic_fetch_add(&r->roverUhf, 1);
            }
            break;
        default:
            break;
    }
}

static void twoSessions(void) {
    rtk_session* a = makeSession(g_portA, 0);
    rtk_session* b = makeSession(g_portB, 0);
    if (!a || !b) return;
    rtk_session_set_callback(a, onReceiverEvent, &g_a);
    rtk_session_set_callback(b, onReceiverEvent, &g_b);
    rtk_connect(a);
    rtk_connect(b);
    /* Up to 15 s for each session to connect, then 5 s each for three positions. */
    if (!waitFor(&g_a.connected, 1, 15000) || !waitFor(&g_b.connected, 1, 15000)) {
        fail("both sessions connect");
        return;
    }
    if (!waitFor(&g_a.gga, 3, 5000) || !waitFor(&g_b.gga, 3, 5000)) fail("both sessions stream positions");

    /* A configuration on one session is that session's alone. */
    const int mainframesB = atomic_load(&g_b.mainframes);
    if (rtk_set_rover_uhf(a, "0042") != 0) fail("rtk_set_rover_uhf");
    if (!waitFor(&g_a.roverUhf, 1, 5000)) fail("the outcome reaches session A");
    sleepMs(200);
    if (atomic_load(&g_b.roverUhf) != 0) fail("session B saw A's outcome");
    if (atomic_load(&g_b.mainframes) != mainframesB) fail("session B saw A's replies");

    rtk_counters ca, cb;
    if (rtk_session_counters(a, &ca) != 0 || rtk_session_counters(b, &cb) != 0) fail("counters");
    /* A connected exactly once and had exactly one accepted outcome (the roverUHF above); B had
       none but still counted sentences. */
    if (ca.bytes_in == 0 || ca.sentences == 0 || ca.frames == 0 || ca.connects != 1 ||
        ca.commands_sent == 0 || ca.outcomes_accepted != 1)
        fail("session A's counters");
    if (cb.outcomes_accepted != 0 || cb.sentences == 0) fail("session B's counters");
    rtk_session_destroy(a);
    rtk_session_destroy(b);
}

/* ---- the pull queue ---- */

static int readable(rtk_session* s, int timeoutMs) {
    /* The event handle is used as a pollable descriptor; it is readable while events wait in the
       queue. */
    struct pollfd p = {(int)rtk_session_event_handle(s), POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

static void pullQueue(void) {
    rtk_session* s = makeSession(g_portA, 4096);
    if (!s) return;
    if (rtk_session_event_handle(s) < 0) fail("a queue has a handle");
    /* A zero timeout checks readiness without waiting. */
    if (readable(s, 0)) fail("an empty queue is not readable");
    rtk_connect(s);
    int connected = 0;
    int gga = 0;
    char lastTime[32] = "";
    const long end = nowMs() + 15000;
    /* Stops at five positions or after 15 s; the 1 s poll lets the loop recheck the deadline even
       when nothing arrives. */
    while (gga < 5 && nowMs() < end) {
        if (!readable(s, 1000)) continue;
        rtk_event e;
        /* Each wake-up drains every queued event, not just one. */
        while (rtk_session_next_event(s, &e) == 1) {
            if (e.kind == RTK_EVENT_CONNECT && e.code == 1000) connected = 1;
            if (e.kind == RTK_EVENT_GGA) {
                if (!connected) fail("positions before the start-up exchange finished");
                /* In order: the receiver's clock only goes forward. */
                if (strcmp(e.u.gga.utc_time, lastTime) < 0) fail("positions out of order");
                /* lastTime starts empty, so the first position always passes the order check; each
                   later one is compared with the one before it. */
                snprintf(lastTime, sizeof lastTime, "%s", e.u.gga.utc_time);
                ++gga;
            }
        }
    }
    if (gga < 5) fail("positions through the queue");
    rtk_disconnect(s);
    rtk_event e;
    /* Drains whatever the disconnect left, so the readiness check below sees an empty queue. */
    while (rtk_session_next_event(s, &e) == 1) {
    }
    if (readable(s, 0)) fail("a drained queue is not readable");
    rtk_session_destroy(s);

    /* A small queue left alone keeps the latest events and counts the rest. */
    rtk_session* small = makeSession(g_portA, 8);
    if (!small) return;
    rtk_connect(small);
    const long until = nowMs() + 15000;
    rtk_counters c;
    memset(&c, 0, sizeof c);
    while (nowMs() < until) {
        rtk_session_counters(small, &c);
        if (c.events_dropped > 0) break;
        sleepMs(20);
    }
    if (c.events_dropped == 0) fail("overflow is counted");
    rtk_disconnect(small);
    int held = 0;
    while (rtk_session_next_event(small, &e) == 1) ++held;
    /* At most 8 events can be held after an overflow. */
    if (held > 8) fail("the queue holds no more than its capacity");
    rtk_session_counters(small, &c);
    /* events_queued must count every event offered, dropped ones included, so it can never be
       below events_dropped. */
    if (c.events_queued < c.events_dropped) fail("queued counts every event");
    rtk_session_destroy(small);
}

/* ---- destroying a session from its own callback and from another thread ---- */

static rtk_session* g_self;
static atomic_int g_selfEvents;
static atomic_int g_selfDestroyed;
static atomic_int g_afterDestroy;

/* Destroys its own session from inside the callback on the first position; any call after the flag
   is set counts in g_afterDestroy, which must stay zero. */
static void destroysItself(void* user, const rtk_event* e) {
    (void)user;
    if (atomic_load(&g_selfDestroyed)) {
        atomic_fetch_add(&g_afterDestroy, 1);
        return;
    }
    atomic_fetch_add(&g_selfEvents, 1);
    if (e->kind == RTK_EVENT_GGA) {
        rtk_session_destroy(g_self);
        atomic_store(&g_selfDestroyed, 1);
    }
}

static rtk_session* g_other;
static atomic_int g_otherInside;
static atomic_int g_otherReturned; /* set once rtk_session_destroy returned */
static atomic_int g_otherLate;

/* The 2 ms sleep keeps a callback running most of the time, so the destroy from another thread
   meets one in flight; entries after destroy returned count as late. */
static void slowCallback(void* user, const rtk_event* e) {
    (void)user;
    (void)e;
    if (atomic_load(&g_otherReturned)) atomic_fetch_add(&g_otherLate, 1);
    atomic_fetch_add(&g_otherInside, 1);
    sleepMs(2);
}

/* Runs rtk_session_destroy from a thread of the host's own rather than from the main thread or a
   callback. */
static void* destroyOther(void* arg) {
    (void)arg;
    rtk_session_destroy(g_other);
    atomic_store(&g_otherReturned, 1);
    return NULL;
}

static void destroyFromCallbacks(void) {
    g_self = makeSession(g_portA, 0);
    g_other = makeSession(g_portB, 0);
    if (!g_self || !g_other) return;
    rtk_session_set_callback(g_self, destroysItself, NULL);
    rtk_session_set_callback(g_other, slowCallback, NULL);
    rtk_connect(g_self);
    rtk_connect(g_other);
    if (!waitFor(&g_selfDestroyed, 1, 15000)) fail("the session destroyed itself");
    /* Fifty callbacks show the other session is streaming before it is destroyed. */
    if (!waitFor(&g_otherInside, 50, 15000)) fail("the other session streams");
    pthread_t t;
    if (pthread_create(&t, NULL, destroyOther, NULL) != 0) {
        fail("pthread_create");
        return;
    }
    pthread_join(t, NULL);
    /* Leaves 300 ms for any event that would still arrive after either destroy. */
    sleepMs(300);
    if (atomic_load(&g_afterDestroy) != 0) fail("events after a session destroyed itself");
    if (atomic_load(&g_otherLate) != 0) fail("a callback after rtk_session_destroy returned");
}

/* ---- process exit with sessions still connected ---- */

static atomic_int g_exitConnected;

static void countConnected(void* user, const rtk_event* e) {
    (void)user;
    if (e->kind == RTK_EVENT_CONNECT && e->code == 1000) atomic_fetch_add(&g_exitConnected, 1);
}

/* The host keeps its handles (it never destroys them; volatile: the stores
 * stay, so that a leak checker sees them held). */
static rtk_session* volatile g_exitA;
static rtk_session* volatile g_exitB;

/* Session A has a queue of 64 and B none; the wait needs two successful connects counted together
   over both sessions. main then prints "exiting" and returns with both sessions still connected. */
static void exitConnected(void) {
    rtk_session* a = g_exitA = makeSession(g_portA, 64);
    rtk_session* b = g_exitB = makeSession(g_portB, 0);
    if (!a || !b) return;
    rtk_session_set_callback(a, countConnected, NULL);
    rtk_session_set_callback(b, countConnected, NULL);
    rtk_connect(a);
    rtk_connect(b);
    if (!waitFor(&g_exitConnected, 2, 15000)) fail("both sessions connect");
    /* Returns from main without destroying them. */
}

/* ---- a callback ends the library's thread; every session goes on ---- */

/* Ends the thread in its "connect success" (delivered at the end of the
 * pause after the start-up exchange) and again in its first position. */
static atomic_int g_ended;
/* Updates g_a's counters first, then ends the calling thread twice: on the first successful
   connect (g_ended 0 to 1) and on the first position after that (1 to 2). */
static void endsItsThread(void* user, const rtk_event* e) {
    onReceiverEvent(user, e);
    const int connected = e->kind == RTK_EVENT_CONNECT && e->code == 1000;
    if ((connected && atomic_load(&g_ended) == 0) ||
        (e->kind == RTK_EVENT_GGA && atomic_load(&g_ended) == 1)) {
        atomic_fetch_add(&g_ended, 1);
        pthread_exit(NULL);
    }
}

/* B is connected and streaming before A starts, so B is already running when A's callback ends the
   thread. */
static void threadEndedInCallback(void) {
    rtk_session* a = makeSession(g_portA, 0);
    rtk_session* b = makeSession(g_portB, 0);
    if (!a || !b) return;
    rtk_session_set_callback(b, onReceiverEvent, &g_b);
    rtk_connect(b);
    if (!waitFor(&g_b.connected, 1, 15000)) fail("session B connects");
    rtk_session_set_callback(a, endsItsThread, &g_a);
    rtk_connect(a);
    /* The host's next call into the library starts the thread again: both
     * sessions go on without a new connect. */
    rtk_counters c;
    /* After each thread end, the pause and the counters call on B are the host's next call into
       the library. */
    for (int ended = 1; ended <= 2; ++ended) {
        if (!waitFor(&g_ended, ended, 15000)) {
            fail(ended == 1 ? "session A connects" : "session A streams positions");
            return;
        }
        sleepMs(300);
        if (rtk_session_counters(b, &c) != 0) fail("counters");
    }
    /* Both sessions must then deliver three more positions each within 5 s, with no new connect. */
    const int ggaA = atomic_load(&g_a.gga);
    const int ggaB = atomic_load(&g_b.gga);
    if (!waitFor(&g_a.gga, ggaA + 3, 5000)) fail("session A streams on");
    if (!waitFor(&g_b.gga, ggaB + 3, 5000)) fail("session B streams on");
    const long t = nowMs();
    rtk_session_destroy(a);
    rtk_session_destroy(b);
    /* Destroying both sessions must finish within 1.5 s. */
    if (nowMs() - t > 1500) fail("destroying both sessions took over 1.5 s");
}

/* ---- the null handle and settings refused ---- */

static void refusals(void) {
    /* Every call taking a session must return -1 for NULL, and destroying NULL must simply return. */
    rtk_event e;
    rtk_counters c;
    if (rtk_connect(NULL) != -1 || rtk_read_mainframe(NULL) != -1 || rtk_session_next_event(NULL, &e) != -1 ||
        rtk_session_counters(NULL, &c) != -1 || rtk_session_event_handle(NULL) != -1)
        fail("a NULL session is refused");
    rtk_session_destroy(NULL);
    rtk_session_config cfg;
    memset(&cfg, 0, sizeof cfg);
    /* With the config zeroed (struct_size 0), only the host name over 31 characters is wrong here. */
    cfg.host = "a-host-name-that-is-much-too-long-for-the-link.example";
    if (rtk_session_create(&cfg) != NULL) fail("a host name over 31 characters is refused");
    cfg.host = "127.0.0.1";
    /* A valid host with a struct_size of 8 must be refused. */
    cfg.struct_size = 8;
    if (rtk_session_create(&cfg) != NULL) fail("an unknown struct_size is refused");
    /* A NULL config gives a session with every default, which has no queue: both next_event and
       the handle return -1. */
    rtk_session* s = rtk_session_create(NULL);
    if (!s) {
        fail("a session with every default");
        return;
    }
    if (rtk_session_next_event(s, &e) != -1 || rtk_session_event_handle(s) != -1)
        fail("a session without a queue has none");
    if (rtk_set_device_address(s, cfg.host, (uint16_t)g_portA) != 0) fail("rtk_set_device_address");
    rtk_session_destroy(s);
}

/* Exits 2 for too few arguments or an unknown scenario, otherwise 0 or 1 from the failure count. */
int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s SCENARIO PORT_A PORT_B\n", argv[0]);
        return 2;
    }
    g_portA = atoi(argv[2]);
    g_portB = atoi(argv[3]);
    const char* scenario = argv[1];
    if (strcmp(scenario, "two_sessions") == 0) {
        twoSessions();
    } else if (strcmp(scenario, "pull_queue") == 0) {
        pullQueue();
    } else if (strcmp(scenario, "destroy_from_callbacks") == 0) {
        destroyFromCallbacks();
    } else if (strcmp(scenario, "exit_connected") == 0) {
        exitConnected();
    } else if (strcmp(scenario, "thread_ended_in_callback") == 0) {
        threadEndedInCallback();
    } else if (strcmp(scenario, "refusals") == 0) {
        refusals();
    } else {
        fprintf(stderr, "unknown scenario %s\n", scenario);
        return 2;
    }
    /* The flush matters because stdout is a pipe to hosts_test, which times the exit from the
       moment it reads "exiting". */
    printf("exiting\n");
    fflush(stdout);
    return atomic_load(&g_failures) == 0 ? 0 : 1;
}
