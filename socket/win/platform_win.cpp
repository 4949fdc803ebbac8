// Windows Sockets 2 implementation of the transport's operating-system layer.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "socket/platform.h"

// Declared by newer SDK headers only (ws2_32.dll has them since Windows 8).
extern "C" {
int WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);
int WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED lpOverlapped);
}

namespace rtk::os {
namespace {

SOCKET sock(SocketHandle s) {
    return static_cast<SOCKET>(s);
}

SocketHandle handle(SOCKET s) {
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

int clampLength(std::size_t n) {
    return static_cast<int>(std::min<std::size_t>(n, INT_MAX));
}

// Sockets are kernel handles: keep them out of child processes, as
// SOCK_CLOEXEC does on POSIX.
void noInherit(SOCKET s) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// Waits on one socket with select(). Returns select's result; the sets tell
// which condition holds.
int selectOne(SOCKET s, bool read, bool write, bool except, std::chrono::milliseconds timeout, bool* readable,
              bool* writable, bool* failed) {
    fd_set r{}, w{}, e{};
    r.fd_count = read ? 1 : 0;
    r.fd_array[0] = s;
    w.fd_count = write ? 1 : 0;
    w.fd_array[0] = s;
    e.fd_count = except ? 1 : 0;
    e.fd_array[0] = s;
    const long long ms = std::max<long long>(0, timeout.count());
    timeval tv{};
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    const int n = ::select(0, read ? &r : nullptr, write ? &w : nullptr, except ? &e : nullptr, &tv);
    if (readable) *readable = n > 0 && read && r.fd_count > 0;
    if (writable) *writable = n > 0 && write && w.fd_count > 0;
    if (failed) *failed = n > 0 && except && e.fd_count > 0;
    return n;
}

ConnectCause causeOf(int e) {
    switch (e) {
        case WSAECONNREFUSED:
            return ConnectCause::Refused;
        case WSAETIMEDOUT:
            return ConnectCause::TimedOut;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAENETDOWN:
        case WSAEHOSTDOWN:
        case WSAEADDRNOTAVAIL:
        case WSAEAFNOSUPPORT:
            return ConnectCause::Unreachable;
        default:
            return ConnectCause::Other;
    }
}

ConnectCause lookupCauseOf(int e) {
    return e == WSAHOST_NOT_FOUND || e == WSANO_DATA ? ConnectCause::NoSuchHost : ConnectCause::LookupFailed;
}

void tell(ConnectCause* cause, ConnectCause c) {
    if (cause) *cause = c;
}

// The pending error of a socket whose connect failed.
int socketError(SOCKET s) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return 0;
    return err;
}

// Uses of the socket library started by this layer. cleanup() ends only uses
// that startup() began, so a stray extra cleanup cannot end another owner's.
std::atomic<int> g_uses{0};

}  // namespace

ConnectCause connectCauseOf(int error) {
    return causeOf(error);
}

bool startup() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        ::WSACleanup();
        return false;
    }
    g_uses.fetch_add(1);
    return true;
}

void cleanup() {
    int uses = g_uses.load();
    do {
        if (uses <= 0) return;
    } while (!g_uses.compare_exchange_weak(uses, uses - 1));
    ::WSACleanup();
}

namespace {

// One overlapped look-up: the request and everything the resolver writes
// into, owned here until the resolver has signalled its end.
struct Lookup {
    std::wstring name;
    std::wstring service;
    ADDRINFOEXW hints{};
    ADDRINFOEXW* result = nullptr;
    OVERLAPPED overlapped{};
    HANDLE cancel = nullptr;
};

// Look-ups given up while the resolver may still write into them. Static
// storage that is never destroyed: the resolver may finish after the DLL was
// unloaded.
struct AbandonedLookups {
    std::mutex mutex;
    std::vector<Lookup*> list;
};

AbandonedLookups& abandoned() {
    alignas(AbandonedLookups) static unsigned char storage[sizeof(AbandonedLookups)];
    static AbandonedLookups* const a = new (storage) AbandonedLookups();
    return *a;
}

void release(Lookup* l) {
    if (l->result) ::FreeAddrInfoExW(l->result);
    if (l->overlapped.hEvent) ::CloseHandle(l->overlapped.hEvent);
    delete l;
}

bool finished(Lookup* l) {
    return ::WaitForSingleObject(l->overlapped.hEvent, 0) == WAIT_OBJECT_0;
}

void reapAbandoned() {
    AbandonedLookups& a = abandoned();
    std::lock_guard<std::mutex> lock(a.mutex);
    for (auto it = a.list.begin(); it != a.list.end();) {
        if (finished(*it)) {
            release(*it);
            it = a.list.erase(it);
        } else {
            ++it;
        }
    }
    if (a.list.empty()) std::vector<Lookup*>().swap(a.list);
}

// Asks the resolver to stop and leaves the look-up to it until it signals.
void stopLookup(Lookup* l) {
    if (l->cancel) ::GetAddrInfoExCancel(&l->cancel);
    AbandonedLookups& a = abandoned();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.list.push_back(l);
}

std::wstring wide(const char* text) {
    if (!text) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text, -1, w.data(), n);
    w.resize(static_cast<std::size_t>(n - 1));
    return w;
}

}  // namespace

// A look-up of this layer: answered at once (an address in numeric form, or
// one that could not start), or running in the system's resolver.
struct PendingLookup {
    bool answered = false;
    bool given = false;             // its addresses went to the caller
    int error = 0;                  // the resolver's code once answered
    ADDRINFOEXW* result = nullptr;  // owned until given
    Lookup* running = nullptr;      // overlapped, not yet signalled
};

namespace {

PendingLookup* beginLookUp(const char* host, const char* service, int family, int socketType) {
    auto* p = new PendingLookup();
    if (!host) {
        p->answered = true;
        return p;
    }
    reapAbandoned();
    auto* l = new Lookup();
    l->name = wide(host);
    l->service = wide(service);
    // An address in numeric form needs no resolver and never waits.
    ADDRINFOEXW numeric{};
    numeric.ai_family = family;
    numeric.ai_socktype = socketType;
    numeric.ai_flags = AI_NUMERICHOST;
    if (::GetAddrInfoExW(l->name.c_str(), service ? l->service.c_str() : nullptr, NS_ALL, nullptr, &numeric,
                         &p->result, nullptr, nullptr, nullptr, nullptr) == NO_ERROR &&
        p->result) {
        delete l;
        p->answered = true;
        return p;
    }
    p->result = nullptr;
    l->hints.ai_family = family;
    l->hints.ai_socktype = socketType;
    l->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!l->overlapped.hEvent) {
        delete l;
        p->answered = true;
        return p;
    }
    const int started =
        ::GetAddrInfoExW(l->name.c_str(), service ? l->service.c_str() : nullptr, NS_ALL, nullptr, &l->hints,
                         &l->result, nullptr, &l->overlapped, nullptr, &l->cancel);
    if (started != WSA_IO_PENDING) {
        // Answered at once (or refused): the resolver holds nothing of it.
        p->answered = true;
        p->error = started;
        p->result = l->result;
        l->result = nullptr;
        release(l);
        return p;
    }
    p->running = l;
    return p;
}

// Takes the resolver's answer in when it has one; false while it works.
bool checkLookUp(PendingLookup* p) {
    if (p->answered) return true;
    if (!finished(p->running)) return false;
    p->error = ::GetAddrInfoExOverlappedResult(&p->running->overlapped);
    p->result = p->running->result;
    p->running->result = nullptr;  // now the look-up's
    release(p->running);
    p->running = nullptr;
    p->answered = true;
    return true;
}

// Ends a look-up; one the resolver may still write into is left to it.
void dropLookUp(PendingLookup* p) {
    if (p->result) ::FreeAddrInfoExW(p->result);
    if (p->running) stopLookup(p->running);
    delete p;
}

LookupOutcome lookUp(const char* host, const char* service, int family, int socketType,
                     std::chrono::milliseconds timeout, const std::function<bool()>& cancelled,
                     ADDRINFOEXW** result, int* lookupError) {
    *result = nullptr;
    *lookupError = 0;
    PendingLookup* p = beginLookUp(host, service, family, socketType);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (checkLookUp(p)) {
            const bool found = p->error == NO_ERROR && p->result;
            if (found) {
                *result = p->result;  // now the caller's
                p->result = nullptr;
            } else {
                *lookupError = p->error;
            }
            dropLookUp(p);
            return found ? LookupOutcome::Resolved : LookupOutcome::Failed;
        }
        const bool stop = cancelled && cancelled();
        const auto now = std::chrono::steady_clock::now();
        if (stop || now >= deadline) {
            dropLookUp(p);
            return stop ? LookupOutcome::Cancelled : LookupOutcome::TimedOut;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        ::WaitForSingleObject(p->running->overlapped.hEvent,
                              static_cast<DWORD>(std::clamp<long long>(left, 1, 50)));
    }
}

void appendAddresses(ADDRINFOEXW* list, std::vector<ResolvedAddress>& out) {
    // (mingw-w64 declares ai_next with a misspelt struct tag: cast it back)
    for (ADDRINFOEXW* ai = list; ai; ai = reinterpret_cast<ADDRINFOEXW*>(ai->ai_next)) {
        ResolvedAddress r;
        r.family = ai->ai_family;
        r.socketType = ai->ai_socktype;
        r.protocol = ai->ai_protocol;
        const auto* b = reinterpret_cast<const uint8_t*>(ai->ai_addr);
        r.address.assign(b, b + ai->ai_addrlen);
        out.push_back(std::move(r));
    }
}

}  // namespace

PendingLookup* startLookup(const char* host, const char* service, bool stream) {
    return beginLookUp(host, service, AF_UNSPEC, stream ? SOCK_STREAM : SOCK_DGRAM);
}

LookupState pollLookup(PendingLookup* p, std::vector<ResolvedAddress>& out, ConnectCause* cause) {
    if (!checkLookUp(p)) return LookupState::InProgress;
    if (p->error == NO_ERROR && (p->result || p->given)) {
        appendAddresses(p->result, out);
        if (p->result) ::FreeAddrInfoExW(p->result);
        p->result = nullptr;
        p->given = true;
        return LookupState::Resolved;
    }
    tell(cause, p->error != 0 ? lookupCauseOf(p->error) : ConnectCause::NoSuchHost);
    return LookupState::Failed;
}

void abandonLookup(PendingLookup* p) {
    if (p) dropLookUp(p);
}

LookupOutcome resolve(const char* host, const char* service, bool stream, std::chrono::milliseconds timeout,
                      const std::function<bool()>& cancelled, std::vector<ResolvedAddress>& out,
                      ConnectCause* cause) {
    out.clear();
    ADDRINFOEXW* list = nullptr;
    int lookupError = 0;
    const LookupOutcome outcome = lookUp(host, service, AF_UNSPEC, stream ? SOCK_STREAM : SOCK_DGRAM, timeout,
                                         cancelled, &list, &lookupError);
    if (outcome != LookupOutcome::Resolved) {
        if (outcome == LookupOutcome::Failed) {
            tell(cause, lookupError != 0 ? lookupCauseOf(lookupError) : ConnectCause::NoSuchHost);
        } else if (outcome == LookupOutcome::TimedOut) {
            tell(cause, ConnectCause::LookupFailed);
        }
        return outcome;
    }
    appendAddresses(list, out);
    ::FreeAddrInfoExW(list);
    return LookupOutcome::Resolved;
}

SocketHandle openSocket(const ResolvedAddress& a) {
    const SOCKET s = ::socket(a.family, a.socketType, a.protocol);
    if (s != INVALID_SOCKET) noInherit(s);
    return handle(s);
}

ConnectOutcome connectSocket(SocketHandle s, const ResolvedAddress& a, std::chrono::milliseconds timeout,
                             const std::function<bool()>& cancelled, ConnectCause* cause) {
    tell(cause, ConnectCause::Other);
    if (!setNonBlocking(s, true)) return ConnectOutcome::Failed;
    const auto* sa = reinterpret_cast<const sockaddr*>(a.address.data());
    if (::connect(sock(s), sa, clampLength(a.address.size())) == SOCKET_ERROR) {
        const int e = ::WSAGetLastError();
        if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
            tell(cause, causeOf(e));
            return ConnectOutcome::Failed;
        }
        // A non-blocking connect reports success as writability and failure in
        // the exception set. Waited for in short slices so that a cancel is
        // noticed promptly.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (cancelled && cancelled()) return ConnectOutcome::Cancelled;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                tell(cause, ConnectCause::TimedOut);
                return ConnectOutcome::TimedOut;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            bool writable = false, failed = false;
            const int n = selectOne(sock(s), false, true, true, std::min(left, std::chrono::milliseconds(50)),
                                    nullptr, &writable, &failed);
            if (n == SOCKET_ERROR) return ConnectOutcome::Failed;
            if (failed) {
                if (const int err = socketError(sock(s))) tell(cause, causeOf(err));
                return ConnectOutcome::Failed;
            }
            if (n == 0 || !writable) continue;
            int err = 0;
            int len = sizeof err;
            if (::getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 ||
                err != 0) {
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
    const BOOL one = TRUE;
    return ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) ==
           0;
}

int sendBufferSize(SocketHandle s) {
    int v = 0;
    int len = sizeof v;
    if (::getsockopt(sock(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&v), &len) != 0) return -1;
    return v;
}

bool setSendBufferSize(SocketHandle s, int bytes) {
    return ::setsockopt(sock(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                        sizeof bytes) == 0;
}

bool setNonBlocking(SocketHandle s, bool on) {
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(sock(s), FIONBIO, &mode) == 0;
}

IoResult receive(SocketHandle s, uint8_t* buffer, std::size_t capacity) {
    for (;;) {
        const int n = ::recv(sock(s), reinterpret_cast<char*>(buffer), clampLength(capacity), 0);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        if (n == 0) return {IoStatus::Closed, 0, 0};
        const int e = ::WSAGetLastError();
        if (e == WSAEINTR) continue;
        if (e == WSAEWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
        // Receiving after our own shutdown: POSIX reads end of stream here.
        if (e == WSAESHUTDOWN) return {IoStatus::Closed, 0, 0};
        return {IoStatus::Error, 0, e};
    }
}

IoResult send(SocketHandle s, const uint8_t* bytes, std::size_t length) {
    for (;;) {
        const int n = ::send(sock(s), reinterpret_cast<const char*>(bytes), clampLength(length), 0);
        if (n >= 0) return {n > 0 ? IoStatus::Ok : IoStatus::WouldBlock, static_cast<std::size_t>(n), 0};
        const int e = ::WSAGetLastError();
        if (e == WSAEINTR) continue;
        if (e == WSAEWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Error, 0, e};
    }
}

bool waitWritable(SocketHandle s, std::chrono::milliseconds timeout) {
    bool writable = false, failed = false;
    const int n = selectOne(sock(s), false, true, true, timeout, nullptr, &writable, &failed);
    return n > 0 && writable && !failed;
}

bool waitReadable(SocketHandle s, std::chrono::milliseconds timeout) {
    // Readable also covers a closed or reset stream: the next receive reports it.
    bool readable = false, failed = false;
    const int n = selectOne(sock(s), true, false, true, timeout, &readable, nullptr, &failed);
    return n > 0 && (readable || failed);
}

void shutdownBoth(SocketHandle s) {
    if (s != kNoSocket) ::shutdown(sock(s), SD_BOTH);
}

void closeHandle(SocketHandle s) {
    if (s != kNoSocket) ::closesocket(sock(s));
}

SocketHandle openDatagramSocket() {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return kNoSocket;
    noInherit(s);
    // Windows reports an ICMP "port unreachable" for an earlier datagram as a
    // connection reset on the next receive; an unconnected datagram socket
    // on POSIX never does. Switch that report off (SIO_UDP_CONNRESET); where
    // the control is unknown the reset is simply a receive error.
    constexpr DWORD kUdpConnReset = IOC_IN | IOC_VENDOR | 12;
    BOOL report = FALSE;
    DWORD unused = 0;
    ::WSAIoctl(s, kUdpConnReset, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
    return handle(s);
}

LookupOutcome resolvePeer(const char* host, uint16_t port, std::chrono::milliseconds timeout,
                          const std::function<bool()>& cancelled, PeerAddress& peer) {
    ADDRINFOEXW* list = nullptr;
    int lookupError = 0;
    const LookupOutcome outcome =
        lookUp(host, nullptr, AF_INET, SOCK_DGRAM, timeout, cancelled, &list, &lookupError);
    if (outcome != LookupOutcome::Resolved) return outcome;
    const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    peer = PeerAddress{};
    peer.bytes[0] = AF_INET & 0xFF;
    peer.bytes[1] = 0;
    const u_short p = ::htons(port);
    std::memcpy(peer.bytes + 2, &p, 2);
    std::memcpy(peer.bytes + 4, &in->sin_addr, 4);
    ::FreeAddrInfoExW(list);
    return LookupOutcome::Resolved;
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
        int len = sizeof from;
        const int cap = clampLength(capacity);
        int n = ::recvfrom(sock(s), reinterpret_cast<char*>(buffer), cap, 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
        int e = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
        // A datagram larger than the buffer: Windows fills the buffer and
        // reports an error; POSIX returns the cut datagram. Keep the POSIX view.
        if (n == SOCKET_ERROR && e == WSAEMSGSIZE) {
            n = cap;
            e = 0;
        }
        if (n > 0) {
            peer = PeerAddress{};
            peer.bytes[0] = AF_INET & 0xFF;
            std::memcpy(peer.bytes + 2, &from.sin_port, 2);
            std::memcpy(peer.bytes + 4, &from.sin_addr, 4);
            return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        }
        if (n == 0 || e == WSAESHUTDOWN) return {IoStatus::Closed, 0, 0};
        if (e == WSAEINTR) continue;
        if (e == WSAEWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Error, 0, e};
    }
}

IoResult sendTo(SocketHandle s, const PeerAddress& peer, const uint8_t* bytes, std::size_t length) {
    const sockaddr_in to = toSockaddr(peer);
    for (;;) {
        const int n = ::sendto(sock(s), reinterpret_cast<const char*>(bytes), clampLength(length), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        const int e = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
        if (e == WSAEINTR) continue;
        if (e == WSAEWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Error, 0, e};
    }
}

void printLastError(const char* label, int error) {
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::size_t len = std::min<std::size_t>(n, sizeof text - 1);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ')) --len;
    text[len] = '\0';
    if (len > 0) {
        std::fprintf(stderr, "%s: %s (%d)\n", label ? label : "", text, error);
    } else {
        std::fprintf(stderr, "%s: error %d\n", label ? label : "", error);
    }
}

bool processEnding() {
    // ntdll tells whether the process is ending; by then every other thread
    // has been ended by the system.
    using Query = BOOLEAN(WINAPI*)();
    static const Query query = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<Query>(
                           reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
                     : nullptr;
    }();
    return query && query() != 0;
}

bool mayJoinAtExit() {
    // Exit handlers of a DLL run under the loader lock, which a thread needs
    // to end: joining there could wait for ever.
    return false;
}

}  // namespace rtk::os
