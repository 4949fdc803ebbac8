// Socket primitives of the transport. Each maps the system's result onto three
// outcomes: a positive count or handle, 0 for "nothing to do now", -1 for
// failure, with one diagnostic line on standard output or standard error.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "socket/platform.h"

namespace rtk {

using os::ConnectCause;
using os::kNoSocket;
using os::PeerAddress;
using os::SocketHandle;

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{20000};

// Connects a TCP client to host:port, trying each resolved address in turn.
// The name look-up and each attempt are bounded by `timeout`; `cancelled`
// aborts them (the look-up too, see os::resolve).
// Sets TCP_NODELAY and a send buffer of at least 32768 bytes. Returns the
// connected (blocking) socket, or -1 with the cause of the failure in *cause
// (when given; that of the last address tried).
SocketHandle tcpConnect(const char* host, uint16_t port,
                        std::chrono::milliseconds timeout = kDefaultConnectTimeout,
                        const std::function<bool()>& cancelled = {}, ConnectCause* cause = nullptr);
// The cause as a user reads it: "connection refused", "timed out", "no such
// host", "name lookup failed", "host or network unreachable", "connection
// failed".
const char* connectCauseText(ConnectCause cause);
// The log line of a failed connect: "connect to HOST:PORT failed: CAUSE"
// (an IPv6 address in brackets).
std::string connectFailureText(const std::string& host, uint16_t port, ConnectCause cause);
// Switches a socket to non-blocking use. Returns 0.
int32_t setSocketMode(SocketHandle s, uint8_t nonBlocking);
// One receive: count, 0 when nothing is there now, -1 on error or peer close.
int32_t tcpReceive(SocketHandle s, uint8_t* buffer, std::size_t capacity);
// One send: count taken (possibly fewer than length), 0 when it would block,
// -1 on error.
int32_t tcpSend(SocketHandle s, const uint8_t* bytes, std::size_t length);
// Shuts down and closes; -1 does nothing. Returns 0.
int32_t closeSocket(SocketHandle s);

// Opens an IPv4 datagram socket and looks the peer up (bounded like a TCP
// connect, `cancelled` aborts the look-up). Returns the socket or -1 (the
// socket is closed again when the look-up fails).
SocketHandle udpOpen(const char* host, uint16_t port, PeerAddress& peer,
                     const std::function<bool()>& cancelled = {});
// One datagram receive (sender written to peer): count, 0 when nothing is
// there now, for an empty datagram or when capacity is 0, -1 on error.
int32_t udpReceive(SocketHandle s, PeerAddress& peer, uint8_t* buffer, std::size_t capacity);
// One datagram send: count, 0 for an empty datagram, -1 on failure.
int32_t udpSend(SocketHandle s, const PeerAddress& peer, const uint8_t* bytes, std::size_t length);

// Formatted diagnostics.
// Diagnostic lines of the transport. While a DiagnosticScope is open on a
// thread, its lines go to the scope's owner (which decides whether they are
// printed too); elsewhere they are printed (logOut: standard output).
using DiagnosticFn = void (*)(void* owner, const char* line, bool toStandardError);
class DiagnosticScope {
  public:
    DiagnosticScope(DiagnosticFn fn, void* owner);
    ~DiagnosticScope();
    DiagnosticScope(const DiagnosticScope&) = delete;
    DiagnosticScope& operator=(const DiagnosticScope&) = delete;

  private:
    DiagnosticFn previousFn_;
    void* previousOwner_;
};
int logOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logTo(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into buffer, never writing more than capacity bytes (the text is cut
// and always terminated). Returns the length of the full text, or -1.
int formatText(char* buffer, std::size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace rtk
