// A socket that is readable while something waits for a host: the host
// waits on it with select(), poll(), an asyncio reader or a GUI's socket
// notifier, and never reads from it itself. raise() makes it readable,
// clear() makes it unreadable again; the owner keeps the two in step with
// what it holds (both under its own lock).
#pragma once

#include <memory>

#include "socket/platform.h"

namespace rtk::os {

class ReadySignal {
  public:
    // Null when the system refused the sockets.
    static std::unique_ptr<ReadySignal> create();

    virtual ~ReadySignal() = default;
    ReadySignal(const ReadySignal&) = delete;
    ReadySignal& operator=(const ReadySignal&) = delete;

    // The handle to wait on (a descriptor, or a SOCKET on Windows).
    virtual SocketHandle handle() const = 0;
    virtual void raise() = 0;
    virtual void clear() = 0;

  protected:
    ReadySignal() = default;
};

}  // namespace rtk::os
