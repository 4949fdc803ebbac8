/*
 * rtkhost: drive a GNSS RTK receiver over the network.
 *
 * One process-wide library state, plain C exports, host callbacks.
 *
 * Lifecycle
 *   Register callbacks (any time, also before init), call init(), point the
 *   library at the receiver with setDeviceAddress(), call connectDevice().
 *   The library's I/O thread connects, runs the start-up exchange with the
 *   receiver and reports ("connect success", 1000) on the connect callback.
 *   disConnectDevice() closes the link; unInit() stops every library thread.
 *   A later init() starts the library again. A host that unloads the library
 *   at run time (dlclose, FreeLibrary) calls unInit() first; at process exit
 *   the library stops its threads by itself.
 *
 * Threads
 *   Who runs what:
 *   - Exports may be called from any thread, also from inside any callback.
 *     Commands are encoded and sent on the caller's thread.
 *   - One I/O thread, shared by every session of the process (the sessions
 *     of rtkhost_session.h included), runs every callback caused by a
 *     receiver: received bytes, GGA/GSA/GST, every decoded report, the
 *     outcomes of configurations and recordings, and the connect callback's
 *     1000, 1002 and 1003 events. The library's pauses (after a connect,
 *     before the NMEA commands, after a failed connect or receive) are
 *     timers there: a pause of one session never delays another.
 *   - The reports of disConnectDevice(), the "connect fail" of
 *     connectDevice(), the log lines of the command exports and the refusals
 *     of a configuration run on the caller's thread.
 *   - getSourceNode() runs the callbacks of its request on the same I/O
 *     thread, OnSourceTable included (a request adds no thread; its pauses
 *     are timers there too). The heartbeat is sent from the I/O thread and
 *     never calls the host.
 *   - No internal lock is held while a callback runs. A callback that blocks
 *     delays every later report of its thread: a callback on the I/O thread
 *     that blocks delays the events of every session (and their heartbeats).
 *
 *   What waits, and for how long:
 *   - A command waits at most 5 s (the send bound) for the socket to take its
 *     frame, waiting for another thread's send included. A send that cannot
 *     complete in time fails (-1 from the exports that return a value) and
 *     the link is treated as failed: ("Receive failed", 1003), then a new
 *     connection. No later command waits behind it.
 *   - A send on the I/O thread (from inside a callback, the heartbeat, the
 *     start-up exchange, the next step of a configuration) never waits for
 *     the socket: what it does not take at once is queued and sent, in
 *     order, as the receiver reads, and the send counts as sent. Bytes still
 *     queued after the send bound treat the link as failed as above; a send
 *     that would queue more than 256 KiB fails at once (-1) with the same
 *     outcome. A send from another thread goes out after what is queued.
 *   - Name look-ups never hold up an export: they run in the system's
 *     resolver and are dropped at once when their link is closed or the
 *     library stopped.
 *   - disConnectDevice() and unInit() called on a host thread (one that is
 *     not running a callback of this library) wait for a callback running at
 *     that moment on a library thread, so that nothing of the link (or of the
 *     library) runs once they return: do not call them while holding a lock
 *     that your callbacks take. Called from inside a callback they wait for
 *     no other callback: one running on another library thread finishes on
 *     its own, and nothing new is started.
 *   - Nothing else waits for a callback: getSourceNode() ends an earlier
 *     request without waiting for it.
 *
 *   What holds afterwards:
 *   - Once disConnectDevice() has returned, wherever it was called from, no
 *     data, sentence, report or connect event of that link is delivered: the
 *     rest of a block being delivered is dropped.
 *   - unInit() and init() may be called from inside a callback, also one
 *     after the other: the library starts again, and the thread that called
 *     them ends when its callback returns.
 *   - Once unInit() has returned on a host thread, no library thread runs and
 *     no callback runs or will run: the library may be unloaded. Unloading
 *     without unInit() is not supported.
 *   - Process exit is handled in every state, also exit() from inside a
 *     callback and an interpreter (Python) ending its threads inside callbacks
 *     at shutdown: no callback is started any more, the library's threads are
 *     asked to stop, those not inside host code are waited for (a second at
 *     the most), one inside host code for a tenth of a second (a callback
 *     that is returning) and then never, and the process ends. A Python
 *     host had still better call unInit() before its interpreter shuts down
 *     (atexit): the interpreter frees its ctypes callbacks as it goes.
 *   - A thread ended by the host inside a callback (pthread_exit, an
 *     interpreter ending its threads) leaves the library consistent: the work
 *     of that thread stops, and disConnectDevice(), unInit() and init() work
 *     as usual. For the I/O thread that is the links of every session: the
 *     library starts the thread again at the host's next call of any export
 *     (from any thread of the host), and every session goes on where it was,
 *     without a new connect. The event being delivered when the thread ended
 *     is not finished.
 *
 * Texts
 *   Texts passed to callbacks are zero-terminated, owned by the library and
 *   valid only during the call: copy what you keep. Text arguments of exports
 *   may be NULL (treated as empty) and are copied before the export returns.
 *   A host name longer than 31 characters, or caster credentials that do not
 *   fit the receiver's command, are refused (see the exports): cut short they
 *   would mean something else. Other texts longer than their field are cut to
 *   the field, as each export says.
 *
 * Results
 *   Exports report no error codes; outcomes and failures arrive through the
 *   connect and result callbacks (codes 1000 to 1013) and the log callback.
 *
 * Version
 *   RTKHOST_VERSION is the version of this header; rtk_version() returns the
 *   version of the library actually loaded. A host that may meet another
 *   build of the library than the one it was compiled against compares the
 *   two at start-up.
 */
#ifndef RTKHOST_H
#define RTKHOST_H

#include <stdint.h>

#define RTKHOST_VERSION_MAJOR 0
#define RTKHOST_VERSION_MINOR 1
#define RTKHOST_VERSION_PATCH 0
#define RTKHOST_VERSION "0.1.0"

#if defined(_WIN32)
#if defined(RTKHOST_BUILDING)
#define RTKHOST_API __declspec(dllexport)
#else
#define RTKHOST_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define RTKHOST_API __attribute__((visibility("default")))
#else
#define RTKHOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ------------------------------------------------------------ */

/* The library's version, "MAJOR.MINOR.PATCH" (the RTKHOST_VERSION it was built
 * with). A static text: never NULL, never to be freed. May be called at any
 * time, also before init() and after unInit(), from any thread. */
RTKHOST_API const char* rtk_version(void);

/* ---- Callback types ---------------------------------------------------- */

/* Connection events: message text and a code from 1000 to 1013. */
typedef void (*ConnectCallBack)(const char* message, int32_t code);
/* Outcome texts of configurations and static-file commands with the
 * receiver's status byte, and the disconnect reports. */
typedef void (*ResultCallBack)(const char* text, int32_t value);
/* Log lines: tag and message. */
typedef void (*LogMsgCallBack)(const char* tag, const char* message);
/* Every block received from the receiver (length 0 on idle polling steps) and
 * every block received from a caster by getSourceNode(). */
typedef void (*ReceiveBytesCallBack)(const uint8_t* bytes, int32_t length);
/* Latitude and longitude in the sentence's ddmm.mmmm / dddmm.mmmm form. */
typedef void (*GGACallBack)(const char* utcTime, double latitude, const char* northSouth, double longitude,
                            const char* eastWest, int32_t fixQuality, int32_t satellites, float hdop,
                            double altitude, double geoidSeparation, int32_t diffAge, int32_t diffStation);
/* The whole GGA sentence including its CR LF. */
typedef void (*RawGGACallBack)(const char* sentence, uint64_t length);
/* mode and fix point at single characters (not zero-terminated texts). */
typedef void (*GSACallBack)(const char* mode, const char* fix, int32_t sat1, int32_t sat2, int32_t sat3,
                            int32_t sat4, int32_t sat5, int32_t sat6, int32_t sat7, int32_t sat8,
                            int32_t sat9, int32_t sat10, int32_t sat11, int32_t sat12, double pdop,
                            double hdop, double vdop);
typedef void (*GSTCallBack)(double latitudeError, double longitudeError, double altitudeError);
/* Device parameters; date is "YYYYMMDD". */
typedef void (*OnMainframe)(uint32_t workMode, uint32_t linkMedium, const char* serialNumber, uint8_t flag,
                            uint32_t value13, uint32_t value14, uint32_t value16, const char* date,
                            double value27, double value28);
/* Data link. The password is the receiver's stored caster password. */
typedef void (*OnCaster)(const char* address, uint32_t port, const char* user, const char* password,
                         const char* mountPoint, uint32_t dataLinkOption);
/* Base position in ddmm.mmmm / dddmm.mmmm form. */
typedef void (*OnLocation)(double latitude, double longitude, double value3, double value4, double value5,
                           uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4);
typedef void (*OnStationNumber)(const char* stationNumber);
typedef void (*OnStaticFile)(const char* fileName, uint32_t value8, uint32_t recordValue,
                             const char* dateTime);
/* One page of the recording directory: "name.ext,YYYY-MM-DD hh:mm:ss,size;..." */
typedef void (*OnStaticFileList)(const char* listing, int32_t count);
/* The whole directory: the pages joined by ";", and the number of entries. */
typedef void (*OnStaticFileListAll)(const char* listing, int32_t total);
typedef void (*OnNetConnState)(int32_t state);
typedef void (*OnDevStorage)(uint64_t value1, uint64_t value2);
/* Mount points of a caster, each "mountpoint;format;details;latitude;longitude".
 * The array and its texts are valid only during the call. */
typedef void (*OnSourceNodeList)(const char* const* records, int32_t count);

/* One stream (an "STR" line) of a caster's source table, with every field the
 * NTRIP source-table format defines. The texts are the fields as they stood
 * in the line (never NULL; "" for a field the line does not have); the
 * numbers are read from them (-1, or NaN for the coordinates, when a field is
 * not a number). Everything is owned by the library and valid only during
 * the OnSourceTable call. */
typedef struct RtkSourceStream {
    const char* mountPoint;
    const char* identifier;    /* usually the place of the base */
    const char* format;        /* "RTCM 3.2", "CMR", ... */
    const char* formatDetails; /* messages and rates, e.g. "1004(1),1006(10)" */
    int32_t carrier;           /* 0 none, 1 L1, 2 L1 and L2 */
    const char* navSystem;     /* "GPS+GLO+GAL", ... */
    const char* network;
    const char* country;     /* ISO 3166 three letters */
    double latitude;         /* degrees, north positive */
    double longitude;        /* degrees, east positive */
    int32_t nmeaRequired;    /* 1: the caster wants the client's position (GGA) */
    int32_t networkSolution; /* 0: single base, 1: network */
    const char* generator;
    const char* compression;    /* compression or encryption */
    const char* authentication; /* "N" none, "B" basic, "D" digest */
    const char* fee;            /* "N" no, "Y" yes */
    int32_t bitrate;            /* bits per second */
    const char* misc;           /* the 18th field and any after it, with their ';' */
    const char* line;           /* the whole line */
} RtkSourceStream;

/* How the caster answered a source-table request (OnSourceTable). */
#define RTKHOST_SOURCETABLE_COMPLETE 0    /* the whole table */
#define RTKHOST_SOURCETABLE_REFUSED 1     /* an HTTP error: 401 Unauthorized, 404 Not Found, ... */
#define RTKHOST_SOURCETABLE_NOT_A_TABLE 2 /* a data stream, binary data or another document */
#define RTKHOST_SOURCETABLE_INCOMPLETE 3  /* cut short: too large, no more data, broken transfer */

/* The source table with every field: count streams (streams is never NULL),
 * the outcome (RTKHOST_SOURCETABLE_...), and the caster's first line as it
 * answered ("SOURCETABLE 200 OK", "HTTP/1.1 401 Unauthorized"; control
 * characters replaced by '?', at most 1024 bytes, never NULL). Everything is
 * owned by the library and valid only during the call. */
typedef void (*OnSourceTable)(const RtkSourceStream* streams, int32_t count, int32_t outcome,
                              const char* statusLine);
typedef void (*OnStaticFileParam)(int32_t param1);

/* ---- Lifecycle ---------------------------------------------------------- */

/* Starts the library: protocol state, device link manager on the I/O thread.
 * Returns 0 (also when already running), -1 once the process is exiting. */
RTKHOST_API int32_t init(void);
/* Stops the library: link closed, heartbeat and every library thread stopped,
 * socket use ended. On a host thread it waits for a callback still running
 * (see Threads); afterwards the library may be unloaded. Returns 0. Safe to
 * call when not initialised, and from inside a callback. */
RTKHOST_API int32_t unInit(void);
/* Configures the device link to the address of setDeviceAddress(); the
 * I/O thread connects, and reconnects after failures, until
 * disConnectDevice(). Before init(), or with a host name refused by
 * setDeviceAddress(): ("connect fail", 1002). Each failed connect attempt is
 * logged at once, before its 1002 report, as ("sdk connectDevice", "connect
 * to HOST:PORT failed: CAUSE"), CAUSE as for getSourceNode(). */
RTKHOST_API void connectDevice(void);
/* Reports ("disConnectDevice start", 1001) on the result callback, closes the
 * link, reports ("disconnect success", 1001) on the connect callback, stops the
 * heartbeat, reports ("disConnectDevice succe", 1001) on the result callback.
 * On a host thread it waits for a callback of the link running on the
 * I/O thread (see Threads). After it returns no data or connection event
 * of that link is reported. */
RTKHOST_API void disConnectDevice(void);
/* Sends bytes unchanged on the device link. Returns the number of bytes sent,
 * 0 when no link is configured, -1 when the link is not up or the bytes could
 * not be sent within the send bound (the link is then treated as failed).
 * bytes may be NULL only with length 0. */
RTKHOST_API int32_t sendBuffer(const uint8_t* bytes, uint32_t length);

/* ---- Reading the receiver ---------------------------------------------------
 * Each sends one request and returns; the answer arrives through the callback
 * named. Returns 0 when the request was sent, or when no link is configured
 * (before init() or connectDevice(): nothing is sent); -1 when it could not be
 * sent: the link is not up, or the send failed or did not complete within the
 * send bound (5 s; the link is then treated as failed, see Threads). */

RTKHOST_API int32_t readMainframe(void);       /* OnMainframe */
RTKHOST_API int32_t readCaster(void);          /* OnCaster */
RTKHOST_API int32_t readLoction(void);         /* OnLocation */
RTKHOST_API int32_t readStationNumber(void);   /* OnStationNumber */
RTKHOST_API int32_t readNetConnState(void);    /* OnNetConnState */
RTKHOST_API int32_t readDevStorage(void);      /* OnDevStorage */
RTKHOST_API int32_t readStaticFileState(void); /* OnStaticFile */
/* One page of the recording directory: count entries from index offset
 * (OnStaticFileList). */
RTKHOST_API int32_t readStaticFileList(uint32_t count, uint32_t offset);
/* The whole directory, paged 8 entries at a time: OnStaticFileList per page,
 * then OnStaticFileListAll once with the pages joined by ";". Each call starts
 * a listing afresh (whatever an earlier one left unfinished is dropped). */
RTKHOST_API int32_t readStaticFileListAll(void);

/* ---- Configuring the receiver -----------------------------------------------
 * Each starts a sequence of commands that the library carries on, one
 * acknowledgement after another; the outcome arrives on the result callback
 * as (text, receiver status byte): "baseUHF", "baseNtrip", "roverUHF",
 * "roverNtrip", "staticWorkMode", "roverNtrips", "staticNtrip".
 * Positions are ddmm.mmmm (latitude) and dddmm.mmmm (longitude). Caster
 * address: dotted IPv4 text; user and password up to 31 characters, mount
 * point up to 95 (30 go to the receiver). reserved is never read.
 * Every command of a sequence carries the values given here, whatever replies
 * arrive in between (the callbacks still report those replies).
 * A caster configuration is refused before anything is sent, with a log line
 * telling why and the outcome (text, -1) on the result callback, when the
 * caster address is longer than 31 characters, the user or the password is
 * longer than 31 characters, or the base64 form of "user:password" is longer
 * than the 58 characters the receiver's command carries. These exports return
 * nothing (their C signatures stay as they are); the -1 outcome is the result. */

RTKHOST_API void setBaseUHF(double latitude, double longitude, double value3, double value4, double value5,
                            uint32_t setting1, uint32_t setting2, uint32_t setting3, uint32_t setting4);
RTKHOST_API void setBaseNtrip(const char* address, uint32_t port, const char* user, const char* password,
                              const char* mountPoint, intptr_t reserved, double latitude, double longitude,
                              double value3, double value4, double value5, uint32_t setting1,
                              uint32_t setting2, uint32_t setting3, uint32_t setting4);
/* stationNumber: up to 8 characters. */
RTKHOST_API void setRoverUHF(const char* stationNumber);
RTKHOST_API void setRoverNtrip(const char* address, uint32_t port, const char* user, const char* password,
                               const char* mountPoint);
RTKHOST_API void setStaticWorkMode(void);
RTKHOST_API void setRoverNtrips(const char* address, uint32_t port, const char* user, const char* password,
                                const char* mountPoint, intptr_t reserved, double latitude, double longitude,
                                double value3, double value4, double value5, uint32_t setting1,
                                uint32_t setting2, uint32_t setting3, uint32_t setting4);
RTKHOST_API void setStaticNtrip(const char* address, uint32_t port, const char* user, const char* password,
                                const char* mountPoint, intptr_t reserved, double latitude, double longitude,
                                double value3, double value4, double value5, uint32_t setting1,
                                uint32_t setting2, uint32_t setting3, uint32_t setting4);

/* ---- Static recordings --------------------------------------------------------
 * Outcomes on the result callback: "startStaticFile", "stopStaticFile",
 * "deleteStaticFile". */

/* fileName: up to 8 characters; NULL or "" lets the receiver name the file. */
RTKHOST_API void startStaticFile(const char* fileName, uint16_t value, uint32_t param1, uint32_t param2);
RTKHOST_API void stopStaticFile(void);
/* names: count file names of up to 8 characters each, as the directory lists
 * them. Returns 0; -1 (with the result ("deleteStaticFile", -1) and a log
 * line) when a name is longer than 8 characters or the list does not fit one
 * command (more than 510 names), nothing being sent then; -1 also when the
 * command could not be sent (as for the read exports). */
RTKHOST_API int32_t deleteStaticFileList(const char* const* names, int32_t count);

/* ---- NTRIP caster --------------------------------------------------------- */

/* Fetches the source table of the NTRIP caster at host:port (host name or IPv4
 * text; NULL allowed) on the library's I/O thread, and returns 0 at once. On the
 * connect callback: ("SourceNode connect success", 1010) once connected; after
 * the whole table has arrived, OnSourceNodeList once with its mount points,
 * then ("SourceNode disconnect success", 1011). Failures, each followed by
 * 1011: ("SourceNode Connect failed", 1012) about 2 s after the caster could
 * not be reached; ("SourceNode connect fail", 1012) at once, on the caller's
 * thread, for a NULL host or a port outside 1..65535; ("SourceNode Receive
 * failed", 1013) when the caster closes without answering, after 3 retries.
 * A host name longer than 31 characters is refused the same way ("SourceNode
 * connect fail", with a log line). Every block received from the caster also
 * reaches the receive-bytes callback as it arrives (length 0 on idle polling
 * steps). A reply that is not a source table (an HTTP error, a data stream,
 * binary bytes), too large (over 4 MiB), cut short (10 s without data) or not
 * finished within 60 s in all is reported on the log callback, and the list
 * still comes with what was read. One request at a time: a call ends the
 * previous request without further callbacks from it (and without waiting
 * for a callback of it that is running), as does unInit(). The name look-up
 * runs in the system's resolver: the call returns at once. May be called
 * from a callback, including one of its own requests. Uses the identity texts
 * of setLinkIdentity(). Before init() nothing is done.
 * Right after OnSourceNodeList, OnSourceTable (setOnSourceTable) hands over
 * the same reply with every field, the caster's status line and how it
 * ended. When a connect attempt fails, the log callback receives
 * ("sdk getSourceNode", "connect to HOST:PORT failed: CAUSE") at once, before
 * the 1012 report; CAUSE is "connection refused", "timed out", "no such
 * host", "name lookup failed", "host or network unreachable" or "connection
 * failed". */
RTKHOST_API int32_t getSourceNode(const char* host, int32_t port);
/* Credentials for casters that protect their source table: getSourceNode()
 * then sends them as an "Authorization: Basic" header. NULL or "" as user
 * removes them (the request is then sent without). Returns 0; -1, keeping the
 * credentials as they were, when the user holds ':' or either text holds a
 * control character or is longer than 255 bytes. The password is never
 * logged. */
RTKHOST_API int32_t setSourceNodeCredentials(const char* user, const char* password);

/* ---- Settings ------------------------------------------------------------ */

/* Receiver address for the next connectDevice(): host name or IPv4 text and
 * TCP port. Defaults "192.168.1.1" and 4545. A host name longer than 31
 * characters is refused (a shortened one would name another host): a log line
 * says so, and connectDevice() reports ("connect fail", 1002) until another
 * address is set. */
RTKHOST_API void setDeviceAddress(const char* host, uint16_t port);
/* The three link identity texts passed to the link layer by connectDevice()
 * and getSourceNode(). NULL keeps the current value. */
RTKHOST_API void setLinkIdentity(const char* identity1, const char* credential, const char* identity2);

/* ---- Callback registration (any time; NULL switches a callback off) ---- */

RTKHOST_API void setConnectCallBack(ConnectCallBack callback);
RTKHOST_API void setResultCallBack(ResultCallBack callback);
RTKHOST_API void setLogMsg(LogMsgCallBack callback);
RTKHOST_API void setReceiveBytes(ReceiveBytesCallBack callback);
RTKHOST_API void setGGACallBack(GGACallBack callback);
RTKHOST_API void setRawGGACallBack(RawGGACallBack callback);
RTKHOST_API void setGSACallBack(GSACallBack callback);
RTKHOST_API void setGSTCallBack(GSTCallBack callback);
RTKHOST_API void setOnMainframe(OnMainframe callback);
RTKHOST_API void setOnCaster(OnCaster callback);
RTKHOST_API void setOnLocation(OnLocation callback);
RTKHOST_API void setOnStationNumber(OnStationNumber callback);
RTKHOST_API void setOnStaticFile(OnStaticFile callback);
RTKHOST_API void setOnStaticFileList(OnStaticFileList callback);
RTKHOST_API void setOnStaticFileListAll(OnStaticFileListAll callback);
RTKHOST_API void setOnNetConnState(OnNetConnState callback);
RTKHOST_API void setOnDevStorage(OnDevStorage callback);
RTKHOST_API void setOnSourceNodeList(OnSourceNodeList callback);
RTKHOST_API void setOnSourceTable(OnSourceTable callback);
RTKHOST_API void setOnStaticFileParam(OnStaticFileParam callback);

#ifdef __cplusplus
}
#endif

#endif /* RTKHOST_H */
