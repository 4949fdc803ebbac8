#include "socket/shared_loop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "socket/platform.h"
#include "socket/worker_thread.h"

namespace rtk {
namespace {

// How long process exit waits for a callback running at that moment to
// return before it leaves the loop thread to end on its own.
constexpr std::chrono::milliseconds kExitGrace{100};

struct Shared {
    std::mutex mutex;  // guards everything below
    std::condition_variable destroyed;
    int users = 0;
    int leaving = 0;            // users whose owner stopped, about to let go
    bool destroying = false;    // a thread is joining and destroying the loop
    bool exiting = false;       // the process exits: the loop is neither started nor destroyed
    EventLoop* loop = nullptr;  // built in storage, null when there is none
    alignas(EventLoop) unsigned char storage[sizeof(EventLoop)];
};

// Built on first use in static storage, never destroyed: a late user at
// process exit still finds it.
Shared& shared() {
    alignas(Shared) static unsigned char storage[sizeof(Shared)];
    static Shared* const s = new (storage) Shared();
    return *s;
}

// With the lock held, not on the loop thread, no user left: stops, joins and
// destroys the loop. The lock is let go meanwhile (a callback that is still
// returning may need it); a new user waits until the loop is gone.
void destroyLoop(Shared& s, std::unique_lock<std::mutex>& lock) {
    if (!s.loop || s.destroying) return;
    s.destroying = true;
    EventLoop* loop = s.loop;
    lock.unlock();
    loop->~EventLoop();  // stops and joins the thread
    lock.lock();
    s.loop = nullptr;
    s.destroying = false;
    s.destroyed.notify_all();
}

}  // namespace

SharedLoopUse::SharedLoopUse() : loop_(nullptr) {
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.destroyed.wait(lock, [&] { return !s.destroying; });
    if (s.exiting) return;
    // A loop left stopping by a last user on its own thread is replaced.
    if (s.loop && s.users == 0 && !s.loop->onLoopThread()) destroyLoop(s, lock);
    if (!s.loop) s.loop = new (s.storage) EventLoop();
    if (!s.loop->start()) return;
    ++s.users;
    loop_ = s.loop;
}

void SharedLoopUse::markLeaving() {
    if (!loop_ || leaving_) return;
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    leaving_ = true;
    ++s.leaving;
}

SharedLoopUse::~SharedLoopUse() {
    if (!loop_) return;
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (leaving_ && --s.leaving == 0) s.destroyed.notify_all();
    if (--s.users > 0 || s.exiting) return;
    if (s.loop->onLoopThread()) {
        s.loop->stop();  // the thread ends when the running callback returns
        return;
    }
    if (onWorkerThread()) {
        // A library thread never waits for another one's callback (which
        // could be waiting for it): the loop is asked to stop, and a host
        // thread joins it later.
        EventLoop* loop = s.loop;
        loop->post([loop] { loop->stop(); });
        return;
    }
    destroyLoop(s, lock);
}

void reapSharedLoop() {
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Nothing on the loop thread (a loop being destroyed is not touched: its
    // destroyer may be joining this very thread).
    if (s.destroying ? onWorkerThread() : (s.loop && s.loop->onLoopThread())) return;
    // Uses of stopped owners end when the loop's callbacks that hold them
    // return (at once, or when host code they run returns); a loop that
    // another thread destroys is gone when that thread is done.
    s.destroyed.wait(lock, [&] { return (s.leaving == 0 && !s.destroying) || s.exiting; });
    if (s.users == 0 && s.loop && !s.exiting && !s.loop->onLoopThread()) destroyLoop(s, lock);
}

void resumeSharedLoop() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A loop that sessions use stops only at process exit or with its last
    // user: one that is not running now lost its thread to the host.
    if (!s.loop || s.users == 0 || s.exiting || s.destroying || s.loop->running()) return;
    if (s.loop->onLoopThread()) return;
    s.loop->start();  // joins the ended thread (it has left library code)
}

void stopSharedLoopAtExit() {
    Shared& s = shared();
    EventLoop* loop;
    {
        std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
        if (!lock.owns_lock() || !s.loop || s.destroying || s.exiting) return;
        loop = s.loop;
        // Kept in place from now on: nothing starts or destroys it at exit.
        s.exiting = true;
    }
    if (loop->onLoopThread() || !os::mayJoinAtExit()) {
        loop->post([loop] { loop->stop(); });
        return;
    }
    // A callback running now has most likely all but returned: a short wait
    // lets the thread be joined rather than left to end on its own. Host
    // calls are closed, so once out of host code it enters none again.
    const auto graceEnd = std::chrono::steady_clock::now() + kExitGrace;
    while (loop->inHostCode() && std::chrono::steady_clock::now() < graceEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (loop->inHostCode()) {
        loop->post([loop] { loop->stop(); });
        return;
    }
    // Host calls are closed by now: the thread enters no host code any more.
    // No lock is held: a callback that is returning may still need it.
    loop->stop();
}

int sharedLoopUsers() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.users;
}

bool sharedLoopExists() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.loop != nullptr;
}

}  // namespace rtk
