// Records every host callback of the library, in order, for the API tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/rtkhost.h"

namespace rtktest {

struct HostEvent {
    std::string callback;  // "connect", "result", "log", ...
    std::string text;      // message, text or tag
    int64_t value = 0;     // code, value or count
    std::string detail;    // log message, listing, ...
};

class HostRecorder {
  public:
    static HostRecorder& instance();

    // Registers every callback of the library with this recorder.
    void registerAll();
    // Registers none.
    static void unregisterAll();

    void add(HostEvent e);
    void clear();
    std::vector<HostEvent> events() const;
    std::vector<HostEvent> of(const std::string& callback) const;
    int count(const std::string& callback, const std::string& text = {}, int64_t value = INT64_MIN) const;
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
    bool waitForCount(const std::string& callback, const std::string& text, int n,
                      std::chrono::milliseconds timeout) const {
        return waitFor([&] { return count(callback, text) >= n; }, timeout);
    }

    std::atomic<int> zeroLengthBlocks{0};
    std::atomic<int64_t> receivedBytes{0};

    // Optional hooks called from inside callbacks (for re-entrancy tests).
    std::function<void(const char*, int32_t)> onConnect;
    std::function<void(const uint8_t*, int32_t)> onBytes;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HostEvent> events_;
};

}  // namespace rtktest
