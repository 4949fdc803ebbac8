// Minimal socket helpers of the simulator and the test fixtures, over POSIX
// sockets (net.cpp) or Winsock (net_win.cpp). Loopback only.
//
// Sockets are carried as int on both: a Winsock SOCKET is a kernel handle,
// and Windows keeps handle values within 32 bits so that they can be passed
// between 32- and 64-bit code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtksim::net {

// Starts the platform's socket library for the process (once; a no-op on
// POSIX). Every helper below that creates a socket calls it.
bool startup();

// A listening TCP socket on 127.0.0.1:port (0: ephemeral), non-blocking,
// not inherited by child processes, with room for `backlog` pending
// connections. Returns the socket and stores the bound port, or -1.
int listenLoopback(uint16_t port, uint16_t& boundPort, int backlog = 8);

// Accepts one pending connection (TCP_NODELAY) or returns -1. The socket is
// blocking on POSIX and non-blocking on Windows (see net_win.cpp); use it
// through sendAll() and receiveSome(), which behave alike on both.
int acceptClient(int listenFd);

// Connects a TCP client to 127.0.0.1:port (a socket as acceptClient gives).
// Returns the socket or -1 (refused, or nothing listening).
int connectLoopback(uint16_t port);
// Starts a connect to 127.0.0.1:port on a non-blocking socket and returns the
// socket at once (-1 when no socket could be made).
int startConnectLoopback(uint16_t port);

// Sends n bytes, retrying partial sends and interruptions; no SIGPIPE. False
// when the connection failed.
bool sendAll(int fd, const uint8_t* data, std::size_t n);

// Receives what is available (up to cap bytes) without blocking.
// > 0: bytes read; 0: the peer closed or the connection failed; -1: nothing yet.
long receiveSome(int fd, uint8_t* buf, std::size_t cap);

// Waits until one of the n sockets is readable: data, a pending connection,
// the peer's close or an error. Entries below 0 are ignored; timeoutMs < 0
// waits without limit. Returns how many are ready (ready[i] set for each),
// 0 on time-out, -1 on an error or an interruption.
int waitReadable(const int* fds, bool* ready, std::size_t n, int timeoutMs);

// Shuts both directions down (wakes threads blocked on the socket).
void shutdownBoth(int fd);
// Ends the sending direction only (the peer reads end of stream).
void shutdownWrite(int fd);
void closeFd(int fd);

// A wake-up channel for a waitReadable() loop: fds[0] becomes readable after
// wake(fds[1]). A pipe on POSIX, a loopback datagram socket pair on Windows.
// Both ends are closed with closeFd().
bool makeWakePipe(int fds[2]);
void wake(int writeFd);
void drain(int readFd);

// Datagram sockets for tests of the relay link, on 127.0.0.1.
// Opens a datagram socket bound to 127.0.0.1:port (0: ephemeral) and stores
// the bound port; -1 on failure.
int udpBindLoopback(uint16_t port, uint16_t& boundPort);
// Receives one datagram (waiting at most timeoutMs) and stores the sender's
// port; returns its size, or -1 on time-out or error.
long udpReceive(int fd, uint8_t* buf, std::size_t cap, uint16_t& fromPort, int timeoutMs);
// Sends one datagram to 127.0.0.1:port; returns the size sent or -1.
long udpSendTo(int fd, uint16_t port, const uint8_t* data, std::size_t n);

}  // namespace rtksim::net
