// A loopback NTRIP caster for tests, and source-table texts to serve.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/fake_peer.h"

namespace rtktest {

// One "STR" line of `fields` fields for mount point MP<i>, and the record the
// client makes of it.
std::string strLine(int i, int fields = 19);
std::string strRecord(int i);

// A table body: the lines, then ENDSOURCETABLE; CR LF after each.
std::string tableBody(const std::vector<std::string>& lines);
// A reply as NTRIP 1 casters send it: status, headers, empty line, body.
std::string sourceTableReply(const std::string& body);
// A reply as NTRIP 2 casters send it, the body in chunks cut at `cuts` (body
// offsets, ascending) and every `every` bytes.
std::string chunkedReply(const std::string& body, const std::vector<std::size_t>& cuts, std::size_t every);

// The table of the usual example: CAS and NET lines, two STR lines of 19
// fields, one of 15 fields; its records.
std::string exampleTableBody();
std::vector<std::string> exampleRecords();

// Answers each connection once the request has arrived: `writes` in order,
// `gap` apart, then closes the connection unless `keepOpen`.
struct CasterScript {
    std::vector<std::string> writes;
    std::chrono::milliseconds gap{0};
    bool keepOpen = false;
};

// Cuts text into writes of at most n bytes.
std::vector<std::string> pieces(const std::string& text, std::size_t n);

class FakeCaster {
  public:
    explicit FakeCaster(CasterScript script);
    uint16_t port() const { return peer_.port(); }
    int connections() const { return peer_.connections(); }
    std::string received() const;  // all requests, in order
    FakePeer& peer() { return peer_; }

  private:
    CasterScript script_;
    std::atomic<int> answered_{0};
    FakePeer peer_;  // last: its thread stops before the script goes
};

}  // namespace rtktest
