// rtksim::FakeCaster: an NTRIP caster stand-in on a loopback TCP port that
// serves a source table.
//
// Every connection gets the same answer, whatever it asks: once the request's
// header has arrived (an empty line, or nothing more for a short while), the
// caster sends "SOURCETABLE 200 OK", a few header lines, an empty line, the
// table lines and "ENDSOURCETABLE" in a single write, then closes the
// connection. A table that fits 4 KiB therefore reaches a reader in one block.
//
// Threads. start() runs one thread that accepts and serves the connections
// one after the other. All public members are thread-safe; stop() wakes and
// joins the thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtksim {

class FakeCaster {
  public:
    FakeCaster();
    ~FakeCaster();
    FakeCaster(const FakeCaster&) = delete;
    FakeCaster& operator=(const FakeCaster&) = delete;

    // Binds 127.0.0.1:port (0: an ephemeral port) and starts the thread.
    // False when the port cannot be bound or the caster already runs.
    bool start(uint16_t port = 0);
    // Closes the sockets and joins the thread. Safe to call repeatedly.
    void stop();
    uint16_t port() const;

    // The table lines (CAS, NET, STR, ...) served from the next connection on;
    // "ENDSOURCETABLE" is appended. The default is defaultTable().
    void setTable(std::vector<std::string> lines);
    // A small table: one CAS line, one NET line and four STR lines of 19
    // fields each.
    static std::vector<std::string> defaultTable();
    // The whole answer as it is sent for the current table.
    std::string response() const;

    // The requests received so far (each up to its empty line), oldest first.
    std::vector<std::string> requests() const;
    int connections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rtksim
