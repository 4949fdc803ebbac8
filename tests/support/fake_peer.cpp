/*
 * A background thread, started in the constructor, waits on a wake pipe, the listening socket and
 * the current client. It accepts a new client in place of the old one and appends received bytes
 * to both the all-time buffer and the per-connection buffer. It then calls the OnReceive hook with
 * a copy of the current bytes. Public methods take the same mutex the thread holds around accept
 * and read, so closing a descriptor from the test thread never lands in the middle of either.
 * changed_ is notified on every change so waitFor wakes early. Destruction sets stop_, writes the
 * wake pipe, and joins before any descriptor is closed.
 */
#include "tests/support/fake_peer.h"

#include "tools/sim/net.h"

namespace rtktest {

namespace net = rtksim::net;

uint16_t unusedLoopbackPort() {
    // Bound for a moment, then released: nothing listens there afterwards.
    uint16_t port = 0;
    // listenLoopback fills port through its reference; closing the descriptor releases it.
    net::closeFd(net::listenLoopback(0, port));
    return port;
}

FakePeer::FakePeer() {
    listenFd_ = net::listenLoopback(0, port_);
    // If the pipe cannot be made, both ends stay -1. The destructor then skips the wake, and run()
    // ends only when its 20-unit wait times out.
    if (!net::makeWakePipe(wakeFds_)) wakeFds_[0] = wakeFds_[1] = -1;
    thread_ = std::thread(&FakePeer::run, this);
}

FakePeer::~FakePeer() {
    stop_ = true;
    // The wake makes run()'s wait return at once instead of at its timeout.
    if (wakeFds_[1] >= 0) net::wake(wakeFds_[1]);
    // Joined before any close, so run() never uses a closed descriptor.
    thread_.join();
    net::closeFd(clientFd_);
    net::closeFd(listenFd_);
    for (int fd : wakeFds_) net::closeFd(fd);
}

void FakePeer::setOnReceive(OnReceive fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    onReceive_ = std::move(fn);
}

bool FakePeer::send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientFd_ < 0) return false;
    return net::sendAll(clientFd_, bytes.data(), bytes.size());
}

void FakePeer::dropClient() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientFd_ >= 0) {
        net::shutdownBoth(clientFd_);
        net::closeFd(clientFd_);
        clientFd_ = -1;
    }
    // current_ is cleared so the next connection's hook sees only its own bytes; received_ keeps
    // everything.
    current_.clear();
    changed_.notify_all();
}

void FakePeer::stopListening() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ >= 0) {
        net::closeFd(listenFd_);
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
        // pred is called without the lock: a predicate that calls received() takes mutex_, which
        // is not recursive.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

void FakePeer::run() {
    while (!stop_) {
        int listenFd, clientFd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Descriptors are copied under the lock; the wait below runs without it, so the other
            // methods are not blocked meanwhile.
            listenFd = listenFd_;
            clientFd = clientFd_;
        }
        const int fds[3] = {wakeFds_[0], listenFd, clientFd};
        bool ready[3] = {};
        // A timeout or an error returns to the top, where stop_ is checked again.
        if (net::waitReadable(fds, ready, 3, 20) <= 0) continue;
        if (stop_) break;
        if (ready[0]) net::drain(wakeFds_[0]);
        if (ready[1]) {
            // Under the lock, as the read below: stopListening() may close the
            // listener. It is non-blocking, so accepting never waits.
            std::lock_guard<std::mutex> lock(mutex_);
            // If stopListening() closed the listener after the copy, listenFd_ is -1 and no accept
            // is made on the closed descriptor.
            const int c = listenFd_ == listenFd ? net::acceptClient(listenFd) : -1;
            if (c >= 0) {
                net::closeFd(clientFd_);
                clientFd_ = c;
                current_.clear();
                ++connections_;
                changed_.notify_all();
            }
            // The client is read on a later round, after clientFd has been copied again.
            continue;
        }
        if (ready[2]) {
            uint8_t buf[65536];
            OnReceive fn;
            std::vector<uint8_t> snapshot;
            {
                // Read under the lock (the read does not block), so that
                // dropClient() never closes the socket in the middle of it.
                std::lock_guard<std::mutex> lock(mutex_);
                if (clientFd_ != clientFd) continue;  // dropped or replaced meanwhile
                const long r = net::receiveSome(clientFd, buf, sizeof buf);
                if (r < 0) continue;  // nothing after all
                // A zero-byte read means the client closed its end; the descriptor is released and
                // waiters are notified.
                if (r == 0) {
                    net::closeFd(clientFd_);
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
            // The hook runs after the lock is released, so it can call send(), which takes the
            // same mutex.
            if (fn) fn(*this, snapshot);
        }
    }
}

}  // namespace rtktest
