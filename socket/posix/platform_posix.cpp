// POSIX implementation of the transport's operating-system layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "socket/platform.h"

namespace rtk::os {
namespace {

int fd(SocketHandle s) {
    return static_cast<int>(s);
}

bool isWouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// poll() on one descriptor, restarted on EINTR. Returns poll's result.
int pollOne(SocketHandle s, short events, int timeoutMs, short* revents) {
    pollfd p{};
    p.fd = fd(s);
    p.events = events;
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (revents) *revents = p.revents;
        return r;
    }
}

ConnectCause causeOf(int e) {
    switch (e) {
        case ECONNREFUSED:
            return ConnectCause::Refused;
        case ETIMEDOUT:
            return ConnectCause::TimedOut;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case EADDRNOTAVAIL:
        case EAFNOSUPPORT:
            return ConnectCause::Unreachable;
        default:
            return ConnectCause::Other;
    }
}

ConnectCause lookupCauseOf(int gaiError) {
    switch (gaiError) {
        case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
            return ConnectCause::NoSuchHost;
        default:
            return ConnectCause::LookupFailed;
    }
}

void tell(ConnectCause* cause, ConnectCause c) {
    if (cause) *cause = c;
}

}  // namespace

bool startup() {
    return true;
}
void cleanup() {}

std::vector<ResolvedAddress> resolve(const char* host, const char* service, bool stream,
                                     ConnectCause* cause) {
    std::vector<ResolvedAddress> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int looked = ::getaddrinfo(host, service, &hints, &list);
    if (looked != 0 || !list) {
        tell(cause, looked != 0 ? lookupCauseOf(looked) : ConnectCause::NoSuchHost);
        return out;
    }
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        ResolvedAddress r;
        r.family = ai->ai_family;
        r.socketType = ai->ai_socktype;
        r.protocol = ai->ai_protocol;
        const auto* b = reinterpret_cast<const uint8_t*>(ai->ai_addr);
        r.address.assign(b, b + ai->ai_addrlen);
        out.push_back(std::move(r));
    }
    ::freeaddrinfo(list);
    return out;
}

SocketHandle openSocket(const ResolvedAddress& a) {
    const int s = ::socket(a.family, a.socketType | SOCK_CLOEXEC, a.protocol);
    return s < 0 ? kNoSocket : s;
}

ConnectOutcome connectSocket(SocketHandle s, const ResolvedAddress& a, std::chrono::milliseconds timeout,
                             const std::function<bool()>& cancelled, ConnectCause* cause) {
    tell(cause, ConnectCause::Other);
    if (!setNonBlocking(s, true)) return ConnectOutcome::Failed;
    const auto* sa = reinterpret_cast<const sockaddr*>(a.address.data());
    int r;
    do {
        r = ::connect(fd(s), sa, static_cast<socklen_t>(a.address.size()));
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EINPROGRESS) {
        tell(cause, causeOf(errno));
        return ConnectOutcome::Failed;
    }
    if (r < 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (cancelled && cancelled()) return ConnectOutcome::Cancelled;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                tell(cause, ConnectCause::TimedOut);
                return ConnectOutcome::TimedOut;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            short revents = 0;
            const int p = pollOne(s, POLLOUT, static_cast<int>(left < 50 ? left : 50), &revents);
            if (p < 0) return ConnectOutcome::Failed;
            if (p == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
                if (err != 0) tell(cause, causeOf(err));
                return ConnectOutcome::Failed;
            }
            break;
        }
    }
    if (!setNonBlocking(s, false)) return ConnectOutcome::Failed;
    tell(cause, ConnectCause::None);
    return ConnectOutcome::Connected;
}

bool setNoDelay(SocketHandle s) {
    int one = 1;
    return ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

int sendBufferSize(SocketHandle s) {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd(s), SOL_SOCKET, SO_SNDBUF, &v, &len) != 0) return -1;
    return v;
}

bool setSendBufferSize(SocketHandle s, int bytes) {
    return ::setsockopt(fd(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool setNonBlocking(SocketHandle s, bool on) {
    const int flags = ::fcntl(fd(s), F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd(s), F_SETFL, wanted) == 0;
}

IoResult receive(SocketHandle s, uint8_t* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t n = ::recv(fd(s), buffer, capacity, 0);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        if (n == 0) return {IoStatus::Closed, 0, 0};
        if (errno == EINTR) continue;
        if (isWouldBlock(errno)) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Error, 0, errno};
    }
}

IoResult send(SocketHandle s, const uint8_t* bytes, std::size_t length) {
    for (;;) {
        const ssize_t n = ::send(fd(s), bytes, length, MSG_NOSIGNAL);
        if (n >= 0) return {n > 0 ? IoStatus::Ok : IoStatus::WouldBlock, static_cast<std::size_t>(n), 0};
        if (errno == EINTR) continue;
        if (isWouldBlock(errno)) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Error, 0, errno};
    }
}

bool waitWritable(SocketHandle s, std::chrono::milliseconds timeout) {
    short revents = 0;
    const int r = pollOne(s, POLLOUT, static_cast<int>(timeout.count()), &revents);
    return r > 0 && (revents & POLLOUT) && !(revents & (POLLERR | POLLNVAL));
}

bool waitReadable(SocketHandle s, std::chrono::milliseconds timeout) {
    short revents = 0;
    const int r = pollOne(s, POLLIN, static_cast<int>(timeout.count()), &revents);
    return r > 0 && (revents & (POLLIN | POLLHUP | POLLERR));
}

void shutdownBoth(SocketHandle s) {
    if (s != kNoSocket) ::shutdown(fd(s), SHUT_RDWR);
}

void closeHandle(SocketHandle s) {
    if (s != kNoSocket) ::close(fd(s));
}

SocketHandle openDatagramSocket() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return s < 0 ? kNoSocket : s;
}

bool resolvePeer(const char* host, uint16_t port, PeerAddress& peer) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    peer = PeerAddress{};
    peer.bytes[0] = AF_INET & 0xFF;
    peer.bytes[1] = 0;
    const uint16_t p = htons(port);
    std::memcpy(peer.bytes + 2, &p, 2);
    std::memcpy(peer.bytes + 4, &in->sin_addr, 4);
    ::freeaddrinfo(list);
    return true;
}

namespace {
sockaddr_in toSockaddr(const PeerAddress& peer) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_port, peer.bytes + 2, 2);
    std::memcpy(&in.sin_addr, peer.bytes + 4, 4);
    return in;
}
}  // namespace

IoResult receiveFrom(SocketHandle s, PeerAddress& peer, uint8_t* buffer, std::size_t capacity) {
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd(s), buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
            peer = PeerAddress{};
            peer.bytes[0] = AF_INET & 0xFF;
            std::memcpy(peer.bytes + 2, &from.sin_port, 2);
            std::memcpy(peer.bytes + 4, &from.sin_addr, 4);
            return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        }
        if (n == 0) return {IoStatus::Closed, 0, 0};
        if (errno == EINTR) continue;
        if (isWouldBlock(errno)) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Error, 0, errno};
    }
}

IoResult sendTo(SocketHandle s, const PeerAddress& peer, const uint8_t* bytes, std::size_t length) {
    const sockaddr_in to = toSockaddr(peer);
    for (;;) {
        const ssize_t n =
            ::sendto(fd(s), bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && isWouldBlock(errno)) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Error, 0, n < 0 ? errno : 0};
    }
}

void printLastError(const char* label, int error) {
    errno = error;
    std::perror(label);
}

}  // namespace rtk::os
