// A loopback TCP peer for tests: listens on 127.0.0.1 at an ephemeral port,
// accepts one client at a time, records what it receives, and can send,
// drop the client or stop listening.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtktest {

class FakePeer {
  public:
    // Called on the peer's thread with everything received so far on the
    // current connection; may reply with send().
    using OnReceive = std::function<void(FakePeer&, const std::vector<uint8_t>& received)>;

    FakePeer();
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    uint16_t port() const { return port_; }
    void setOnReceive(OnReceive fn);
    // Sends to the current client (false when there is none).
    bool send(const std::vector<uint8_t>& bytes);
    bool send(const std::string& text) { return send(std::vector<uint8_t>(text.begin(), text.end())); }
    // Closes the current client connection.
    void dropClient();
    // Stops listening: later connects are refused.
    void stopListening();

    int connections() const { return connections_.load(); }
    std::vector<uint8_t> received() const;  // bytes of every connection, in order
    void clearReceived();
    // Waits until pred() holds (checked on every change and every 10 ms).
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  private:
    void run();

    int listenFd_ = -1;
    int clientFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<uint8_t> received_;
    std::vector<uint8_t> current_;
    OnReceive onReceive_;
    std::thread thread_;
};

// A port on 127.0.0.1 with nothing listening (bound, then released).
uint16_t unusedLoopbackPort();

}  // namespace rtktest
