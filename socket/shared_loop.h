// The event loop the library's sessions share. It exists only while someone
// uses it: the first user builds it (in static storage) and starts its
// thread, the last one stops and joins the thread and destroys it, so a
// library that no session needs any more holds no thread and no heap memory
// for it (a library unloaded after unInit leaves nothing behind).
//
// A last user that leaves on the loop thread itself (from inside one of its
// callbacks) or on another library thread does not join the loop thread (a
// library thread never waits for another one's callback): the loop is asked
// to stop, and the next user, or reapSharedLoop() on a host thread, joins and
// destroys it.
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
    // The owner has stopped: this use ends as soon as the loop's callbacks
    // that still hold the owner return. reapSharedLoop() waits for that.
    void markLeaving();

  private:
    EventLoop* loop_;
    bool leaving_ = false;
};

// On a host thread: waits until every use marked leaving has ended, then
// joins and destroys the loop when nobody uses it any more (its last user
// may have left on the loop thread or another library thread). Does nothing
// on the loop thread.
void reapSharedLoop();

// On a host thread, when the loop's thread has ended while sessions still use
// it (a host ended it inside a callback: pthread_exit, a runtime ending a
// foreign thread), starts it again with its timers and watches, so that
// every session goes on. Called by each export; cheap when the loop runs.
// Never at process exit, and nothing on the loop thread.
void resumeSharedLoop();

// Process exit (host calls are closed): stops the loop thread, joining it
// unless it is inside host code or joining is not allowed there; the loop
// stays in place for users that are kept.
void stopSharedLoopAtExit();

// For tests and diagnostics: the users of the shared loop right now, and
// whether it exists (built, its thread possibly still ending).
int sharedLoopUsers();
bool sharedLoopExists();

}  // namespace rtk
