#include "socket/name_lookup.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace rtk {

// Shared by the hold and each look-up tied to it, so it lives as long as either side does. started
// counts each start() of the name; pending counts look-ups tied to the hold that are not yet
// answered or given up.
struct NameLookup::HeldState {
    explicit HeldState(std::string n) : name(std::move(n)) {}
    const std::string name;
    mutable std::mutex mutex;
    bool released = false;
    int started = 0;
    int pending = 0;
};

namespace {

// The holds of the process. Looked at only while one exists.
struct Holds {
    std::mutex mutex;
    std::vector<std::shared_ptr<NameLookup::HeldState>> list;
    std::atomic<int> count{0};
};

Holds& holds() {
    static Holds h;
    return h;
}

}  // namespace

NameLookup& NameLookup::operator=(NameLookup&& other) noexcept {
    if (this != &other) {
        // Ends this look-up first, so a held one leaves the pending count and a system one is
        // abandoned before its handle is replaced.
        abandon();
        system_ = std::move(other.system_);
        held_ = std::move(other.held_);
        service_ = std::move(other.service_);
    }
    return *this;
}

NameLookup NameLookup::start(const std::string& host, const std::string& service) {
    NameLookup l;
    l.service_ = service;
    Holds& h = holds();
    if (h.count.load(std::memory_order_acquire) > 0) {
        std::lock_guard<std::mutex> lock(h.mutex);
        for (const auto& state : h.list) {
            if (state->name != host) continue;
            std::lock_guard<std::mutex> held(state->mutex);
            ++state->started;
            if (!state->released) {
                ++state->pending;
                l.held_ = state;
                return l;
            }
            l.system_.reset(os::startLookup("127.0.0.1", service.c_str(), true));
            return l;
        }
    }
    l.system_.reset(os::startLookup(host.c_str(), service.c_str(), true));
    return l;
}

os::LookupState NameLookup::poll(std::vector<os::ResolvedAddress>& out, os::ConnectCause* cause) {
    if (held_) {
        {
            std::lock_guard<std::mutex> lock(held_->mutex);
            if (!held_->released) return os::LookupState::InProgress;
            --held_->pending;
        }
        held_.reset();
        system_.reset(os::startLookup("127.0.0.1", service_.c_str(), true));
    }
    // A default-constructed, moved-from or abandoned look-up has no handle of either kind, so it
    // fails.
    if (!system_) {
        if (cause) *cause = os::ConnectCause::LookupFailed;
        return os::LookupState::Failed;
    }
    return os::pollLookup(system_.get(), out, cause);
}

void NameLookup::abandon() {
    system_.reset();
    if (held_) {
        std::lock_guard<std::mutex> lock(held_->mutex);
        --held_->pending;
    }
    held_.reset();
}

LookupHold::LookupHold(std::string name) : state_(std::make_shared<NameLookup::HeldState>(std::move(name))) {
    Holds& h = holds();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.list.push_back(state_);
    h.count.fetch_add(1, std::memory_order_release);
}

LookupHold::~LookupHold() {
    release();
    Holds& h = holds();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.list.erase(std::remove(h.list.begin(), h.list.end(), state_), h.list.end());
    h.count.fetch_sub(1, std::memory_order_release);
}

void LookupHold::release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
}

int LookupHold::started() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started;
}

int LookupHold::pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pending;
}

}  // namespace rtk
