// POSIX implementation of the transport's operating-system layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "socket/platform.h"

#if defined(__SANITIZE_THREAD__)
// Set under ThreadSanitizer, detected through GCC's macro or Clang's __has_feature, so that
// look-ups run on a thread this library starts.
#define RTK_LOOKUP_ON_OWN_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RTK_LOOKUP_ON_OWN_THREAD 1
#endif
#endif
#ifndef RTK_LOOKUP_ON_OWN_THREAD
// Defaults to 0 so that every #if below has a value to test.
#define RTK_LOOKUP_ON_OWN_THREAD 0
#endif

namespace rtk::os {
namespace {

int fd(SocketHandle s) {
    return static_cast<int>(s);
}

// Both names are checked because a system may give them different values.
bool isWouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// poll() on one descriptor, restarted on EINTR. Returns poll's result.
int pollOne(SocketHandle s, short events, int timeoutMs, short* revents) {
    // revents is written even on time-out (0) or error, so callers can read it after any return.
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

// Maps a connect errno onto a cause. For example, ENETUNREACH and EHOSTDOWN both give Unreachable,
// and any code not listed gives Other.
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
        // Guarded because some systems lack EAI_NODATA or give it the same value as EAI_NONAME,
        // and a duplicate case label would not compile.
        case EAI_NODATA:
#endif
            return ConnectCause::NoSuchHost;
        default:
            return ConnectCause::LookupFailed;
    }
}

// Every cause argument in this file is optional; this keeps the null check in one place.
void tell(ConnectCause* cause, ConnectCause c) {
    if (cause) *cause = c;
}

}  // namespace

ConnectCause connectCauseOf(int error) {
    return causeOf(error);
}

// POSIX needs no library start-up, so this always succeeds and cleanup does nothing.
bool startup() {
    return true;
}
void cleanup() {}

namespace {

// One asynchronous look-up: the request and everything it points at, owned
// here until the resolver has finished with it.
struct Lookup {
    // Heap-allocated and kept whole while the resolver runs, because request.ar_name, ar_service
    // and ar_request point into name, service and hints.
    std::string name;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

// Look-ups given up while the resolver still works on them. Static storage
// that is never destroyed: the resolver may finish after the library was
// unloaded.
struct AbandonedLookups {
    std::mutex mutex;
    std::vector<Lookup*> list;
};

AbandonedLookups& abandoned() {
    // Placement new into static bytes with no destructor call, so the list and its mutex survive
    // exit and unloading.
    alignas(AbandonedLookups) static unsigned char storage[sizeof(AbandonedLookups)];
    static AbandonedLookups* const a = new (storage) AbandonedLookups();
    return *a;
}

void release(Lookup* l) {
    // The resolver may have left a result list on the request; it is freed along with the Lookup.
    if (l->request.ar_result) ::freeaddrinfo(l->request.ar_result);
    delete l;
}

// Releases the abandoned look-ups the resolver has finished.
void reapAbandoned() {
    AbandonedLookups& a = abandoned();
    std::lock_guard<std::mutex> lock(a.mutex);
    for (auto it = a.list.begin(); it != a.list.end();) {
        // Any answer other than EAI_INPROGRESS, success or error, means the resolver no longer
        // touches the request.
        if (::gai_error(&(*it)->request) != EAI_INPROGRESS) {
            release(*it);
            it = a.list.erase(it);
        } else {
            ++it;
        }
    }
    // Swapping with an empty vector frees the capacity once nothing is left to track.
    if (a.list.empty()) std::vector<Lookup*>().swap(a.list);
}

// Stops a look-up; one the resolver is working on is left to it.
void stopLookup(Lookup* l) {
    // EAI_CANCELED and EAI_ALLDONE both mean the request is free to delete. Only EAI_NOTCANCELED,
    // still in the resolver's hands, parks it for reapAbandoned.
    if (::gai_cancel(&l->request) != EAI_NOTCANCELED) {
        release(l);
        return;
    }
    AbandonedLookups& a = abandoned();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.list.push_back(l);
}

#if RTK_LOOKUP_ON_OWN_THREAD
// ThreadSanitizer cannot follow the threads getaddrinfo_a starts for itself
// (they are created inside the C library, unseen by it) and crashes in them.
// Builds with it look names up on a detached thread of their own instead; a
// look-up given up is left to finish there. Only such test builds do this:
// that thread runs library code until the system's resolver returns.
struct OwnThreadLookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    int error = 0;
    addrinfo* result = nullptr;
    std::string name;
    std::string service;
    addrinfo hints{};
};

// The thread holds its own copy of the shared_ptr, so the state lives until both the caller and
// the thread are done with it.
std::shared_ptr<OwnThreadLookup> startOnOwnThread(const char* host, const char* service, int family,
                                                  int socketType) {
    auto l = std::make_shared<OwnThreadLookup>();
    l->name = host;
    if (service) l->service = service;
    l->hints.ai_family = family;
    l->hints.ai_socktype = socketType;
    const bool withService = service != nullptr;
    // withService is captured separately because an empty service string cannot tell a null
    // service from an empty one.
    std::thread([l, withService] {
        addrinfo* found = nullptr;
        const int e =
            ::getaddrinfo(l->name.c_str(), withService ? l->service.c_str() : nullptr, &l->hints, &found);
        std::lock_guard<std::mutex> lock(l->mutex);
        // Once given up, nobody reads the answer, so the thread frees it itself.
        if (l->abandoned) {
            if (found) ::freeaddrinfo(found);
            return;
        }
        l->error = e;
        l->result = found;
        l->finished = true;
        l->done.notify_all();
    }).detach();
    return l;
}
#endif

}  // namespace

// A look-up of this layer: answered at once (an address in numeric form, or
// one that could not start), or running in the system's resolver.
struct PendingLookup {
    bool answered = false;
    // After the first Resolved, result is null but given stays true, so later polls still answer
    // Resolved and add nothing.
    bool given = false;          // its addresses went to the caller
    int error = 0;               // the resolver's code once answered
    addrinfo* result = nullptr;  // owned until given
    Lookup* running = nullptr;   // in getaddrinfo_a
#if RTK_LOOKUP_ON_OWN_THREAD
    std::shared_ptr<OwnThreadLookup> own;
#endif
};

namespace {

// A null host is answered at once with error 0 and no result, which pollLookup reports as Failed
// with NoSuchHost.
PendingLookup* beginLookUp(const char* host, const char* service, int family, int socketType) {
    auto* p = new PendingLookup();
    if (!host) {
        p->answered = true;
        return p;
    }
    // An address in numeric form needs no resolver and never waits.
    addrinfo numeric{};
    numeric.ai_family = family;
    numeric.ai_socktype = socketType;
    numeric.ai_flags = AI_NUMERICHOST;
    // First try the numeric form only; success needs no resolver, and the first poll answers it.
    if (::getaddrinfo(host, service, &numeric, &p->result) == 0 && p->result) {
        p->answered = true;
        return p;
    }
    // Cleared so that a failed numeric attempt leaves nothing for dropLookUp to free.
    p->result = nullptr;
    // Each asynchronous start releases the look-ups given up earlier that have since finished.
    reapAbandoned();
#if RTK_LOOKUP_ON_OWN_THREAD
    p->own = startOnOwnThread(host, service, family, socketType);
#else
    auto* l = new Lookup();
    l->name = host;
    if (service) l->service = service;
    l->hints.ai_family = family;
    l->hints.ai_socktype = socketType;
    l->request.ar_name = l->name.c_str();
    l->request.ar_service = service ? l->service.c_str() : nullptr;
    l->request.ar_request = &l->hints;
    gaicb* list[1] = {&l->request};
    sigevent none{};
    // SIGEV_NONE asks for no signal or callback; completion is found only by polling gai_error.
    none.sigev_notify = SIGEV_NONE;
    // A request the resolver refuses to queue is answered at once with its error, and the Lookup
    // is deleted because nothing points at it.
    if (const int e = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &none); e != 0) {
        delete l;
        p->answered = true;
        p->error = e;
        return p;
    }
    p->running = l;
#endif
    return p;
}

// Takes the resolver's answer in when it has one; false while it works.
bool checkLookUp(PendingLookup* p) {
    if (p->answered) return true;
#if RTK_LOOKUP_ON_OWN_THREAD
    OwnThreadLookup& l = *p->own;
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.finished) return false;
    p->error = l.error;
    p->result = l.result;
    // Moved out and nulled, so dropLookUp on a later abandon cannot free the list a second time.
    l.result = nullptr;
#else
    // Only reached while unanswered, so running is non-null here.
    const int e = ::gai_error(&p->running->request);
    if (e == EAI_INPROGRESS) return false;
    p->error = e;
    p->result = p->running->request.ar_result;
    p->running->request.ar_result = nullptr;  // now the look-up's
    delete p->running;
    p->running = nullptr;
#endif
    p->answered = true;
    return true;
}

// Waits up to `step` for the resolver's answer.
void waitLookUp(PendingLookup* p, std::chrono::nanoseconds step) {
    if (p->answered) return;
#if RTK_LOOKUP_ON_OWN_THREAD
    OwnThreadLookup& l = *p->own;
    std::unique_lock<std::mutex> lock(l.mutex);
    // A spurious or timed-out wake just returns; the caller checks again either way.
    l.done.wait_for(lock, step, [&] { return l.finished; });
#else
    timespec pause{};
    // Splits the step into seconds and nanoseconds, e.g. 50 ms gives tv_sec 0 and tv_nsec
    // 50000000. gai_suspend's result is ignored because the caller rechecks.
    pause.tv_sec = static_cast<time_t>(step.count() / 1000000000);
    pause.tv_nsec = static_cast<long>(step.count() % 1000000000);
    const gaicb* waiting[1] = {&p->running->request};
    ::gai_suspend(waiting, 1, &pause);
#endif
}

// Ends a look-up; one the resolver is working on is left to it.
void dropLookUp(PendingLookup* p) {
    if (p->result) ::freeaddrinfo(p->result);
#if RTK_LOOKUP_ON_OWN_THREAD
    if (p->own) {
        std::lock_guard<std::mutex> lock(p->own->mutex);
        p->own->abandoned = true;
        if (p->own->result) ::freeaddrinfo(p->own->result);
        p->own->result = nullptr;
    }
#endif
    // running is non-null only while unanswered, since checkLookUp clears it when the answer
    // arrives.
    if (p->running) stopLookup(p->running);
    delete p;
}

// The blocking form behind resolve and resolvePeer: start, then check, cancel-test and wait in
// slices until answered, cancelled or past the deadline.
LookupOutcome lookUp(const char* host, const char* service, int family, int socketType,
                     std::chrono::milliseconds timeout, const std::function<bool()>& cancelled,
                     addrinfo** result, int* lookupError) {
    *result = nullptr;
    *lookupError = 0;
    PendingLookup* p = beginLookUp(host, service, family, socketType);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The answer is checked before cancellation, so one that has already arrived is returned
        // even if cancelled() is now true.
        if (checkLookUp(p)) {
            // Error 0 with no list counts as Failed with lookupError 0, which resolve reports as
            // NoSuchHost.
            const bool found = p->error == 0 && p->result;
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
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        // Slices of at most 50 ms keep cancelled() polled often. A 120 ms timeout waits at most
        // 50, 50 and 20 ms, less when the answer comes early.
        waitLookUp(p, std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
    }
}

// Copies each entry's raw sockaddr bytes, ai_addrlen of them, so the result no longer depends on
// the addrinfo list.
void appendAddresses(const addrinfo* list, std::vector<ResolvedAddress>& out) {
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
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
    // AF_UNSPEC accepts any address family.
    return beginLookUp(host, service, AF_UNSPEC, stream ? SOCK_STREAM : SOCK_DGRAM);
}

LookupState pollLookup(PendingLookup* p, std::vector<ResolvedAddress>& out, ConnectCause* cause) {
    if (!checkLookUp(p)) return LookupState::InProgress;
    // The first Resolved hands over and frees the list; later ones append nothing, because
    // appendAddresses stops at once on null.
    if (p->error == 0 && (p->result || p->given)) {
        appendAddresses(p->result, out);
        if (p->result) ::freeaddrinfo(p->result);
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
    // out is cleared even on failure, so a caller never sees an earlier look-up's addresses.
    out.clear();
    addrinfo* list = nullptr;
    int lookupError = 0;
    const LookupOutcome outcome = lookUp(host, service, AF_UNSPEC, stream ? SOCK_STREAM : SOCK_DGRAM, timeout,
                                         cancelled, &list, &lookupError);
    if (outcome != LookupOutcome::Resolved) {
        // Cancelled leaves *cause untouched, and a time-out is reported as LookupFailed.
        if (outcome == LookupOutcome::Failed) {
            tell(cause, lookupError != 0 ? lookupCauseOf(lookupError) : ConnectCause::NoSuchHost);
        } else if (outcome == LookupOutcome::TimedOut) {
            tell(cause, ConnectCause::LookupFailed);
        }
        return outcome;
    }
    appendAddresses(list, out);
    ::freeaddrinfo(list);
    return LookupOutcome::Resolved;
}

SocketHandle openSocket(const ResolvedAddress& a) {
    // SOCK_CLOEXEC keeps the descriptor from passing to programs started with exec.
    const int s = ::socket(a.family, a.socketType | SOCK_CLOEXEC, a.protocol);
    return s < 0 ? kNoSocket : s;
}

ConnectOutcome connectSocket(SocketHandle s, const ResolvedAddress& a, std::chrono::milliseconds timeout,
                             const std::function<bool()>& cancelled, ConnectCause* cause) {
    // Preset to Other, so failures that set no cause of their own (mode change, poll error) still
    // report one.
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
    // The connect is in progress: wait for writability in slices of at most 50 ms, testing
    // cancelled() and the deadline between slices.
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
            // Writable only means the attempt ended; SO_ERROR tells whether it succeeded.
            if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
                // If getsockopt itself fails, err stays 0 and the preset Other remains.
                if (err != 0) tell(cause, causeOf(err));
                return ConnectOutcome::Failed;
            }
            break;
        }
    }
    // Switched back to blocking mode, as the header promises, before Connected is returned.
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
    // The second fcntl is skipped when the flag is already as wanted.
    return wanted == flags || ::fcntl(fd(s), F_SETFL, wanted) == 0;
}

IoResult receive(SocketHandle s, uint8_t* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t n = ::recv(fd(s), buffer, capacity, 0);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        // A return of 0 from recv is the peer's orderly close.
        if (n == 0) return {IoStatus::Closed, 0, 0};
        if (errno == EINTR) continue;
        if (isWouldBlock(errno)) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Error, 0, errno};
    }
}

IoResult send(SocketHandle s, const uint8_t* bytes, std::size_t length) {
    for (;;) {
        // MSG_NOSIGNAL makes a write to a closed stream fail with EPIPE instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd(s), bytes, length, MSG_NOSIGNAL);
        // A send that moves 0 bytes is reported as WouldBlock with count 0.
        if (n >= 0) return {n > 0 ? IoStatus::Ok : IoStatus::WouldBlock, static_cast<std::size_t>(n), 0};
        if (errno == EINTR) continue;
        if (isWouldBlock(errno)) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Error, 0, errno};
    }
}

bool waitWritable(SocketHandle s, std::chrono::milliseconds timeout) {
    short revents = 0;
    const int r = pollOne(s, POLLOUT, static_cast<int>(timeout.count()), &revents);
    // Only a clean POLLOUT counts; an error or an invalid descriptor gives false even when POLLOUT
    // is also set.
    return r > 0 && (revents & POLLOUT) && !(revents & (POLLERR | POLLNVAL));
}

bool waitReadable(SocketHandle s, std::chrono::milliseconds timeout) {
    short revents = 0;
    const int r = pollOne(s, POLLIN, static_cast<int>(timeout.count()), &revents);
    // Hang-up and error count as readable, so the receive that follows reports them.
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

LookupOutcome resolvePeer(const char* host, uint16_t port, std::chrono::milliseconds timeout,
                          const std::function<bool()>& cancelled, PeerAddress& peer) {
    addrinfo* list = nullptr;
    int lookupError = 0;
    // No service is passed, so the port comes from the argument, and AF_INET restricts the answer
    // to IPv4.
    const LookupOutcome outcome =
        lookUp(host, nullptr, AF_INET, SOCK_DGRAM, timeout, cancelled, &list, &lookupError);
    if (outcome != LookupOutcome::Resolved) return outcome;
    // Only the first address of the list is used.
    const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    peer = PeerAddress{};
    peer.bytes[0] = AF_INET & 0xFF;
    peer.bytes[1] = 0;
    // htons stores the port big-endian, e.g. 8080 (0x1F90) becomes the bytes 0x1F, 0x90.
    const uint16_t p = htons(port);
    std::memcpy(peer.bytes + 2, &p, 2);
    std::memcpy(peer.bytes + 4, &in->sin_addr, 4);
    ::freeaddrinfo(list);
    return LookupOutcome::Resolved;
}

namespace {
// The family bytes are not read back; the result is always AF_INET.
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
        // A datagram of zero length also makes recvfrom return 0, and it is reported as Closed.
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
        // A sendto that returns 0 is reported as Error with code 0.
        return {IoStatus::Error, 0, n < 0 ? errno : 0};
    }
}

void printLastError(const char* label, int error) {
    // perror prints the text for errno, so the given code is stored there first.
    errno = error;
    std::perror(label);
}

bool processEnding() {
    // Returns false: on POSIX, exit() leaves the other threads running until the end.
    return false;  // exit() leaves the other threads running until the end
}

// There is no loader lock on POSIX, so joining a finished thread at exit is allowed.
bool mayJoinAtExit() {
    return true;
}

}  // namespace rtk::os
