// The ready signal on POSIX: a pair of connected local stream sockets; a byte
// written to one end makes the other readable.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "socket/ready_signal.h"

namespace rtk::os {
namespace {

class PairSignal final : public ReadySignal {
  public:
    PairSignal(int reader, int writer) : reader_(reader), writer_(writer) {}
    ~PairSignal() override {
        ::close(reader_);
        ::close(writer_);
    }
    SocketHandle handle() const override { return reader_; }
    void raise() override {
        const char b = 1;
        // A full buffer is readable already.
        [[maybe_unused]] const ssize_t n = ::send(writer_, &b, 1, MSG_NOSIGNAL);
    }
    void clear() override {
        char buf[64];
        while (::recv(reader_, buf, sizeof buf, 0) > 0) {
        }
    }

  private:
    int reader_;
    int writer_;
};

bool prepare(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

std::unique_ptr<ReadySignal> ReadySignal::create() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
    if (!prepare(fds[0]) || !prepare(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    return std::make_unique<PairSignal>(fds[0], fds[1]);
}

}  // namespace rtk::os
