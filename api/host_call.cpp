/*
 * Keeps the process-wide switch for host calls and, for each thread, the link whose event that
 * thread is delivering.
 */
#include "api/host_call.h"

#include "socket/link_manager.h"

namespace rtk {
namespace {

std::atomic<bool> g_hostCallsOpen{true};
thread_local const LinkManager* tl_delivery = nullptr;

}  // namespace

void closeHostCalls() {
    g_hostCallsOpen.store(false);
}

bool hostCallsOpen() {
    return g_hostCallsOpen.load();
}

DeliveryScope::DeliveryScope(const LinkManager* link) : previous_(tl_delivery) {
    tl_delivery = link;
}

DeliveryScope::~DeliveryScope() {
    tl_delivery = previous_;
}

// True outside any delivery; inside one, only while its link still reports the event as current.
bool deliveryCurrent() {
    return !tl_delivery || tl_delivery->eventCurrent();
}

}  // namespace rtk
