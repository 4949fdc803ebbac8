#include "tests/support/fake_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace rtktest {
namespace {

int listenLoopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

uint16_t unusedLoopbackPort() {
    uint16_t port = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

FakePeer::FakePeer() {
    listenFd_ = listenLoopback(port_);
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
    thread_ = std::thread(&FakePeer::run, this);
}

FakePeer::~FakePeer() {
    stop_ = true;
    const char c = 'x';
    if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], &c, 1);
    thread_.join();
    if (clientFd_ >= 0) ::close(clientFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakeFds_) {
        if (fd >= 0) ::close(fd);
    }
}

void FakePeer::setOnReceive(OnReceive fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    onReceive_ = std::move(fn);
}

bool FakePeer::send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientFd_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(clientFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void FakePeer::dropClient() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientFd_ >= 0) {
        ::shutdown(clientFd_, SHUT_RDWR);
        ::close(clientFd_);
        clientFd_ = -1;
    }
    current_.clear();
    changed_.notify_all();
}

void FakePeer::stopListening() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

std::vector<uint8_t> FakePeer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void FakePeer::clearReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

bool FakePeer::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

void FakePeer::run() {
    while (!stop_) {
        pollfd fds[3];
        int n = 0;
        int listenFd, clientFd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listenFd = listenFd_;
            clientFd = clientFd_;
        }
        fds[n++] = {wakeFds_[0], POLLIN, 0};
        const int listenIndex = listenFd >= 0 ? n : -1;
        if (listenFd >= 0) fds[n++] = {listenFd, POLLIN, 0};
        const int clientIndex = clientFd >= 0 ? n : -1;
        if (clientFd >= 0) fds[n++] = {clientFd, POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(n), 20) <= 0) continue;
        if (stop_) break;
        if (listenIndex >= 0 && (fds[listenIndex].revents & POLLIN)) {
            const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (clientFd_ >= 0) ::close(clientFd_);
                clientFd_ = c;
                current_.clear();
                ++connections_;
                changed_.notify_all();
            }
            continue;
        }
        if (clientIndex >= 0 && (fds[clientIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[65536];
            const ssize_t r = ::recv(clientFd, buf, sizeof buf, 0);
            OnReceive fn;
            std::vector<uint8_t> snapshot;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (clientFd_ != clientFd) continue;
                if (r <= 0) {
                    ::close(clientFd_);
                    clientFd_ = -1;
                    changed_.notify_all();
                    continue;
                }
                received_.insert(received_.end(), buf, buf + r);
                current_.insert(current_.end(), buf, buf + r);
                fn = onReceive_;
                snapshot = current_;
                changed_.notify_all();
            }
            if (fn) fn(*this, snapshot);
        }
    }
}

}  // namespace rtktest
