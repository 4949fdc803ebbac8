// Lifecycle, settings and callback registration exports.
#include <exception>

#include "api/library_state.h"

using rtk::LibraryState;

namespace {

// No exception crosses the C boundary: each export turns one into its usual
// quiet result.
template <class F, class R>
R guarded(R fallback, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

template <class F>
void guarded(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

RTKHOST_API int32_t init(void) {
    return guarded(int32_t{-1}, [] { return LibraryState::instance().init(); });
}

RTKHOST_API int32_t unInit(void) {
    return guarded(int32_t{0}, [] { return LibraryState::instance().unInit(); });
}

RTKHOST_API void connectDevice(void) {
    guarded([] {
        LibraryState& s = LibraryState::instance();
        auto link = s.initialised() ? s.deviceLink() : nullptr;
        const rtk::LinkSettings cfg = s.settings();
        const int32_t id = rtk::configureLink(link.get(), cfg.host.c_str(), cfg.port, cfg.identity1.c_str(),
                                              cfg.credential.c_str(), cfg.identity2.c_str(), rtk::kLinkFlag,
                                              rtk::linkIdOf(rtk::LinkKind::DeviceTcp));
        s.deviceLinkId.store(id);
        if (id == -1) rtk::notify(s.callbacks.connect, "connect fail", 1002);
    });
}

RTKHOST_API void disConnectDevice(void) {
    guarded([] {
        LibraryState& s = LibraryState::instance();
        if (!s.initialised()) return;
        rtk::notify(s.callbacks.result, "disConnectDevice start", 1001);
        if (auto link = s.deviceLink()) rtk::closeLink(link.get(), rtk::linkIdOf(rtk::LinkKind::DeviceTcp));
        s.deviceLinkId.store(0);
        rtk::notify(s.callbacks.connect, "disconnect success", 1001);
        s.heartbeat.expire();
        rtk::notify(s.callbacks.result, "disConnectDevice succe", 1001);
    });
}

RTKHOST_API int32_t sendBuffer(const uint8_t* bytes, uint32_t length) {
    return guarded(int32_t{-1}, [&] {
        if (!bytes && length) return int32_t{-1};
        return rtk::sendRaw(bytes, length);
    });
}

RTKHOST_API void setDeviceAddress(const char* host, uint16_t port) {
    guarded([&] { LibraryState::instance().setDeviceAddress(host, port); });
}

RTKHOST_API void setLinkIdentity(const char* identity1, const char* credential, const char* identity2) {
    guarded([&] { LibraryState::instance().setLinkIdentity(identity1, credential, identity2); });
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
