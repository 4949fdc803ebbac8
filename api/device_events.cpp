// The device link's three events, the connection handshake's first step and
// the heartbeat task.
#include "api/library_state.h"

namespace rtk {
namespace {

inline constexpr std::chrono::milliseconds kPauseAfterConnect{4000};

void sendHeartbeat() {
    sendCommand("SetHeartBeat", 20);
}

}  // namespace

void onDeviceConnected(int32_t, const char*, int32_t, int32_t) {
    LibraryState& s = LibraryState::instance();
    s.handshakePending.store(true);
    sendCommand("GetDeviceParam", 20);
    s.heartbeat.start(kHeartbeatPeriod, sendHeartbeat);
    // The receiver needs time before the first read of the new connection.
    // The pause ends early when the link is closed.
    if (auto link = s.deviceLink()) link->pause(kPauseAfterConnect);
}

void onDeviceData(int32_t, uint32_t, uint32_t, const uint8_t* bytes, int32_t length) {
    LibraryState& s = LibraryState::instance();
    if (auto codec = s.codec()) feed(*codec, bytes, length);
    notify(s.callbacks.receiveBytes, bytes, length);
}

void onDeviceError(int32_t, const char* message, int32_t code) {
    notify(LibraryState::instance().callbacks.connect, message, code);
}

void onDeviceLog(int32_t, const char* message) {
    LibraryState::instance().log("sdk connectDevice", message);
}

}  // namespace rtk
