/*
 * Runs a minimal source-table server on one background thread. start binds a loopback listener,
 * makes a wake pipe and starts run, which accepts one connection at a time and hands it to serve;
 * serve reads the request header, records it, sends response() and closes gently. Impl's mutex
 * guards the table, the recorded requests, the connection count and the port, which the public
 * accessors read from other threads; stopping and the wake pipe let stop interrupt any wait before
 * the thread is joined and the descriptors closed. The object can be started again after stop.
 */
#include "tools/sim/caster.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tools/sim/net.h"

namespace rtksim {

namespace {

// A request is read until its empty line, 8192 bytes, 2 seconds in total or the peer's close,
// whichever comes first; the drain after the answer lasts at most 1 second.
constexpr std::size_t kRequestLimit = 8192;
constexpr auto kRequestWait = std::chrono::milliseconds(2000);
constexpr auto kDrainWait = std::chrono::milliseconds(1000);

// Waits for the client (or the wake pipe) to become readable; false on
// timeout or when woken.
bool waitReadable(int fd, int wakeFd, std::chrono::steady_clock::time_point deadline) {
    // The remaining time is recomputed on each pass, so a retried wait after an interrupted call
    // never outlasts the deadline. The wake pipe is checked first, so a stop wins over pending
    // client data.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int fds[2] = {fd, wakeFd};
        bool ready[2] = {};
        const int r = net::waitReadable(fds, ready, 2, static_cast<int>(left.count()));
        if (r < 0) continue;  // EINTR
        if (ready[1]) return false;
        if (ready[0]) return true;
    }
}

}  // namespace

struct FakeCaster::Impl {
    mutable std::mutex mutex;
    // Table lines served to each connection; setTable replaces them under mutex.
    std::vector<std::string> table = FakeCaster::defaultTable();
    std::vector<std::string> requests;
    int connections = 0;

    int listenFd = -1;
    // stop writes to wake[1], and every wait in run, serve and the drain also watches wake[0].
    int wake[2] = {-1, -1};
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;

    std::string response() const {
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Only the table is read under the lock; the headers are built around the copied body
            // afterwards.
            for (const std::string& line : table) body += line + "\r\n";
        }
        body += "ENDSOURCETABLE\r\n";
        // Content-Length counts the body bytes: the table lines with their CRLF plus the closing
        // ENDSOURCETABLE line.
        return "SOURCETABLE 200 OK\r\n"
               "Server: rtksim FakeCaster/1.0\r\n"
               "Content-Type: text/plain\r\n"
               "Content-Length: " +
               std::to_string(body.size()) +
               "\r\n"
               "Connection: close\r\n"
               "\r\n" +
               body;
    }

    void serve(int fd) {
        // Read the request up to its empty line (bounded in size and time).
        std::string request;
        const auto deadline = std::chrono::steady_clock::now() + kRequestWait;
        uint8_t buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < kRequestLimit) {
            if (!waitReadable(fd, wake[0], deadline)) break;
            const long n = net::receiveSome(fd, buf, sizeof buf);
            if (n == 0) break;
            if (n > 0) request.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
        // Bytes after the empty line are dropped; a request that timed out or was cut short is
        // recorded as far as it arrived, even when empty.
        if (const std::size_t end = request.find("\r\n\r\n"); end != std::string::npos)
            request.resize(end + 4);
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            // The connection is counted before the stopping check, so one cut short by stop still
            // counts.
            ++connections;
        }
        // A stopping caster sends nothing.
        if (stopping.load()) return;
        const std::string answer = response();
        net::sendAll(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
        // Close gently: end our direction, then read until the client closes
        // (or a short while passes), so that no unread byte turns the close
        // into a reset that could discard the answer on the client's side.
        net::shutdownWrite(fd);
        const auto drainDeadline = std::chrono::steady_clock::now() + kDrainWait;
        // Reads and discards whatever the client still sends until it closes, the wake pipe fires
        // or the drain deadline passes.
        while (waitReadable(fd, wake[0], drainDeadline)) {
            if (net::receiveSome(fd, buf, sizeof buf) == 0) break;
        }
    }

    void run() {
        while (!stopping.load()) {
            const int fds[2] = {listenFd, wake[0]};
            bool ready[2] = {};
            // Waits without a timeout; only a new client or the wake pipe ends the wait, and a
            // failed wait is retried.
            if (net::waitReadable(fds, ready, 2, -1) < 0) continue;
            if (ready[1]) break;
            if (!ready[0]) continue;
            const int fd = net::acceptClient(listenFd);
            if (fd < 0) continue;
            // Connections are served one after another on this thread, so a second client waits in
            // the listen backlog until the first is done.
            serve(fd);
            net::closeFd(fd);
        }
    }
};

FakeCaster::FakeCaster() : impl_(std::make_unique<Impl>()) {}

FakeCaster::~FakeCaster() {
    stop();
}

bool FakeCaster::start(uint16_t port) {
    Impl& m = *impl_;
    // A joinable thread means the caster already runs.
    if (m.thread.joinable()) return false;
    uint16_t bound = 0;
    const int fd = net::listenLoopback(port, bound);
    if (fd < 0) return false;
    if (!net::makeWakePipe(m.wake)) {
        // On a failed wake pipe the listener is closed, so a failed start leaves nothing open.
        net::closeFd(fd);
        return false;
    }
    m.listenFd = fd;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // Written under the mutex because port() may read it from another thread.
        m.port = bound;
    }
    m.stopping.store(false);
    // The lambda holds a reference to Impl; the destructor calls stop, which joins the thread
    // before impl_ is freed.
    m.thread = std::thread([&m] { m.run(); });
    return true;
}

void FakeCaster::stop() {
    Impl& m = *impl_;
    // Does nothing when not started or already stopped, so the destructor may call it after an
    // explicit stop.
    if (!m.thread.joinable()) return;
    m.stopping.store(true);
    // stopping is set before the wake, so the thread sees the flag whichever wait the wake ends;
    // the descriptors are closed only after join, when no wait can still use them.
    net::wake(m.wake[1]);
    m.thread.join();
    net::closeFd(m.listenFd);
    net::closeFd(m.wake[0]);
    net::closeFd(m.wake[1]);
    // The port is not reset, so port() still returns the last bound port after stop.
    m.listenFd = m.wake[0] = m.wake[1] = -1;
}

uint16_t FakeCaster::port() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->port;
}

void FakeCaster::setTable(std::vector<std::string> lines) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->table = std::move(lines);
}

std::vector<std::string> FakeCaster::defaultTable() {
    // STR fields: mountpoint, identifier, format, format details, carrier,
    // navigation systems, network, country, latitude, longitude, NMEA,
    // solution, generator, compression, authentication, fee, bitrate, misc.
    return {
        "CAS;127.0.0.1;2101;rtksim demo caster;rtksim;0;XXX;0.00;0.00;127.0.0.1;0;loopback only",
        "NET;DEMO;rtksim;B;N;none;none;none;simulated network",
        "STR;DEMO_RTCM3;Demo base A;RTCM "
        "3.2;1004(1),1006(10),1012(1),1033(10);2;GPS+GLO;DEMO;XXX;31.00;121.50;1;0;"
        "rtksim;none;B;N;9600;simulated",
        "STR;DEMO_MSM;Demo base B;RTCM "
        "3.3;1074(1),1084(1),1094(1),1124(1),1006(10);2;GPS+GLO+GAL+BDS;DEMO;XXX;"
        "30.26;120.19;1;0;rtksim;none;B;N;12000;simulated",
        "STR;DEMO_CMR;Demo base "
        "C;CMR;0(1),1(10);2;GPS;DEMO;XXX;-33.87;151.21;0;0;rtksim;none;B;N;4800;simulated",
        "STR;DEMO_NEAR;Virtual reference;RTCM "
        "3.2;1004(1),1005(10),1012(1);2;GPS+GLO;DEMO;XXX;52.52;13.40;1;1;"
        "rtksim;none;B;N;9600;needs NMEA",
    };
}

std::string FakeCaster::response() const {
    return impl_->response();
}

// Returns a copy made under the lock, so the caller can read it while connections keep arriving.
std::vector<std::string> FakeCaster::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

int FakeCaster::connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

}  // namespace rtksim
