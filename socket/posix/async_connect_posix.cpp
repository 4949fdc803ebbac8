// The non-blocking TCP connect steps over POSIX sockets.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "socket/async_connect.h"

namespace rtk::os {
namespace {

// strerror_r comes in two shapes (XSI returns int, GNU a pointer).
[[maybe_unused]] const char* messageOf(int result, const char* buffer) {
    // XSI form: 0 means the text was written into buffer; any other result gives no text.
    return result == 0 ? buffer : nullptr;
}
// GNU form: the returned pointer may point at a static string rather than at buffer, so it is used
// as it is.
[[maybe_unused]] const char* messageOf(const char* result, const char*) {
    return result;
}

}  // namespace

// Puts the socket in non-blocking mode and begins the connect. On Failed, error holds the errno
// value, or EINVAL for an empty address.
ConnectStart startConnect(SocketHandle s, const ResolvedAddress& address, int& error) {
    error = 0;
    if (address.address.empty()) {
        error = EINVAL;
        return ConnectStart::Failed;
    }
    if (!setNonBlocking(s, true)) {
        error = errno;
        return ConnectStart::Failed;
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(address.address.data());
    if (::connect(static_cast<int>(s), sa, static_cast<socklen_t>(address.address.size())) == 0)
        return ConnectStart::Connected;
    // Interrupted, the connect goes on in the background like one in progress.
    if (errno == EINPROGRESS || errno == EINTR) return ConnectStart::InProgress;
    error = errno;
    return ConnectStart::Failed;
}

int pendingError(SocketHandle s) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR reads and clears the socket's pending error; if getsockopt itself fails, its own
    // errno is returned instead.
    if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

ErrorKind errorKind(int error) {
    switch (error) {
        case ECONNREFUSED:
            return ErrorKind::Refused;
        case ETIMEDOUT:
            return ErrorKind::TimedOut;
        default:
            return ErrorKind::Other;
    }
}

std::string errorText(int error) {
    char buffer[256] = {};
    const char* text = messageOf(::strerror_r(error, buffer, sizeof buffer), buffer);
    // Empty or missing text falls back to a fixed word, so the result always has a label before
    // the code, e.g. "error (N)".
    std::string out = text && *text ? text : "error";
    out += " (" + std::to_string(error) + ")";
    return out;
}

}  // namespace rtk::os
