/* rtkhost sessions: any number of receivers in one process.
 *
 * A session is one receiver: its own address and identities, its own
 * parameter model, configuration sequence, heartbeat, reconnection and
 * caster requests. It is created ready to connect (no init() needed) and
 * lives until rtk_session_destroy().
 *
 * Events reach the host in either or both of two ways:
 *   - pushed: the callback given to rtk_session_set_callback(), called on a
 *     library thread with the host's user-data pointer and one event record;
 *   - pulled: from the session's queue (rtk_session_config.queue_capacity
 *     above 0) with rtk_session_next_event(), on any thread of the host's
 *     choosing. rtk_session_event_handle() gives a socket that is readable
 *     while events are queued, for select()/poll(), Python's asyncio
 *     (loop.add_reader), or a GUI's socket notifier. Hosts whose runtime
 *     should not run code on foreign threads (Python, C#) use the queue.
 *
 * Threads: every function may be called from any thread, including from
 * inside a callback of the same or of another session (also
 * rtk_session_destroy() on the session of that very callback). No library
 * lock is held while a callback runs. The receivers of every session are
 * served by one I/O thread (no thread per session): a callback pushed from
 * it that blocks delays the events of every session, so a host that has
 * slow work to do hands it to a thread of its own, or pulls from the queue.
 *
 * The flat API of rtkhost.h is the library's default session; a program may
 * use both. */
#ifndef RTKHOST_SESSION_H
#define RTKHOST_SESSION_H

#include "rtkhost.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtk_session rtk_session;

/* Settings of a new session. Zero (NULL) fields take the defaults; set
 * struct_size to sizeof(rtk_session_config) (0 is taken as the size of this
 * version). */
typedef struct rtk_session_config {
    uint32_t struct_size;
    const char* host; /* receiver address (default "192.168.1.1": set it) */
    uint16_t port;    /* default 4545 */
    const char* identity1;
    const char* credential;
    const char* identity2;
    uint32_t connect_timeout_ms; /* one connect attempt; default 5000 */
    uint32_t send_timeout_ms;    /* one block sent whole; default 5000 */
    /* Events the queue holds at the most; 0: no queue (callback only).
     * When it is full, the oldest event is dropped to make room and counted
     * in rtk_counters.events_dropped: the queue always holds the latest. */
    uint32_t queue_capacity;
    /* 1: the transport's diagnostic lines ("Connect failed(-1)", ...) are also
     * printed on standard output or error, as the flat API does. They always
     * reach the session as RTK_EVENT_LOG events with the tag "transport". */
    int32_t print_diagnostics;
} rtk_session_config;

/* Event kinds (rtk_event.kind). Each names the flat callback it stands for. */
#define RTK_EVENT_CONNECT 1               /* ConnectCallBack: text, code */
#define RTK_EVENT_RESULT 2                /* ResultCallBack: text, code */
#define RTK_EVENT_LOG 3                   /* LogMsgCallBack: tag, text */
#define RTK_EVENT_BYTES 4                 /* ReceiveBytesCallBack: bytes, length */
#define RTK_EVENT_GGA 5                   /* GGACallBack: u.gga */
#define RTK_EVENT_RAW_GGA 6               /* RawGGACallBack: text, length */
#define RTK_EVENT_GSA 7                   /* GSACallBack: u.gsa */
#define RTK_EVENT_GST 8                   /* GSTCallBack: u.gst */
#define RTK_EVENT_MAINFRAME 9             /* OnMainframe: u.mainframe */
#define RTK_EVENT_CASTER 10               /* OnCaster: u.caster */
#define RTK_EVENT_LOCATION 11             /* OnLocation: u.location */
#define RTK_EVENT_STATION_NUMBER 12       /* OnStationNumber: text */
#define RTK_EVENT_STATIC_FILE 13          /* OnStaticFile: u.static_file */
#define RTK_EVENT_STATIC_FILE_LIST 14     /* OnStaticFileList: text (length), code = count */
#define RTK_EVENT_STATIC_FILE_LIST_ALL 15 /* OnStaticFileListAll: text (length), code = total */
#define RTK_EVENT_NET_CONN_STATE 16       /* OnNetConnState: code = state */
#define RTK_EVENT_DEV_STORAGE 17          /* OnDevStorage: u.dev_storage */
#define RTK_EVENT_SOURCE_NODE_LIST 18     /* OnSourceNodeList: u.source_nodes, code = count */
#define RTK_EVENT_SOURCE_TABLE 19      /* OnSourceTable: u.source_table, code = count, text = status line */
#define RTK_EVENT_STATIC_FILE_PARAM 20 /* OnStaticFileParam: code = param1 */

typedef struct rtk_gga {
    const char* utc_time;
    double latitude;
    const char* north_south;
    double longitude;
    const char* east_west;
    int32_t fix_quality;
    int32_t satellites;
    double hdop;
    double altitude;
    double geoid_separation;
    int32_t diff_age;
    int32_t diff_station;
} rtk_gga;

typedef struct rtk_gsa {
    const char* mode;
    const char* fix;
    int32_t satellites[12];
    double pdop;
    double hdop;
    double vdop;
} rtk_gsa;

typedef struct rtk_gst {
    double latitude_error;
    double longitude_error;
    double altitude_error;
} rtk_gst;

typedef struct rtk_mainframe {
    uint32_t work_mode;
    uint32_t link_medium;
    const char* serial_number;
    uint32_t flag;
    uint32_t byte13;
    uint32_t byte14;
    uint32_t byte16;
    const char* date;
    double byte27;
    double byte28;
} rtk_mainframe;

typedef struct rtk_caster {
    const char* address;
    uint32_t port;
    const char* user;
    const char* password;
    const char* mount_point;
    uint32_t data_link_option;
} rtk_caster;

typedef struct rtk_location {
    double latitude;
    double longitude;
    double value3;
    double value4;
    double value5;
    uint32_t setting1;
    uint32_t setting2;
    uint32_t setting3;
    uint32_t setting4;
} rtk_location;

typedef struct rtk_static_file {
    const char* file_name;
    uint32_t value8;
    uint32_t record_value;
    const char* date_time;
} rtk_static_file;

typedef struct rtk_dev_storage {
    uint64_t value1;
    uint64_t value2;
} rtk_dev_storage;

/* One event. Texts and arrays are owned by the library: in a callback they
 * are valid during the call; taken from the queue, until the next
 * rtk_session_next_event() on the same session or its destruction. */
typedef struct rtk_event {
    int32_t kind;         /* RTK_EVENT_... */
    int32_t code;         /* see the kinds */
    const char* text;     /* never NULL ("" when the kind has none) */
    uint64_t length;      /* of bytes (RTK_EVENT_BYTES) or of text */
    const char* tag;      /* RTK_EVENT_LOG; "" otherwise */
    const uint8_t* bytes; /* RTK_EVENT_BYTES */
    union {
        rtk_gga gga;
        rtk_gsa gsa;
        rtk_gst gst;
        rtk_mainframe mainframe;
        rtk_caster caster;
        rtk_location location;
        rtk_static_file static_file;
        rtk_dev_storage dev_storage;
        struct {
            const char* const* records; /* code records */
        } source_nodes;
        struct {
            const RtkSourceStream* streams; /* code streams */
            int32_t outcome;                /* RTKHOST_SOURCETABLE_... */
        } source_table;
    } u;
} rtk_event;

typedef void (*rtk_event_fn)(void* user, const rtk_event* event);

/* Counters since the session was created; readable at any time. */
typedef struct rtk_counters {
    uint64_t bytes_in;          /* received from the receiver */
    uint64_t bytes_out;         /* sent to the receiver */
    uint64_t frames;            /* reply frames delivered */
    uint64_t sentences;         /* NMEA sentences delivered */
    uint64_t bad_checksums;     /* units given up for their checksum */
    uint64_t bytes_dropped;     /* received bytes that were part of no unit */
    uint64_t connects;          /* connections made */
    uint64_t reconnects;        /* connections made again after a loss */
    uint64_t commands_sent;     /* command frames sent */
    uint64_t outcomes_accepted; /* configuration steps the receiver accepted */
    uint64_t outcomes_failed;   /* refused, failed or timed out */
    uint64_t events_queued;     /* put into the queue */
    uint64_t events_dropped;    /* dropped from a full queue */
} rtk_counters;

/* A new session (config NULL: every default). NULL when a setting is
 * refused (a host name over 31 characters, a struct_size too small) or the
 * system refused a resource. */
RTKHOST_API rtk_session* rtk_session_create(const rtk_session_config* config);
/* Disconnects and frees the session. Waits for a callback of this session
 * running on another thread (not when called from inside one). NULL is
 * ignored. The handle is invalid afterwards. */
RTKHOST_API void rtk_session_destroy(rtk_session* session);

/* The callback for every event of the session (NULL: none). */
RTKHOST_API int32_t rtk_session_set_callback(rtk_session* session, rtk_event_fn callback, void* user);
/* The next queued event into *event: 1 when one was taken, 0 when the queue
 * is empty, -1 for a NULL argument or a session without a queue. */
RTKHOST_API int32_t rtk_session_next_event(rtk_session* session, rtk_event* event);
/* A socket (a file descriptor, or a SOCKET on Windows) that is readable while
 * the queue holds events; -1 when the session has no queue. Owned by the
 * session: never read from it or close it. */
RTKHOST_API int64_t rtk_session_event_handle(rtk_session* session);
RTKHOST_API int32_t rtk_session_counters(rtk_session* session, rtk_counters* counters);

/* As the flat exports of the same names, and returning what they return
 * (rtk_send_buffer: the bytes sent; the reads: 0 when the request went out or
 * no link is configured, -1 when it could not be sent). -1 also for a NULL
 * session. rtk_set_device_address: -1 (nothing changed) for a host name over
 * 31 characters. */
RTKHOST_API int32_t rtk_connect(rtk_session* session);
RTKHOST_API int32_t rtk_disconnect(rtk_session* session);
RTKHOST_API int32_t rtk_send_buffer(rtk_session* session, const uint8_t* bytes, uint32_t length);
RTKHOST_API int32_t rtk_set_device_address(rtk_session* session, const char* host, uint16_t port);

RTKHOST_API int32_t rtk_read_mainframe(rtk_session* session);
RTKHOST_API int32_t rtk_read_caster(rtk_session* session);
RTKHOST_API int32_t rtk_read_location(rtk_session* session);
RTKHOST_API int32_t rtk_read_station_number(rtk_session* session);
RTKHOST_API int32_t rtk_read_net_conn_state(rtk_session* session);
RTKHOST_API int32_t rtk_read_dev_storage(rtk_session* session);
RTKHOST_API int32_t rtk_read_static_file_state(rtk_session* session);
RTKHOST_API int32_t rtk_read_static_file_list(rtk_session* session, uint32_t count, uint32_t offset);
RTKHOST_API int32_t rtk_read_static_file_list_all(rtk_session* session);

/* Configurations and recordings: 0 when the sequence started; the outcome
 * arrives as RTK_EVENT_RESULT events, as with the flat exports (a refused
 * value: the result (name, -1) and -1 here). */
RTKHOST_API int32_t rtk_set_base_uhf(rtk_session* session, double latitude, double longitude, double value3,
                                     double value4, double value5, uint32_t setting1, uint32_t setting2,
                                     uint32_t setting3, uint32_t setting4);
RTKHOST_API int32_t rtk_set_base_ntrip(rtk_session* session, const char* address, uint32_t port,
                                       const char* user, const char* password, const char* mount_point,
                                       double latitude, double longitude, double value3, double value4,
                                       double value5, uint32_t setting1, uint32_t setting2, uint32_t setting3,
                                       uint32_t setting4);
RTKHOST_API int32_t rtk_set_rover_uhf(rtk_session* session, const char* station_number);
RTKHOST_API int32_t rtk_set_rover_ntrip(rtk_session* session, const char* address, uint32_t port,
                                        const char* user, const char* password, const char* mount_point);
RTKHOST_API int32_t rtk_set_static_work_mode(rtk_session* session);
RTKHOST_API int32_t rtk_set_rover_ntrips(rtk_session* session, const char* address, uint32_t port,
                                         const char* user, const char* password, const char* mount_point,
                                         double latitude, double longitude, double value3, double value4,
                                         double value5, uint32_t setting1, uint32_t setting2,
                                         uint32_t setting3, uint32_t setting4);
RTKHOST_API int32_t rtk_set_static_ntrip(rtk_session* session, const char* address, uint32_t port,
                                         const char* user, const char* password, const char* mount_point,
                                         double latitude, double longitude, double value3, double value4,
                                         double value5, uint32_t setting1, uint32_t setting2,
                                         uint32_t setting3, uint32_t setting4);
RTKHOST_API int32_t rtk_start_static_file(rtk_session* session, const char* file_name, uint16_t value,
                                          uint32_t param1, uint32_t param2);
RTKHOST_API int32_t rtk_stop_static_file(rtk_session* session);
RTKHOST_API int32_t rtk_delete_static_file_list(rtk_session* session, const char* const* names,
                                                int32_t count);

/* A caster's source table: RTK_EVENT_SOURCE_NODE_LIST and
 * RTK_EVENT_SOURCE_TABLE on this session. */
RTKHOST_API int32_t rtk_get_source_node(rtk_session* session, const char* host, int32_t port);
RTKHOST_API int32_t rtk_set_source_node_credentials(rtk_session* session, const char* user,
                                                    const char* password);

#ifdef __cplusplus
}
#endif

#endif /* RTKHOST_SESSION_H */
