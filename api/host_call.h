// The two crossings between the library and its host: every host callback
// goes through notify(), every export body through guardedExport().
#pragma once

#include <atomic>
#include <utility>

#include "socket/shared_loop.h"
#include "socket/worker_thread.h"

namespace rtk {

class LinkManager;

// Closed once, when the process exits: no host callback starts after that
// (the host's own objects may be gone by then).
void closeHostCalls();
bool hostCallsOpen();

// The delivery of one event of the device link on this thread. While it
// lasts, deliveryCurrent() tells whether the link is still the one the event
// came from: once it was closed (disConnectDevice, unInit, also from a
// callback of this very event), nothing more of the event reaches the host.
class DeliveryScope {
  public:
    // null: outside any delivery (an export's own reports always go out).
    explicit DeliveryScope(const LinkManager* link);
    ~DeliveryScope();
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

  private:
    const LinkManager* previous_;
};
bool deliveryCurrent();

// Calls the callback in `slot` when one is registered, the delivery it
// belongs to is still current and the process is not exiting. The thread
// counts as running host code for the call.
template <class Fn, class... Args>
void notify(const std::atomic<Fn>& slot, Args&&... args) {
    const Fn fn = slot.load();
    if (!fn || !deliveryCurrent()) return;
    const HostCodeScope inHost;
    if (!hostCallsOpen()) return;
    fn(std::forward<Args>(args)...);
}

// Runs an export's body: no exception crosses the C boundary (it becomes
// `fallback`), except a forced unwind, which must go on. The export's own
// reports belong to no device delivery, also when it is called from inside a
// callback. A loop thread that a host callback ended is started again first.
template <class R, class F>
R guardedExport(R fallback, F&& body) {
    resumeSharedLoop();
    const DeliveryScope outside(nullptr);
    return runGuarded(fallback, std::forward<F>(body));
}

template <class F>
void guardedExport(F&& body) {
    resumeSharedLoop();
    const DeliveryScope outside(nullptr);
    runGuarded(std::forward<F>(body));
}

}  // namespace rtk
