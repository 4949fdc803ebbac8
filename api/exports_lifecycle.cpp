// Lifecycle, settings and callback registration exports.
#include <string>

#include "api/session.h"
#include "api/session_ops.h"

using rtk::defaultSession;
using rtk::guardedExport;
using rtk::Session;

namespace {

// Builds the log line for a host name longer than kHostChars.
std::string hostTooLong(const std::string& host) {
    return "the host name \"" + host + "\" is longer than " + std::to_string(rtk::kHostChars) +
           " characters: refused (a shortened name would be another host)";
}

}  // namespace

namespace rtk::ops {

// The settings are copied once, so the same host, port and identities are used for the check, the
// log line and configureLink.
void connectDevice(Session& s) {
    guardedExport([&] {
        auto session = s.device();
        const rtk::LinkSettings cfg = s.settings();
        if (session && cfg.host.size() > rtk::kHostChars) s.log("sdk connectDevice", hostTooLong(cfg.host));
        // linkConfigured runs before configureLink, so the session is marked before the link can
        // start delivering.
        if (session) session->linkConfigured();
        // With no device session, configureLink is given a null link.
        const int32_t id =
            rtk::configureLink(session ? &session->link() : nullptr, cfg.host.c_str(), cfg.port,
                               cfg.identity1.c_str(), cfg.credential.c_str(), cfg.identity2.c_str(),
                               rtk::kLinkFlag, rtk::linkIdOf(rtk::LinkKind::DeviceTcp));
        if (session) session->linkId.store(id);
        // Sends of the link's own events go out under the id stored above.
        if (session && id > 0) session->link().connectOnLoop();
        // A failed configuration (-1) is reported as a connect event, even when there is no device
        // session.
        if (id == -1) s.events().connect("connect fail", 1002);
    });
}

// Events go out in a fixed order: the start result, then the close, then the disconnect connect
// event, then the heartbeat expiry, then the success result.
void disconnectDevice(Session& s) {
    guardedExport([&] {
        auto session = s.device();
        if (!session) return;
        s.events().result("disConnectDevice start", 1001);
        // On a host thread this waits for an event of the link running on
        // the I/O thread; from a callback it does not (see rtkhost.h).
        rtk::closeLink(&session->link(), rtk::linkIdOf(rtk::LinkKind::DeviceTcp));
        // Resets the stored link id to 0, its value before any connect.
        session->linkId.store(0);
        s.events().connect("disconnect success", 1001);
        session->heartbeat.expire();
        s.events().result("disConnectDevice succe", 1001);
    });
}

int32_t sendBuffer(Session& s, const uint8_t* bytes, uint32_t length) {
    return guardedExport(int32_t{-1}, [&] {
        // A null buffer is refused only when length is non-zero; a null buffer of length 0 goes on
        // to sendRaw.
        if (!bytes && length) return int32_t{-1};
        auto session = s.device();
        return session ? session->sendRaw(bytes, length) : int32_t{0};
    });
}

// The address is stored before it is checked. A host that is too long stays in the settings, but
// the call logs the refusal and returns -1.
int32_t setDeviceAddress(Session& s, const char* host, uint16_t port) {
    return guardedExport(int32_t{-1}, [&] {
        s.setDeviceAddress(host, port);
        const std::string kept = s.settings().host;
        if (kept.size() <= rtk::kHostChars) return int32_t{0};
        s.log("sdk setDeviceAddress", hostTooLong(kept));
        return int32_t{-1};
    });
}

}  // namespace rtk::ops

extern "C" {

// Returns start's result, or -1 when an exception escapes; unInit falls back to 0 instead.
RTKHOST_API int32_t init(void) {
    return guardedExport(int32_t{-1}, [] { return defaultSession().start(); });
}

RTKHOST_API int32_t unInit(void) {
    return guardedExport(int32_t{0}, [] { return defaultSession().stop(); });
}

RTKHOST_API void connectDevice(void) {
    rtk::ops::connectDevice(defaultSession());
}

RTKHOST_API void disConnectDevice(void) {
    rtk::ops::disconnectDevice(defaultSession());
}

RTKHOST_API int32_t sendBuffer(const uint8_t* bytes, uint32_t length) {
    return rtk::ops::sendBuffer(defaultSession(), bytes, length);
}

// The flat export drops the -1 for an over-long host; only the log line remains.
RTKHOST_API void setDeviceAddress(const char* host, uint16_t port) {
    rtk::ops::setDeviceAddress(defaultSession(), host, port);
}

RTKHOST_API void setLinkIdentity(const char* identity1, const char* credential, const char* identity2) {
    guardedExport([&] { defaultSession().setLinkIdentity(identity1, credential, identity2); });
}

// Each expansion defines a flat export that atomically stores the callback into its slot of the
// default session's Callbacks. A null callback empties the slot. These exports are not wrapped in
// guardedExport.
#define RTK_REGISTRATION(exportName, Type, slot)           \
    RTKHOST_API void exportName(Type callback) {           \
        defaultSession().callbacks().slot.store(callback); \
    }

RTK_REGISTRATION(setConnectCallBack, ConnectCallBack, connect)
RTK_REGISTRATION(setResultCallBack, ResultCallBack, result)
RTK_REGISTRATION(setLogMsg, LogMsgCallBack, log)
RTK_REGISTRATION(setReceiveBytes, ReceiveBytesCallBack, receiveBytes)
RTK_REGISTRATION(setGGACallBack, GGACallBack, gga)
RTK_REGISTRATION(setRawGGACallBack, RawGGACallBack, rawGga)
RTK_REGISTRATION(setGSACallBack, GSACallBack, gsa)
RTK_REGISTRATION(setGSTCallBack, GSTCallBack, gst)
RTK_REGISTRATION(setOnMainframe, OnMainframe, mainframe)
RTK_REGISTRATION(setOnCaster, OnCaster, caster)
RTK_REGISTRATION(setOnLocation, OnLocation, location)
RTK_REGISTRATION(setOnStationNumber, OnStationNumber, stationNumber)
RTK_REGISTRATION(setOnStaticFile, OnStaticFile, staticFile)
RTK_REGISTRATION(setOnStaticFileList, OnStaticFileList, staticFileList)
RTK_REGISTRATION(setOnStaticFileListAll, OnStaticFileListAll, staticFileListAll)
RTK_REGISTRATION(setOnNetConnState, OnNetConnState, netConnState)
RTK_REGISTRATION(setOnDevStorage, OnDevStorage, devStorage)
RTK_REGISTRATION(setOnSourceNodeList, OnSourceNodeList, sourceNodeList)
RTK_REGISTRATION(setOnStaticFileParam, OnStaticFileParam, staticFileParam)

#undef RTK_REGISTRATION

}  // extern "C"
