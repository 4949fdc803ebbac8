// Lifecycle, settings and callback registration exports.
#include <string>

#include "api/library_state.h"

using rtk::guardedExport;
using rtk::LibraryState;

namespace {

std::string hostTooLong(const std::string& host) {
    return "the host name \"" + host + "\" is longer than " + std::to_string(rtk::kHostChars) +
           " characters: refused (a shortened name would be another host)";
}

}  // namespace

extern "C" {

RTKHOST_API int32_t init(void) {
    return guardedExport(int32_t{-1}, [] { return LibraryState::instance().init(); });
}

RTKHOST_API int32_t unInit(void) {
    return guardedExport(int32_t{0}, [] { return LibraryState::instance().unInit(); });
}

RTKHOST_API void connectDevice(void) {
    guardedExport([] {
        LibraryState& s = LibraryState::instance();
        auto session = s.session();
        const rtk::LinkSettings cfg = s.settings();
        if (session && cfg.host.size() > rtk::kHostChars) s.log("sdk connectDevice", hostTooLong(cfg.host));
        const int32_t id = rtk::configureLink(session ? &session->link() : nullptr, cfg.host.c_str(),
                                              cfg.port, cfg.identity1.c_str(), cfg.credential.c_str(),
                                              cfg.identity2.c_str(), rtk::kLinkFlag,
                                              rtk::linkIdOf(rtk::LinkKind::DeviceTcp));
        if (session) session->linkId.store(id);
        if (id == -1) rtk::notify(s.callbacks.connect, "connect fail", 1002);
    });
}

RTKHOST_API void disConnectDevice(void) {
    guardedExport([] {
        LibraryState& s = LibraryState::instance();
        auto session = s.session();
        if (!session) return;
        rtk::notify(s.callbacks.result, "disConnectDevice start", 1001);
        // On a host thread this waits for an event of the link running on
        // the polling thread; from a callback it does not (see rtkhost.h).
        rtk::closeLink(&session->link(), rtk::linkIdOf(rtk::LinkKind::DeviceTcp));
        session->linkId.store(0);
        rtk::notify(s.callbacks.connect, "disconnect success", 1001);
        session->heartbeat.expire();
        rtk::notify(s.callbacks.result, "disConnectDevice succe", 1001);
    });
}

RTKHOST_API int32_t sendBuffer(const uint8_t* bytes, uint32_t length) {
    return guardedExport(int32_t{-1}, [&] {
        if (!bytes && length) return int32_t{-1};
        auto session = LibraryState::instance().session();
        return session ? session->sendRaw(bytes, length) : int32_t{0};
    });
}

RTKHOST_API void setDeviceAddress(const char* host, uint16_t port) {
    guardedExport([&] {
        LibraryState& s = LibraryState::instance();
        s.setDeviceAddress(host, port);
        const std::string kept = s.settings().host;
        if (kept.size() > rtk::kHostChars) s.log("sdk setDeviceAddress", hostTooLong(kept));
    });
}

RTKHOST_API void setLinkIdentity(const char* identity1, const char* credential, const char* identity2) {
    guardedExport([&] { LibraryState::instance().setLinkIdentity(identity1, credential, identity2); });
}

#define RTK_REGISTRATION(exportName, Type, slot)                 \
    RTKHOST_API void exportName(Type callback) {                 \
        LibraryState::instance().callbacks.slot.store(callback); \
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
