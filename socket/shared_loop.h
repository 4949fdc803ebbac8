// The event loop the library's sessions share. It exists only while someone
// uses it: the first user builds it (in static storage) and starts its
// thread, the last one stops and joins the thread and destroys it, so a
// library that no session needs any more holds no thread and no heap memory
// for it (a library unloaded after unInit leaves nothing behind).
//
// A last user that leaves on the loop thread itself (from inside one of its
// callbacks) cannot join that thread: the loop is asked to stop, and the next
// user, or reapSharedLoop() on another thread, joins and destroys it.
#pragma once

#include "socket/event_loop.h"

namespace rtk {

// One use of the shared loop for the lifetime of the object. loop() is null
// when the loop could not be started (the system refused a poller or a
// thread).
class SharedLoopUse {
  public:
    SharedLoopUse();
    ~SharedLoopUse();
    SharedLoopUse(const SharedLoopUse&) = delete;
    SharedLoopUse& operator=(const SharedLoopUse&) = delete;

    EventLoop* loop() const { return loop_; }

  private:
    EventLoop* loop_;
};

// Joins and destroys a loop whose last user left on the loop thread. Does
// nothing on the loop thread or while the loop is in use.
void reapSharedLoop();

// For tests and diagnostics: the users of the shared loop right now, and
// whether it exists (built, its thread possibly still ending).
int sharedLoopUsers();
bool sharedLoopExists();

}  // namespace rtk
