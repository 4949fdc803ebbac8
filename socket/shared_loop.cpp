#include "socket/shared_loop.h"

#include <condition_variable>
#include <mutex>
#include <new>

namespace rtk {
namespace {

struct Shared {
    std::mutex mutex;  // guards everything below
    std::condition_variable destroyed;
    int users = 0;
    bool destroying = false;    // a thread is joining and destroying the loop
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
    // A loop left stopping by a last user on its own thread is replaced.
    if (s.loop && s.users == 0 && !s.loop->onLoopThread()) destroyLoop(s, lock);
    if (!s.loop) s.loop = new (s.storage) EventLoop();
    if (!s.loop->start()) return;
    ++s.users;
    loop_ = s.loop;
}

SharedLoopUse::~SharedLoopUse() {
    if (!loop_) return;
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (--s.users > 0) return;
    if (s.loop->onLoopThread()) {
        s.loop->stop();  // the thread ends when the running callback returns
        return;
    }
    destroyLoop(s, lock);
}

void reapSharedLoop() {
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.users == 0 && s.loop && !s.loop->onLoopThread()) destroyLoop(s, lock);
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
