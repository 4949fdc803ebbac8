// The operating-system layer of the transport: the only place that calls the
// socket API. One implementation per platform (socket/posix/, socket/win/),
// chosen by CMake. Results are mapped onto a small set of
// outcomes so that callers never see errno or WSAGetLastError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtk::os {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// IPv4 socket address as 16 bytes: family (2) in host order, port in network
// order, the four address bytes, eight zero bytes.
struct PeerAddress {
    uint8_t bytes[16] = {};
};

enum class IoStatus {
    Ok,          // count > 0 bytes moved
    WouldBlock,  // nothing to do at this moment
    Closed,      // the peer closed the stream (receive only)
    Error,       // hard error; error holds the system's code
};

struct IoResult {
    IoStatus status = IoStatus::Error;
    std::size_t count = 0;
    int error = 0;
};

// Starts and ends one use of the socket library (a no-op on POSIX).
bool startup();
void cleanup();

// Why a connect attempt failed, as far as the system tells.
enum class ConnectCause {
    None,
    Refused,       // nothing listens there (or a firewall said no)
    TimedOut,      // no answer within the time allowed
    NoSuchHost,    // the name is unknown
    LookupFailed,  // the name could not be looked up (no name server, no answer in time, ...)
    Unreachable,   // no route to the network or host, address not usable
    Other,
};

// The cause a connect failure with the system's error code shows.
ConnectCause connectCauseOf(int error);

// Name look-ups. They never block for longer than `timeout` and poll
// `cancelled` every few tens of milliseconds: a look-up runs in the system's
// resolver (getaddrinfo_a on POSIX, GetAddrInfoExW overlapped on Windows),
// never on a thread of this library, so stopping one leaves no library code
// running. A look-up that the system cannot stop at once is left to finish
// there; its memory is released by a later look-up (or kept for good).
struct ResolvedAddress {
    int family = 0;
    int socketType = 0;
    int protocol = 0;
    std::vector<uint8_t> address;  // the platform's sockaddr bytes
};
enum class LookupOutcome { Resolved, Failed, TimedOut, Cancelled };
// Resolves a stream or datagram address (any family) into `out`. A failed or
// timed-out look-up gives its cause in *cause when one is given.
LookupOutcome resolve(const char* host, const char* service, bool stream, std::chrono::milliseconds timeout,
                      const std::function<bool()>& cancelled, std::vector<ResolvedAddress>& out,
                      ConnectCause* cause = nullptr);

// A look-up that the caller drives: started, asked for its answer without
// waiting, and given up at any moment (an event loop polls it from a timer).
// An address in numeric form is answered by the first poll. The look-up runs
// in the system's resolver as resolve()'s does; one given up while it runs
// is left to finish there and released later, as resolve() does.
struct PendingLookup;  // the platform's
enum class LookupState { InProgress, Resolved, Failed };
// Never null: a look-up that cannot start answers Failed.
PendingLookup* startLookup(const char* host, const char* service, bool stream);
// Resolved: the addresses in `out` (given once). Failed: *cause, when given,
// tells why. InProgress: nothing yet; ask again later.
LookupState pollLookup(PendingLookup* lookup, std::vector<ResolvedAddress>& out,
                       ConnectCause* cause = nullptr);
// Ends a look-up, answered or not; the pointer is invalid afterwards. Never
// waits for the resolver.
void abandonLookup(PendingLookup* lookup);
struct LookupRelease {
    void operator()(PendingLookup* lookup) const { abandonLookup(lookup); }
};
using LookupHandle = std::unique_ptr<PendingLookup, LookupRelease>;

// Creates a socket for a resolved address; kNoSocket on failure.
SocketHandle openSocket(const ResolvedAddress& address);

enum class ConnectOutcome { Connected, Failed, TimedOut, Cancelled };
// Connects without blocking for longer than `timeout`; `cancelled` is polled
// every few tens of milliseconds. The socket is left in blocking mode. For
// Failed and TimedOut, *cause (when given) tells why.
ConnectOutcome connectSocket(SocketHandle s, const ResolvedAddress& address,
                             std::chrono::milliseconds timeout, const std::function<bool()>& cancelled,
                             ConnectCause* cause = nullptr);

// TCP options (failures ignored by callers).
bool setNoDelay(SocketHandle s);
int sendBufferSize(SocketHandle s);  // -1 when it cannot be read
bool setSendBufferSize(SocketHandle s, int bytes);
bool setNonBlocking(SocketHandle s, bool on);

IoResult receive(SocketHandle s, uint8_t* buffer, std::size_t capacity);
IoResult send(SocketHandle s, const uint8_t* bytes, std::size_t length);

// Waits until the socket can be written to / read from. Returns true when it
// can, false on time-out or error.
bool waitWritable(SocketHandle s, std::chrono::milliseconds timeout);
bool waitReadable(SocketHandle s, std::chrono::milliseconds timeout);

// Shuts both directions down (wakes waiting calls) without releasing the handle.
void shutdownBoth(SocketHandle s);
// Releases the handle.
void closeHandle(SocketHandle s);

// Datagram sockets (IPv4).
SocketHandle openDatagramSocket();
// Looks an IPv4 host up (as resolve() does) and fills `peer` with its first
// address and `port`.
LookupOutcome resolvePeer(const char* host, uint16_t port, std::chrono::milliseconds timeout,
                          const std::function<bool()>& cancelled, PeerAddress& peer);
IoResult receiveFrom(SocketHandle s, PeerAddress& peer, uint8_t* buffer, std::size_t capacity);
IoResult sendTo(SocketHandle s, const PeerAddress& peer, const uint8_t* bytes, std::size_t length);

// Prints the system's text for the last error with a label (perror-like).
void printLastError(const char* label, int error);

// Process exit and unloading.
// True while the process is ending and the system has already stopped every
// other thread (Windows does so before it tells a DLL that the process ends).
bool processEnding();
// Whether an exit handler may join a thread that has ended (not inside the
// Windows loader lock, where a thread's end waits for the lock).
bool mayJoinAtExit();

}  // namespace rtk::os
