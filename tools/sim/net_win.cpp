// Winsock implementation of the simulator's socket helpers (net.h).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "tools/sim/net.h"

namespace rtksim::net {

namespace {

SOCKET sock(int fd) {
    return static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

// See net.h: socket handle values fit 32 bits.
int fdOf(SOCKET s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<unsigned int>(s));
}

int clampLength(std::size_t n) {
    return static_cast<int>(std::min<std::size_t>(n, INT_MAX));
}

SOCKET openSocket(int type) {
    if (!startup()) return INVALID_SOCKET;
    const SOCKET s = ::socket(AF_INET, type, 0);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return addr;
}

// Binds s to 127.0.0.1:port and stores the bound port; closes s on failure.
int bindLoopback(SOCKET s, uint16_t port, uint16_t& boundPort) {
    sockaddr_in addr = loopback(port);
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::closesocket(s);
        return -1;
    }
    boundPort = ::ntohs(addr.sin_port);
    return fdOf(s);
}

bool setBlocking(SOCKET s, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

}  // namespace

bool startup() {
    // One use of the socket library for the life of the process.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

int listenLoopback(uint16_t port, uint16_t& boundPort, int backlog) {
    const SOCKET s = openSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET) return -1;
    // SO_EXCLUSIVEADDRUSE rather than SO_REUSEADDR: on Windows the latter
    // would let another socket take over a port in use.
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (bindLoopback(s, port, boundPort) < 0) return -1;
    if (::listen(s, backlog) != 0 || !setBlocking(s, false)) {
        ::closesocket(s);
        return -1;
    }
    return fdOf(s);
}

// Stream sockets are non-blocking here: a send blocked on a full buffer is
// then a wait in sendAll() that notices shutdownBoth() from another thread,
// which does not end a blocking send on Windows.
int acceptClient(int listenFd) {
    const SOCKET s = ::accept(sock(listenFd), nullptr, nullptr);
    if (s == INVALID_SOCKET) return -1;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    setBlocking(s, false);  // as the listener, whose mode it inherits anyway
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return fdOf(s);
}

int connectLoopback(uint16_t port) {
    const SOCKET s = openSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET) return -1;
    const sockaddr_in addr = loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !setBlocking(s, false)) {
        ::closesocket(s);
        return -1;
    }
    return fdOf(s);
}

int startConnectLoopback(uint16_t port) {
    const SOCKET s = openSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET) return -1;
    setBlocking(s, false);
    const sockaddr_in addr = loopback(port);
    ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);  // in progress
    return fdOf(s);
}

bool sendAll(int fd, const uint8_t* data, std::size_t n) {
    while (n > 0) {
        const int w = ::send(sock(fd), reinterpret_cast<const char*>(data), clampLength(n), 0);
        if (w != SOCKET_ERROR) {
            data += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        const int e = ::WSAGetLastError();
        if (e == WSAEINTR) continue;
        if (e != WSAEWOULDBLOCK) return false;
        // The send buffer is full: wait a little and try again (a shutdown in
        // the meantime makes the next send fail).
        fd_set writeSet{};
        writeSet.fd_count = 1;
        writeSet.fd_array[0] = sock(fd);
        timeval tv{0, 50 * 1000};
        ::select(0, nullptr, &writeSet, nullptr, &tv);
    }
    return true;
}

long receiveSome(int fd, uint8_t* buf, std::size_t cap) {
    const int n = ::recv(sock(fd), reinterpret_cast<char*>(buf), clampLength(cap), 0);
    if (n > 0) return n;
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return -1;
    return 0;
}

int waitReadable(const int* fds, bool* ready, std::size_t n, int timeoutMs) {
    fd_set readSet{};
    fd_set errorSet{};
    for (std::size_t i = 0; i < n; ++i) {
        ready[i] = false;
        if (fds[i] < 0 || readSet.fd_count >= FD_SETSIZE) continue;
        readSet.fd_array[readSet.fd_count++] = sock(fds[i]);
        errorSet.fd_array[errorSet.fd_count++] = sock(fds[i]);
    }
    if (readSet.fd_count == 0) {
        // select() needs at least one socket.
        if (timeoutMs > 0) ::Sleep(static_cast<DWORD>(timeoutMs));
        return 0;
    }
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    const int r = ::select(0, &readSet, nullptr, &errorSet, timeoutMs < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return -1;
    if (r == 0) return 0;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (fds[i] < 0) continue;
        const SOCKET s = sock(fds[i]);
        const auto in = [s](const fd_set& set) {
            return std::find(set.fd_array, set.fd_array + set.fd_count, s) != set.fd_array + set.fd_count;
        };
        ready[i] = in(readSet) || in(errorSet);
        if (ready[i]) ++count;
    }
    return count;
}

void shutdownBoth(int fd) {
    if (fd >= 0) ::shutdown(sock(fd), SD_BOTH);
}

void shutdownWrite(int fd) {
    if (fd >= 0) ::shutdown(sock(fd), SD_SEND);
}

void closeFd(int fd) {
    if (fd >= 0) ::closesocket(sock(fd));
}

bool makeWakePipe(int fds[2]) {
    // No pipe that select() can wait on: a datagram socket on 127.0.0.1
    // (the read end) and a second one connected to it (the write end).
    uint16_t port = 0;
    const SOCKET reader = openSocket(SOCK_DGRAM);
    if (reader == INVALID_SOCKET || bindLoopback(reader, 0, port) < 0) return false;
    const SOCKET writer = openSocket(SOCK_DGRAM);
    const sockaddr_in to = loopback(port);
    if (writer == INVALID_SOCKET || !setBlocking(reader, false) || !setBlocking(writer, false) ||
        ::connect(writer, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (writer != INVALID_SOCKET) ::closesocket(writer);
        ::closesocket(reader);
        return false;
    }
    fds[0] = fdOf(reader);
    fds[1] = fdOf(writer);
    return true;
}

void wake(int writeFd) {
    const char b = 1;
    // A full buffer already guarantees a wake-up.
    ::send(sock(writeFd), &b, 1, 0);
}

void drain(int readFd) {
    char buf[64];
    while (::recv(sock(readFd), buf, sizeof buf, 0) > 0) {
    }
}

int udpBindLoopback(uint16_t port, uint16_t& boundPort) {
    const SOCKET s = openSocket(SOCK_DGRAM);
    if (s == INVALID_SOCKET) return -1;
    return bindLoopback(s, port, boundPort);
}

long udpReceive(int fd, uint8_t* buf, std::size_t cap, uint16_t& fromPort, int timeoutMs) {
    bool ready = false;
    if (waitReadable(&fd, &ready, 1, timeoutMs) <= 0) return -1;
    sockaddr_in from{};
    int len = sizeof from;
    const int n = ::recvfrom(sock(fd), reinterpret_cast<char*>(buf), clampLength(cap), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
    if (n == SOCKET_ERROR) return -1;
    fromPort = ::ntohs(from.sin_port);
    return n;
}

long udpSendTo(int fd, uint16_t port, const uint8_t* data, std::size_t n) {
    const sockaddr_in to = loopback(port);
    const int w = ::sendto(sock(fd), reinterpret_cast<const char*>(data), clampLength(n), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return w == SOCKET_ERROR ? -1 : w;
}

}  // namespace rtksim::net
