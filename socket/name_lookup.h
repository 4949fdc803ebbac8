// A name look-up that the event loop polls (socket/link_loop.cpp): started,
// asked for its answer without waiting, and given up at any moment, so that
// a slow name server never holds the loop's thread. An address in numeric
// form is answered by the first poll.
//
// For tests, a name can be held (LookupHold): its look-ups answer nothing
// until the hold is released, then give 127.0.0.1 with the port asked for.
// No name server is asked for a held name. Internal to the library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "socket/platform.h"

namespace rtk {

class LookupHold;

class NameLookup {
  public:
    NameLookup() = default;
    NameLookup(NameLookup&&) noexcept = default;
    NameLookup& operator=(NameLookup&& other) noexcept;
    ~NameLookup() { abandon(); }

    // Starts looking up a stream service (a port number as text) of a host.
    static NameLookup start(const std::string& host, const std::string& service);

    // Started and not yet given up.
    bool active() const { return system_ || held_; }
    // As os::pollLookup.
    os::LookupState poll(std::vector<os::ResolvedAddress>& out, os::ConnectCause* cause);
    // Gives the look-up up; never waits. Also on destruction.
    void abandon();

    struct HeldState;  // of a LookupHold

  private:
    os::LookupHandle system_;
    std::shared_ptr<HeldState> held_;
    std::string service_;
};

// While one lives, look-ups of `name` that start stay in progress until
// release(). Process-wide; for tests only.
class LookupHold {
  public:
    explicit LookupHold(std::string name);
    // Releases what it still holds.
    ~LookupHold();
    LookupHold(const LookupHold&) = delete;
    LookupHold& operator=(const LookupHold&) = delete;

    // The look-ups held now and later answer 127.0.0.1.
    void release();
    // Look-ups of the name started so far.
    int started() const;
    // Started, not answered and not given up.
    int pending() const;

  private:
    std::shared_ptr<NameLookup::HeldState> state_;
};

}  // namespace rtk
