// A fleet of simulated receivers for the multi-session benchmarks: one
// listening socket on 127.0.0.1 accepting up to maxConnections connections,
// all served by ONE thread through epoll (Linux only). Each connection gets
// the replies the library's start-up exchange waits for, built by the
// simulator's receiver model (tools/sim), and once the three NMEA output
// commands have arrived a GGA, GSA and GST sentence every interval.
//
// The counters live in a shared anonymous mapping, so the fleet can be served
// by a child process (fork() after listen(), serve() in the child) while the
// parent reads them and pauses or stops the fleet: the parent's CPU time is
// then the library's alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtkbench {

struct FleetOptions {
    int maxConnections = 1000;  // connections over this are closed at once
    int intervalMs = 100;       // interval of the GGA/GSA/GST bursts
};

class FleetReceiver {
  public:
    explicit FleetReceiver(FleetOptions options);
    ~FleetReceiver();
    FleetReceiver(const FleetReceiver&) = delete;
    FleetReceiver& operator=(const FleetReceiver&) = delete;

    // Binds 127.0.0.1 on an ephemeral port. False when the socket or the
    // shared counters could not be made.
    bool listen();
    uint16_t port() const { return port_; }
    // Closes this process's copy of the listening socket (the parent's, once
    // a child serves the fleet).
    void closeListener();

    // Serves every connection on the calling thread until requestStop(), then
    // closes them all. Call once, in one process.
    void serve();

    // These work from any thread and from the other process.
    void requestStop();
    // Pauses (false) or resumes (true) the NMEA bursts of every connection;
    // start-up replies go on either way. Streaming is on at first.
    void setStreaming(bool on);

    int accepted() const;            // connections accepted so far
    int closed() const;              // of them, closed by the peer or by an error
    int streaming() const;           // connections that get NMEA bursts now
    uint64_t sentencesSent() const;  // over all connections
    // Sentences queued for the connection accepted as number `index` (from 0).
    uint64_t sentencesSent(int index) const;
    // Bytes queued but not yet taken by the kernel, over all connections.
    uint64_t bytesPending() const;
    // True once serve() has finished.
    bool stopped() const;

  private:
    struct Shared;

    FleetOptions options_;
    Shared* shared_ = nullptr;
    std::size_t sharedBytes_ = 0;
    int listenFd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace rtkbench
