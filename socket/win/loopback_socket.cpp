// The loopback datagram socket that Windows waiters use as a wake-up or a
// readiness signal.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "socket/win/loopback_socket.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace rtk::os {

// A datagram socket on 127.0.0.1 connected to itself: a byte sent to it
// makes it readable.
SOCKET openLoopbackWakeSocket() {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return s;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace rtk::os
