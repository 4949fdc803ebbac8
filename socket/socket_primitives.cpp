/*
 * Wraps the platform's socket calls in the transport's count, 0 or -1 results and routes every
 * diagnostic line. tcpConnect looks the host up, tries each address with a bounded connect and
 * tunes the socket that connects. The receive and send helpers turn an os::IoResult into one
 * number, and udpOpen pairs a datagram socket with a resolved peer. Each log line passes through
 * emitDiagnostic, which prints it or hands it to the callback that a DiagnosticScope installed on
 * the calling thread.
 */
#include "socket/socket_primitives.h"

#include <cstdio>

namespace rtk {

// Other, and any value not listed, fall through to the generic "connection failed".
const char* connectCauseText(ConnectCause cause) {
    switch (cause) {
        case ConnectCause::None:
            return "connected";
        case ConnectCause::Refused:
            return "connection refused";
        case ConnectCause::TimedOut:
            return "timed out";
        case ConnectCause::NoSuchHost:
            return "no such host";
        case ConnectCause::LookupFailed:
            return "name lookup failed";
        case ConnectCause::Unreachable:
            return "host or network unreachable";
        case ConnectCause::Other:
            break;
    }
    return "connection failed";
}

std::string connectFailureText(const std::string& host, uint16_t port, ConnectCause cause) {
    const bool v6 = host.find(':') != std::string::npos;
    return "connect to " + std::string(v6 ? "[" : "") + host + (v6 ? "]" : "") + ":" + std::to_string(port) +
           " failed: " + connectCauseText(cause);
}

SocketHandle tcpConnect(const char* host, uint16_t port, std::chrono::milliseconds timeout,
                        const std::function<bool()>& cancelled, ConnectCause* cause) {
    // With no cause pointer the outcome goes to this local, so `why` can be written
    // unconditionally; the look-up and each connect attempt overwrite it, leaving the cause of the
    // last step taken.
    ConnectCause ignored = ConnectCause::Other;
    ConnectCause& why = cause ? *cause : ignored;
    why = ConnectCause::Other;
    // The largest port, 65535, needs five digits and a terminator, which fit in eight bytes.
    char portText[8];
    formatText(portText, sizeof portText, "%d", port);
    // The look-up counts against the same bound as each connect attempt.
    std::vector<os::ResolvedAddress> addresses;
    const os::LookupOutcome found = os::resolve(host, portText, true, timeout, cancelled, addresses, &why);
    // A cancelled look-up returns without the address diagnostic below.
    if (found == os::LookupOutcome::Cancelled) return kNoSocket;
    if (found != os::LookupOutcome::Resolved || addresses.empty()) {
        logOut("incorrect server/peer address, %s, %s\n", host ? host : "", portText);
        return kNoSocket;
    }
    SocketHandle s = kNoSocket;
    for (const auto& a : addresses) {
        // Cancellation is checked between addresses; an address whose socket cannot be opened is
        // skipped and leaves the cause unchanged.
        if (cancelled && cancelled()) break;
        const SocketHandle candidate = os::openSocket(a);
        if (candidate == kNoSocket) continue;
        if (os::connectSocket(candidate, a, timeout, cancelled, &why) == os::ConnectOutcome::Connected) {
            logOut("connected to %s:%s\n", host, portText);
            s = candidate;
            break;
        }
        // A failed candidate is closed before the next address is tried, so at most one socket is
        // open at a time.
        os::closeHandle(candidate);
    }
    if (s == kNoSocket) {
        logOut("unable to connect to %s:%s\n", host, portText);
        return kNoSocket;
    }
    // Small writes go out at once, and a send buffer reported below 32768 bytes is raised to it; a
    // negative report leaves the buffer alone.
    os::setNoDelay(s);
    const int sndbuf = os::sendBufferSize(s);
    if (sndbuf >= 0 && sndbuf < 32768) os::setSendBufferSize(s, 32768);
    return s;
}

// Any non-zero flag selects non-blocking use.
int32_t setSocketMode(SocketHandle s, uint8_t nonBlocking) {
    os::setNonBlocking(s, nonBlocking != 0);
    return 0;
}

int32_t tcpReceive(SocketHandle s, uint8_t* buffer, std::size_t capacity) {
    const os::IoResult r = os::receive(s, buffer, capacity);
    switch (r.status) {
        case os::IoStatus::Ok:
            return static_cast<int32_t>(r.count);
        case os::IoStatus::WouldBlock:
            return 0;
        // A peer close returns -1 like an error but logs nothing.
        case os::IoStatus::Closed:
            return -1;
        case os::IoStatus::Error:
            break;
    }
    logOut("recv() error: %d\n", r.error);
    return -1;
}

int32_t tcpSend(SocketHandle s, const uint8_t* bytes, std::size_t length) {
    const os::IoResult r = os::send(s, bytes, length);
    switch (r.status) {
        case os::IoStatus::Ok:
            return static_cast<int32_t>(r.count);
        case os::IoStatus::WouldBlock:
            return 0;
        case os::IoStatus::Closed:
        case os::IoStatus::Error:
            break;
    }
    os::printLastError("send", r.error);
    return -1;
}

int32_t closeSocket(SocketHandle s) {
    if (s == kNoSocket) return 0;
    os::shutdownBoth(s);
    os::closeHandle(s);
    return 0;
}

SocketHandle udpOpen(const char* host, uint16_t port, PeerAddress& peer,
                     const std::function<bool()>& cancelled) {
    const SocketHandle s = os::openDatagramSocket();
    if (s == kNoSocket) {
        logOut("Socket create failed\n");
        return kNoSocket;
    }
    const os::LookupOutcome found = os::resolvePeer(host, port, kDefaultConnectTimeout, cancelled, peer);
    if (found != os::LookupOutcome::Resolved) {
        if (found != os::LookupOutcome::Cancelled)
            logOut("incorrect server/peer address, %s, %d\n", host ? host : "", port);
        os::closeHandle(s);
        return kNoSocket;
    }
    return s;
}

int32_t udpReceive(SocketHandle s, PeerAddress& peer, uint8_t* buffer, std::size_t capacity) {
    // Zero capacity returns 0 before any system call.
    if (capacity < 1) return 0;
    const os::IoResult r = os::receiveFrom(s, peer, buffer, capacity);
    switch (r.status) {
        case os::IoStatus::Ok:
            return static_cast<int32_t>(r.count);
        case os::IoStatus::WouldBlock:
        case os::IoStatus::Closed:  // an empty datagram: a datagram socket has no close
            return 0;
        case os::IoStatus::Error:
            break;
    }
    logOut("recv() error: %d\n", r.error);
    return -1;
}

int32_t udpSend(SocketHandle s, const PeerAddress& peer, const uint8_t* bytes, std::size_t length) {
    // An empty datagram is never sent; a failed send returns -1 without a diagnostic line.
    if (length < 1) return 0;
    const os::IoResult r = os::sendTo(s, peer, bytes, length);
    return r.status == os::IoStatus::Ok ? static_cast<int32_t>(r.count) : -1;
}

namespace {
// The calling thread's diagnostic sink, set and restored by DiagnosticScope; null means the line
// is printed to its stream.
thread_local DiagnosticFn tl_diagnosticFn = nullptr;
thread_local void* tl_diagnosticOwner = nullptr;

// Without a sink the text goes straight to the stream, with standard output flushed after each
// line. With one, the text is formatted into a 512-byte line, so longer text reaches the sink cut
// to 511 characters while the returned count is still the full length.
int emitDiagnostic(std::FILE* stream, const char* format, va_list args) {
    if (!tl_diagnosticFn) {
        const int n = std::vfprintf(stream, format, args);
        if (stream == stdout) std::fflush(stdout);
        return n;
    }
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n < 0) return n;
    tl_diagnosticFn(tl_diagnosticOwner, line, stream == stderr);
    return n;
}
}  // namespace

// Scopes nest on one thread: each saves the sink it replaces and its destructor puts that one
// back, so scopes must end in reverse order on the thread that opened them.
DiagnosticScope::DiagnosticScope(DiagnosticFn fn, void* owner)
    : previousFn_(tl_diagnosticFn), previousOwner_(tl_diagnosticOwner) {
    tl_diagnosticFn = fn;
    tl_diagnosticOwner = owner;
}

DiagnosticScope::~DiagnosticScope() {
    tl_diagnosticFn = previousFn_;
    tl_diagnosticOwner = previousOwner_;
}

int logOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = emitDiagnostic(stdout, format, args);
    va_end(args);
    return n;
}

int logTo(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = emitDiagnostic(stream, format, args);
    va_end(args);
    return n;
}

// A null buffer or zero capacity returns -1 without formatting. On a formatting error the buffer
// is left empty, and a count of capacity or more means the text was cut.
int formatText(char* buffer, std::size_t capacity, const char* format, ...) {
    if (!buffer || capacity == 0) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, capacity, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    return n;
}

}  // namespace rtk
