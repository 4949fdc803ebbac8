// A session's pull queue: bounded, holding its own copies of the events
// (the texts and arrays an event points to are copied with it), with a
// socket that is readable while the queue holds events. When full, the
// oldest event makes room for the new one and is counted as dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/rtkhost_session.h"
#include "socket/ready_signal.h"

namespace rtk {

// One event with everything it points to.
class OwnedEvent {
  public:
    explicit OwnedEvent(const rtk_event& e);
    OwnedEvent(const OwnedEvent&) = delete;
    OwnedEvent& operator=(const OwnedEvent&) = delete;
    const rtk_event& event() const { return event_; }

  private:
    const char* keep(const char* text);
    const char* keep(const char* text, std::size_t length);

    rtk_event event_{};
    std::deque<std::string> texts_;  // stable addresses
    std::vector<uint8_t> bytes_;
    std::vector<const char*> records_;
    std::vector<RtkSourceStream> streams_;
};

class EventQueue {
  public:
    // Null when the system refused the signal.
    static std::unique_ptr<EventQueue> create(uint32_t capacity);

    void push(const rtk_event& e);
    // The next event into out (valid until the next pop): false when empty.
    bool pop(rtk_event& out);
    int64_t handle() const { return static_cast<int64_t>(signal_->handle()); }
    uint64_t queued() const { return queued_.load(); }
    uint64_t dropped() const { return dropped_.load(); }

  private:
    EventQueue(uint32_t capacity, std::unique_ptr<os::ReadySignal> signal)
        : capacity_(capacity), signal_(std::move(signal)) {}

    const uint32_t capacity_;
    std::unique_ptr<os::ReadySignal> signal_;
    std::mutex mutex_;  // the members below, and the signal's state
    std::deque<std::unique_ptr<OwnedEvent>> events_;
    std::unique_ptr<OwnedEvent> current_;  // what the last pop handed out
    std::atomic<uint64_t> queued_{0};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace rtk
