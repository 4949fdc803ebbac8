// The ready signal on Windows: a datagram socket on 127.0.0.1 connected to
// itself; a datagram sent to it makes it readable (select() and WSAPoll see
// it, as do the socket notifiers of host runtimes).
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "socket/ready_signal.h"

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
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        cleanup();
        return nullptr;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(s);
        cleanup();
        return nullptr;
    }
    return std::make_unique<LoopbackSignal>(s);
}

}  // namespace rtk::os
