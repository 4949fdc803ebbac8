// A TCP connect that never blocks a thread: started on the event loop,
// completed through the socket's writable readiness, bounded by a timer, and
// reported once with a clear outcome.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "socket/event_loop.h"
#include "socket/platform.h"

namespace rtk {

enum class ConnectStatus {
    Connected,
    Refused,   // the peer answered that nothing listens there
    TimedOut,  // no answer within the time given (or the system gave up)
    Failed,    // anything else; see the cause
};

const char* connectStatusName(ConnectStatus status);

struct ConnectResult {
    ConnectStatus status = ConnectStatus::Failed;
    int error = 0;      // the system's code of the last failure; 0 for our own time-out
    std::string cause;  // readable reason of a failure ("Connection refused (111)")
    // Connected: the socket, non-blocking, now owned by whoever gets the result
    // (it is watched by nobody). Otherwise kNoSocket.
    os::SocketHandle socket = os::kNoSocket;
};

// One connect attempt at a time. The addresses are tried in turn, each after
// the previous one failed, all within the one time-out; the result is the
// first connection, or the failure of the last address (or the time-out).
class TcpConnector {
  public:
    using Done = std::function<void(ConnectResult)>;

    explicit TcpConnector(EventLoop& loop);
    // Cancels (see cancel()). The loop must outlive the connector.
    ~TcpConnector();
    TcpConnector(const TcpConnector&) = delete;
    TcpConnector& operator=(const TcpConnector&) = delete;

    // Starts connecting; `done` runs once, on the loop thread, with the
    // result (never inside start()). False when an attempt is under way or
    // `done` is empty; with no address at all, `done` reports Failed. Any
    // thread, including from inside `done` of the previous attempt.
    bool start(std::vector<os::ResolvedAddress> addresses, EventLoop::Clock::duration timeout,
               EventLoop::Scale scale, Done done);
    // Abandons the attempt and closes its socket: `done` will not run. From
    // another thread, a `done` running at that moment has returned when
    // cancel() returns. Any thread, also from inside `done`.
    void cancel();
    bool active() const;

  private:
    // The attempt's state, shared with the loop's callbacks: `done` may
    // destroy the connector while its callback is still on the stack.
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace rtk
