// POSIX implementation of the simulator's socket helpers (net.h).
#include "tools/sim/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace rtksim::net {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binds fd to 127.0.0.1:port and stores the bound port; closes fd on failure.
int bindLoopback(int fd, uint16_t port, uint16_t& boundPort) {
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    // getsockname overwrote addr, so with port 0 this is the ephemeral port the kernel picked.
    boundPort = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// POSIX sockets need no initialization, so this always succeeds.
bool startup() {
    return true;
}

int listenLoopback(uint16_t port, uint16_t& boundPort, int backlog) {
    // Non-blocking, so acceptClient returns -1 at once when nothing is pending.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // bindLoopback has already closed fd on failure.
    if (bindLoopback(fd, port, boundPort) < 0) return -1;
    if (::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int acceptClient(int listenFd) {
    int fd;
    do {
        // Without SOCK_NONBLOCK the accepted socket is blocking, whatever the listener's mode.
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in addr = loopback(port);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int startConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const sockaddr_in addr = loopback(port);
    // The result is ignored: a non-blocking connect normally reports EINPROGRESS, and the outcome
    // shows up later on the socket.
    [[maybe_unused]] const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return fd;
}

bool sendAll(int fd, const uint8_t* data, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a send on a closed connection into an EPIPE error instead of SIGPIPE.
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A partial send advances past what was taken: 1000 bytes with w = 600 leave 400 for the
        // next pass.
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

long receiveSome(int fd, uint8_t* buf, std::size_t cap) {
    for (;;) {
        // MSG_DONTWAIT keeps this call from blocking even on the blocking sockets acceptClient
        // returns.
        const ssize_t r = ::recv(fd, buf, cap, MSG_DONTWAIT);
        if (r > 0) return static_cast<long>(r);
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        // -1 means no data yet; other errors map to 0 so the caller treats them as a closed
        // connection.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        return 0;
    }
}

int waitReadable(const int* fds, bool* ready, std::size_t n, int timeoutMs) {
    std::vector<pollfd> p(n);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = {fds[i], POLLIN, 0};  // poll() skips negative descriptors
        ready[i] = false;
    }
    // Any negative timeout becomes -1, poll's unlimited wait.
    const int r = ::poll(p.data(), static_cast<nfds_t>(n), timeoutMs < 0 ? -1 : timeoutMs);
    // On a time-out or failure, including EINTR, every ready[i] stays false.
    if (r <= 0) return r < 0 ? -1 : 0;
    // Any revents counts, including POLLHUP and POLLERR, so a closed peer shows as ready and the
    // next receiveSome returns 0.
    for (std::size_t i = 0; i < n; ++i) ready[i] = fds[i] >= 0 && p[i].revents != 0;
    return r;
}

void shutdownBoth(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void shutdownWrite(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

bool makeWakePipe(int fds[2]) {
    // Both ends non-blocking: wake never blocks on a full pipe and drain stops when the pipe is
    // empty.
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void wake(int writeFd) {
    const uint8_t b = 1;
    // A full pipe already guarantees a wake-up.
    [[maybe_unused]] const ssize_t w = ::write(writeFd, &b, 1);
}

void drain(int readFd) {
    uint8_t buf[64];
    // Reads until empty, so several wakes collapse into one readiness.
    while (::read(readFd, buf, sizeof buf) > 0) {
    }
}

int udpBindLoopback(uint16_t port, uint16_t& boundPort) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    return bindLoopback(fd, port, boundPort);
}

long udpReceive(int fd, uint8_t* buf, std::size_t cap, uint16_t& fromPort, int timeoutMs) {
    bool ready = false;
    // On a time-out or error fromPort is left untouched.
    if (waitReadable(&fd, &ready, 1, timeoutMs) <= 0) return -1;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A datagram longer than cap is cut to cap bytes and the rest is lost.
    const ssize_t n = ::recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return -1;
    fromPort = ntohs(from.sin_port);
    return static_cast<long>(n);
}

long udpSendTo(int fd, uint16_t port, const uint8_t* data, std::size_t n) {
    const sockaddr_in to = loopback(port);
    const ssize_t w = ::sendto(fd, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return w < 0 ? -1 : static_cast<long>(w);
}

}  // namespace rtksim::net
