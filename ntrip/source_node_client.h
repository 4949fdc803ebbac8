// The source-table client: one request to an NTRIP caster on a link manager of
// its own (link kind 2), driven by the library's shared event loop
// (socket/shared_loop.h: no thread of its own), the whole reply read into
// mount-point records, one list delivered, the link closed.
//
// Events, in order, for a caster that answers:
//   status("SourceNode connect success", 1010)       connected
//   log("sdk getSourceNode", "getSourceNode send")   request sent
//   bytes(block, n) ...                              every received block, and
//                                                    n = 0 after each 100 ms
//                                                    without a byte
//   log("sdk getSourceNode", problem)                only when the reply had one
//   list(records)                                    once, the whole table
//   table(reply)                                     once: every field, the
//                                                    status line, the problem
//   status("SourceNode disconnect success", 1011)
// A reply that is not a source table (an HTTP error, a data stream, binary
// bytes), too large, cut short (idleTimeout without a byte) or not finished
// within overallTimeout is reported on the log, and the list comes with what
// was read.
// For a caster that cannot be reached: log("sdk getSourceNode", "connect to
// HOST:PORT failed: CAUSE") at once, status("SourceNode Connect failed",
// 1012) after the link's 2 s pause, then 1011. For a caster that closes
// without answering: retried, then status("SourceNode Receive failed", 1013)
// and 1011. For a host or port that cannot be used: ("SourceNode connect fail",
// 1012) and 1011 from start(), on its caller's thread.
//
// Every other event runs on the shared loop's thread, one at a time, as the
// events of every device link do. An event may stop or destroy its own
// client: what the client holds goes when the event returns. The name
// look-up of the caster runs in the system's resolver and ends at once when
// the client stops; until it ends (at most the connect bound) the loop's
// thread waits for it, as for a device link's look-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ntrip/source_table.h"
#include "socket/worker_thread.h"

namespace rtk {

struct SourceNodeEvents {
    std::function<void(const char* message, int32_t code)> status;
    std::function<void(const char* tag, const char* message)> log;
    std::function<void(const uint8_t* bytes, int32_t length)> bytes;
    std::function<void(const std::vector<std::string>& records)> list;
    // The same reply with every field of its STR lines (reply.streams()), the
    // caster's status line and the problem, if any. Optional.
    std::function<void(const SourceTableReader& reply)> table;
    // The transport's diagnostic lines of the request ("unable to connect
    // to ..."). Optional: without it they are printed.
    std::function<void(const char* line, bool toStandardError)> diagnostic;
};

struct SourceNodeOptions {
    // Identity texts handed to the link layer with the link.
    std::string identity1 = "76697388";
    std::string credential = "604183";
    std::string identity2 = "6163140266";
    uint8_t linkFlag = 1;
    // Credentials for a caster that protects its table (sent as a Basic
    // authorisation; see sourceTableRequest). An empty user sends none.
    std::string user;
    std::string password;
    // Bounds of one reply: its size, the time without any byte after which
    // the table is taken as it stands, and the time the whole request may
    // take from start() (both subject to the test time scale).
    std::size_t maxTableBytes = kDefaultMaxSourceTableBytes;
    std::chrono::milliseconds idleTimeout{10000};
    std::chrono::milliseconds overallTimeout{60000};
    // Reconnects after a caster closed without sending anything.
    int emptyReplyRetries = 3;
};

inline constexpr int32_t kSourceNodeLinkId = 2;

class SourceNodeClient {
  public:
    explicit SourceNodeClient(SourceNodeEvents events, SourceNodeOptions options = {});
    // Stops (see stop()), waiting only on a host thread.
    ~SourceNodeClient();
    SourceNodeClient(const SourceNodeClient&) = delete;
    SourceNodeClient& operator=(const SourceNodeClient&) = delete;

    // Configures the link to host:port, takes a use of the shared loop and
    // starts connecting there. Only the first call does anything; after
    // stop() nothing.
    void start(const char* host, int32_t port);
    // Ends the exchange without further events: closes the link, ends a pause,
    // look-up or connect attempt under way. With `wait` it also waits for an
    // event of this client running on the loop; otherwise (always from a
    // library thread, an event of this client included) the event finishes on
    // its own. The use of the loop ends once no callback holds the client's
    // state any more (reapSharedLoop() waits for that).
    void stop(bool wait = true);
    // Process exit: stops without waiting for an event; the loop's thread is
    // left to stopSharedLoopAtExit().
    void stopAtExit();
    // kSourceNodeLinkId while the link is configured, -1 otherwise.
    int32_t linkId() const;

  private:
    struct Worker;
    mutable std::mutex mutex_;  // worker_ and started_
    std::shared_ptr<Worker> worker_;
    bool started_ = false;
};

}  // namespace rtk
