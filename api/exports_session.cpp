// The session API: the exports of rtkhost_session.h, each running the same
// operation as its flat counterpart on the host's session.
#include <chrono>
#include <memory>

#include "api/rtkhost_session.h"
#include "api/session.h"
#include "api/session_ops.h"

// The handle the session API hands out. It holds one shared reference to the session, which
// rtk_session_destroy releases by deleting the handle.
struct rtk_session {
    std::shared_ptr<rtk::Session> session;
};

using rtk::guardedExport;
using rtk::Session;
using rtk::ops::BaseGroup;
using rtk::ops::CasterGroup;
using rtk::ops::Configuration;

namespace {

// Runs op on the handle's session as an export body (see guardedExport);
// `fallback` for a NULL handle, -1 when op fails with an exception.
template <class Op>
int32_t onSession(rtk_session* handle, Op&& op, int32_t fallback = -1) {
    // fallback applies only to a null handle or an empty session. An exception inside op always
    // yields -1.
    if (!handle || !handle->session) return fallback;
    return guardedExport(int32_t{-1}, [&] { return op(*handle->session); });
}

// Diagnostic log events are always on for session handles. The timeouts are taken as milliseconds.
rtk::SessionOptions optionsOf(const rtk_session_config& c) {
    rtk::SessionOptions o;
    o.printDiagnostics = c.print_diagnostics != 0;
    o.logDiagnostics = true;
    o.queueCapacity = c.queue_capacity;
    o.connectTimeout = std::chrono::milliseconds(c.connect_timeout_ms);
    o.sendTimeout = std::chrono::milliseconds(c.send_timeout_ms);
    return o;
}

// The fields of the configuration the host's struct_size covers.
rtk_session_config configOf(const rtk_session_config* given, bool& valid) {
    rtk_session_config c{};
    valid = true;
    if (!given) return c;
    const uint32_t size = given->struct_size == 0 ? sizeof c : given->struct_size;
    if (size < sizeof c) {
        valid = false;  // an older layout: none yet
        return c;
    }
    c = *given;
    return c;
}

// A configuration with caster settings and a base position.
int32_t configureCasterAndBase(rtk_session* handle, Configuration which, const CasterGroup& caster,
                               const BaseGroup& base) {
    return onSession(handle,
                     [&](Session& s) { return rtk::ops::configure(s, which, &caster, &base, nullptr); });
}

}  // namespace

extern "C" {

// The steps run in order: validate the configuration, create the session, apply the address and
// identities, then start. Any failure returns nullptr, and the session is released with its
// shared_ptr. Exceptions also give nullptr.
RTKHOST_API rtk_session* rtk_session_create(const rtk_session_config* config) {
    return guardedExport(static_cast<rtk_session*>(nullptr), [&]() -> rtk_session* {
        bool valid = false;
        const rtk_session_config c = configOf(config, valid);
        if (!valid) return nullptr;
        auto session = Session::create(optionsOf(c));
        if (!session) return nullptr;
        // A host with port 0 uses kDefaultDevicePort. A host that is too long makes creation fail.
        if (c.host &&
            rtk::ops::setDeviceAddress(*session, c.host, c.port ? c.port : rtk::kDefaultDevicePort) != 0)
            return nullptr;
        // A port without a host goes with kDefaultDeviceHost. With neither, the address is left as
        // Session::create set it.
        if (!c.host && c.port) session->setDeviceAddress(rtk::kDefaultDeviceHost, c.port);
        session->setLinkIdentity(c.identity1, c.credential, c.identity2);
        if (session->start() != 0) return nullptr;
        return new rtk_session{std::move(session)};
    });
}

// A null handle does nothing.
RTKHOST_API void rtk_session_destroy(rtk_session* handle) {
    if (!handle) return;
    guardedExport([&] {
        // Stopped here, on this thread: a host thread waits for the session's
        // callbacks, a callback (of this session or another) does not.
        if (handle->session) handle->session->stop();
        delete handle;
    });
}

RTKHOST_API int32_t rtk_session_set_callback(rtk_session* handle, rtk_event_fn callback, void* user) {
    return onSession(handle, [&](Session& s) {
        s.events().setCallback(callback, user);
        return int32_t{0};
    });
}

// Returns -1 for a null record, a null handle or a session without a pull queue. It returns 1 when
// an event was copied into the record and 0 when the queue was empty.
RTKHOST_API int32_t rtk_session_next_event(rtk_session* handle, rtk_event* event) {
    if (!event) return -1;
    return onSession(handle, [&](Session& s) {
        rtk::EventQueue* queue = s.events().queue();
        if (!queue) return int32_t{-1};
        return queue->pop(*event) ? int32_t{1} : int32_t{0};
    });
}

// Not run through guardedExport. It returns -1 when the handle, the session or the queue is
// missing.
RTKHOST_API int64_t rtk_session_event_handle(rtk_session* handle) {
    if (!handle || !handle->session) return -1;
    rtk::EventQueue* queue = handle->session->events().queue();
    return queue ? queue->handle() : -1;
}

RTKHOST_API int32_t rtk_session_counters(rtk_session* handle, rtk_counters* counters) {
    if (!counters) return -1;
    return onSession(handle, [&](Session& s) {
        s.events().fill(*counters);
        return int32_t{0};
    });
}

// Returns 0 for any valid handle; a failed connect is reported only as a connect event.
RTKHOST_API int32_t rtk_connect(rtk_session* handle) {
    return onSession(handle, [](Session& s) {
        rtk::ops::connectDevice(s);
        return int32_t{0};
    });
}

RTKHOST_API int32_t rtk_disconnect(rtk_session* handle) {
    return onSession(handle, [](Session& s) {
        rtk::ops::disconnectDevice(s);
        return int32_t{0};
    });
}

RTKHOST_API int32_t rtk_send_buffer(rtk_session* handle, const uint8_t* bytes, uint32_t length) {
    return onSession(handle, [&](Session& s) { return rtk::ops::sendBuffer(s, bytes, length); });
}

RTKHOST_API int32_t rtk_set_device_address(rtk_session* handle, const char* host, uint16_t port) {
    return onSession(handle, [&](Session& s) { return rtk::ops::setDeviceAddress(s, host, port); });
}

// Each expansion defines a session read export that sends its query command through readCommand. A
// null handle gives -1.
#define RTK_READ(exportName, command)                                                           \
    RTKHOST_API int32_t exportName(rtk_session* handle) {                                       \
        return onSession(handle, [](Session& s) { return rtk::ops::readCommand(s, command); }); \
    }

RTK_READ(rtk_read_mainframe, "GetDeviceParam")
RTK_READ(rtk_read_caster, "GetDataLink")
RTK_READ(rtk_read_location, "GetBaseStation")
RTK_READ(rtk_read_station_number, "GetCustomMade")
RTK_READ(rtk_read_net_conn_state, "GetNetState")
RTK_READ(rtk_read_dev_storage, "GetDevStorage")
RTK_READ(rtk_read_static_file_state, "GetStaticFile")

#undef RTK_READ

RTKHOST_API int32_t rtk_read_static_file_list(rtk_session* handle, uint32_t count, uint32_t offset) {
    return onSession(handle, [&](Session& s) { return rtk::ops::readFileList(s, count, offset); });
}

RTKHOST_API int32_t rtk_read_static_file_list_all(rtk_session* handle) {
    return onSession(handle, [](Session& s) { return rtk::ops::readFileListAll(s); });
}

// Same operation as setBaseUHF, but the result of configure reaches the caller.
RTKHOST_API int32_t rtk_set_base_uhf(rtk_session* handle, double latitude, double longitude, double value3,
                                     double value4, double value5, uint32_t setting1, uint32_t setting2,
                                     uint32_t setting3, uint32_t setting4) {
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    return onSession(handle, [&](Session& s) {
        return rtk::ops::configure(s, Configuration::BaseUhf, nullptr, &base, nullptr);
    });
}

// Unlike the flat setBaseNtrip, this export has no unused intptr_t argument.
RTKHOST_API int32_t rtk_set_base_ntrip(rtk_session* handle, const char* address, uint32_t port,
                                       const char* user, const char* password, const char* mount_point,
                                       double latitude, double longitude, double value3, double value4,
                                       double value5, uint32_t setting1, uint32_t setting2, uint32_t setting3,
                                       uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mount_point};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    return configureCasterAndBase(handle, Configuration::BaseNtrip, caster, base);
}

// A null station number is sent as an empty one.
RTKHOST_API int32_t rtk_set_rover_uhf(rtk_session* handle, const char* station_number) {
    return onSession(handle, [&](Session& s) {
        return rtk::ops::configure(s, Configuration::RoverUhf, nullptr, nullptr, station_number);
    });
}

RTKHOST_API int32_t rtk_set_rover_ntrip(rtk_session* handle, const char* address, uint32_t port,
                                        const char* user, const char* password, const char* mount_point) {
    const CasterGroup caster{address, port, user, password, mount_point};
    return onSession(handle, [&](Session& s) {
        return rtk::ops::configure(s, Configuration::RoverNtrip, &caster, nullptr, nullptr);
    });
}

RTKHOST_API int32_t rtk_set_static_work_mode(rtk_session* handle) {
    return onSession(handle, [](Session& s) {
        return rtk::ops::configure(s, Configuration::StaticWorkMode, nullptr, nullptr, nullptr);
    });
}

RTKHOST_API int32_t rtk_set_rover_ntrips(rtk_session* handle, const char* address, uint32_t port,
                                         const char* user, const char* password, const char* mount_point,
                                         double latitude, double longitude, double value3, double value4,
                                         double value5, uint32_t setting1, uint32_t setting2,
                                         uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mount_point};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    return configureCasterAndBase(handle, Configuration::RoverNtrips, caster, base);
}

RTKHOST_API int32_t rtk_set_static_ntrip(rtk_session* handle, const char* address, uint32_t port,
                                         const char* user, const char* password, const char* mount_point,
                                         double latitude, double longitude, double value3, double value4,
                                         double value5, uint32_t setting1, uint32_t setting2,
                                         uint32_t setting3, uint32_t setting4) {
    const CasterGroup caster{address, port, user, password, mount_point};
    const BaseGroup base{latitude, longitude, value3, value4, value5, setting1, setting2, setting3, setting4};
    return configureCasterAndBase(handle, Configuration::StaticNtrip, caster, base);
}

RTKHOST_API int32_t rtk_start_static_file(rtk_session* handle, const char* file_name, uint16_t value,
                                          uint32_t param1, uint32_t param2) {
    return onSession(
        handle, [&](Session& s) { return rtk::ops::startStaticFile(s, file_name, value, param1, param2); });
}

// Returns -1 when the session has no device, like the flat stopStaticFile, whose result is
// dropped.
RTKHOST_API int32_t rtk_stop_static_file(rtk_session* handle) {
    return onSession(handle, [](Session& s) { return rtk::ops::stopStaticFile(s); });
}

RTKHOST_API int32_t rtk_delete_static_file_list(rtk_session* handle, const char* const* names,
                                                int32_t count) {
    return onSession(handle, [&](Session& s) { return rtk::ops::deleteStaticFileList(s, names, count); });
}

// The host and port go to getSourceNode unchanged.
RTKHOST_API int32_t rtk_get_source_node(rtk_session* handle, const char* host, int32_t port) {
    return onSession(handle, [&](Session& s) { return rtk::ops::getSourceNode(s, host, port); });
}

// The user name and password go to setSourceNodeCredentials unchanged.
RTKHOST_API int32_t rtk_set_source_node_credentials(rtk_session* handle, const char* user,
                                                    const char* password) {
    return onSession(handle,
                     [&](Session& s) { return rtk::ops::setSourceNodeCredentials(s, user, password); });
}

}  // extern "C"
