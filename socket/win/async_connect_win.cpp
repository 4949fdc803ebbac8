// The non-blocking TCP connect steps over Windows Sockets.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "socket/async_connect.h"

namespace rtk::os {

// Switches the socket to non-blocking mode, which it keeps afterwards, and starts the connect.
// InProgress means the result must be read later with pendingError, once the socket signals.
ConnectStart startConnect(SocketHandle s, const ResolvedAddress& address, int& error) {
    error = 0;
    // Rejects an empty address, or one whose length does not fit connect's int parameter, with
    // WSAEINVAL before the socket is touched.
    if (address.address.empty() || address.address.size() > INT_MAX) {
        error = WSAEINVAL;
        return ConnectStart::Failed;
    }
    if (!setNonBlocking(s, true)) {
        error = ::WSAGetLastError();
        return ConnectStart::Failed;
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(address.address.data());
    if (::connect(static_cast<SOCKET>(s), sa, static_cast<int>(address.address.size())) == 0)
        return ConnectStart::Connected;
    const int e = ::WSAGetLastError();
    // A non-blocking connect reports that it is under way this way; error stays 0 in that case.
    if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) return ConnectStart::InProgress;
    error = e;
    return ConnectStart::Failed;
}

// SO_ERROR holds the connect's result once the socket signals, with 0 meaning connected. If
// getsockopt itself fails, its own error is returned instead.
int pendingError(SocketHandle s) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return ::WSAGetLastError();
    return err;
}

ErrorKind errorKind(int error) {
    switch (error) {
        case WSAECONNREFUSED:
            return ErrorKind::Refused;
        case WSAETIMEDOUT:
            return ErrorKind::TimedOut;
        default:
            return ErrorKind::Other;
    }
}

std::string errorText(int error) {
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::size_t len = std::min<std::size_t>(n, sizeof text - 1);
    // Strips the trailing newline, space and period characters, so a message ending ".\r\n" loses
    // all three before " (code)" is appended.
    while (len > 0 &&
           (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ' || text[len - 1] == '.'))
        --len;
    // When the system has no message for the code, the text becomes, for example, "error (5)".
    std::string out = len > 0 ? std::string(text, len) : std::string("error");
    out += " (" + std::to_string(error) + ")";
    return out;
}

}  // namespace rtk::os
