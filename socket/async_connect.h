// The operating-system steps of a TCP connect that does not block: start it,
// then, once the socket reports writable or failed, read how it ended. The
// waiting in between belongs to the event loop (socket/tcp_connector.h).
#pragma once

#include <string>

#include "socket/platform.h"

namespace rtk::os {

enum class ConnectStart {
    Connected,   // done at once (possible on loopback)
    InProgress,  // wait for the socket to become writable, then pendingError()
    Failed,      // refused at once; `error` holds the system's code
};

// Makes the socket non-blocking and starts connecting it to `address`.
ConnectStart startConnect(SocketHandle s, const ResolvedAddress& address, int& error);

// How a connect that was in progress ended: 0 when connected, else the
// system's code.
int pendingError(SocketHandle s);

// The kinds of failure a caller tells apart.
enum class ErrorKind { Refused, TimedOut, Other };
ErrorKind errorKind(int error);

// The system's text for an error code, with the code: "Connection refused (111)".
std::string errorText(int error);

}  // namespace rtk::os
