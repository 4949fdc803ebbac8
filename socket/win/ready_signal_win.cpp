// The ready signal on Windows: a datagram socket on 127.0.0.1 connected to
// itself; a datagram sent to it makes it readable (select() and WSAPoll see
// it, as do the socket notifiers of host runtimes).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "socket/ready_signal.h"
#include "socket/win/loopback_socket.h"

namespace rtk::os {
namespace {

class LoopbackSignal final : public ReadySignal {
  public:
    explicit LoopbackSignal(SOCKET s) : socket_(s) {}
    ~LoopbackSignal() override {
        ::closesocket(socket_);
        cleanup();
    }
    SocketHandle handle() const override { return static_cast<SocketHandle>(socket_); }
    void raise() override {
        const char b = 1;
        ::send(socket_, &b, 1, 0);
    }
    void clear() override {
        char buf[64];
        while (::recv(socket_, buf, sizeof buf, 0) > 0) {
        }
    }

  private:
    SOCKET socket_;
};

}  // namespace

std::unique_ptr<ReadySignal> ReadySignal::create() {
    if (!startup()) return nullptr;
    const SOCKET s = openLoopbackWakeSocket();
    if (s == INVALID_SOCKET) {
        cleanup();
        return nullptr;
    }
    return std::make_unique<LoopbackSignal>(s);
}

}  // namespace rtk::os
