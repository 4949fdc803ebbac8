"""One library session and the machinery that hands its queued events out.

Events are pulled from the session's queue on the threads of the program
(never pushed by a library thread). Whoever needs the next event drains the
queue: a thread waiting for an answer, an iterator, or the asyncio event loop
through loop.add_reader() on the session's event handle. Each event drained
is offered to every pending request and copied into every open iterator.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import ctypes
import select
import socket
import threading
import time
import weakref
from typing import (
    Any,
    AsyncIterator,
    Callable,
    Deque,
    Dict,
    Generic,
    Iterable,
    Iterator,
    List,
    Optional,
    Set,
    Tuple,
    TypeVar,
)

from . import _native as n
from ._events import copy_event
from .errors import RtkError, SettingsRefused
from .reports import Event

T = TypeVar("T")
R = TypeVar("R")


def _destroy(lib: ctypes.CDLL, handle: int) -> None:
    lib.rtk_session_destroy(handle)


# Sessions not closed yet: closed (properly, waking their waiting threads)
# when the interpreter ends.
_live: "weakref.WeakSet[Session]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    for session in list(_live):
        session.close()


def _set_pending(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


class _Request:
    """A pending request: takes the first event `match` accepts."""

    def __init__(self, match: Callable[[Event], bool]) -> None:
        self.match = match
        self.event: Optional[Event] = None

    def offer(self, event: Event) -> None:
        if self.event is None and self.match(event):
            self.event = event


class Subscription(Generic[T]):
    """Events (or reports) of one session from the moment it was opened, as an
    iterator and as an async iterator.

    Iteration ends when no item arrives within ``timeout`` seconds (None: wait
    for ever), when the subscription is closed, or when its session is closed.
    It keeps the latest ``maxlen`` items that were not yet taken; ``dropped``
    counts those it had to let go. Close it (or use it as a context manager,
    or drop it) when done: an open subscription keeps collecting.
    """

    def __init__(
        self,
        session: "Session",
        kinds: Optional[Iterable[int]],
        convert: Callable[[Event], T],
        timeout: Optional[float],
        maxlen: int,
    ) -> None:
        self._session = session
        self._kinds: Optional[Set[int]] = None if kinds is None else {int(k) for k in kinds}
        self._convert = convert
        self.timeout = timeout
        self._items: Deque[T] = collections.deque(maxlen=maxlen)
        self.dropped = 0
        self.closed = False
        self._future: Optional[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = None

    # Called by the session with its lock held.
    def _push(self, event: Event) -> None:
        if self.closed or (self._kinds is not None and event.kind not in self._kinds):
            return
        if len(self._items) == self._items.maxlen:
            self.dropped += 1
        self._items.append(self._convert(event))
        self._wake()

    def _wake(self) -> None:
        waiting = self._future
        if waiting is not None:
            loop, future = waiting
            try:
                loop.call_soon_threadsafe(_set_pending, future)
            except RuntimeError:  # the loop is closed
                pass

    def _end(self) -> None:
        self.closed = True
        self._wake()

    def close(self) -> None:
        """Stops collecting; iteration ends once the items kept are taken."""
        self._session._unsubscribe(self)

    def __enter__(self) -> "Subscription[T]":
        return self

    def __exit__(self, *_: Any) -> None:
        self.close()

    def get(self, timeout: Optional[float] = None) -> Optional[T]:
        """The next item, waiting at most timeout seconds (None: the
        subscription's own timeout); None when none came or it was closed."""
        wait = self.timeout if timeout is None else timeout
        session = self._session
        if not self._items and not self.closed:
            session._wait_until(lambda: bool(self._items) or self.closed, wait)
        with session._cond:
            return self._items.popleft() if self._items else None

    def get_all(self) -> List[T]:
        """Every item kept so far (after taking what the queue holds), without
        waiting."""
        self._session._drain()
        with self._session._cond:
            items = list(self._items)
            self._items.clear()
            return items

    def __iter__(self) -> Iterator[T]:
        return self

    def __next__(self) -> T:
        with self._session._cond:
            if self._items:
                return self._items.popleft()
        item = self.get()
        if item is None:
            raise StopIteration
        return item

    def __aiter__(self) -> AsyncIterator[T]:
        return self

    async def __anext__(self) -> T:
        """The next item, waiting on the event loop (no thread blocks)."""
        loop = asyncio.get_running_loop()
        session = self._session
        deadline = None if self.timeout is None else loop.time() + self.timeout
        while True:
            session._drain()
            with session._cond:
                if self._items:
                    return self._items.popleft()
                if self.closed:
                    raise StopAsyncIteration
                future: "asyncio.Future[None]" = loop.create_future()
                self._future = (loop, future)
            session._watch(loop)
            try:
                remaining = None if deadline is None else deadline - loop.time()
                if remaining is not None and remaining <= 0:
                    raise StopAsyncIteration
                await asyncio.wait_for(future, remaining)
            except asyncio.TimeoutError:
                raise StopAsyncIteration from None
            finally:
                with session._cond:
                    self._future = None
                session._unwatch(loop)


class Session:
    """A library session with a queue (the base of Receiver and of the
    source-table request)."""

    def __init__(self, config: n.SessionConfig) -> None:
        self._lib = n.library()
        handle = self._lib.rtk_session_create(ctypes.byref(config))
        if not handle:
            raise SettingsRefused("the library refused the session settings (a host name over 31 characters?)")
        self._handle: Optional[int] = handle
        self._fd = int(self._lib.rtk_session_event_handle(handle))
        if self._fd < 0:
            self._lib.rtk_session_destroy(handle)
            raise RtkError("the session has no event queue")
        # A session dropped without close() is destroyed when collected.
        self._finalizer = weakref.finalize(self, _destroy, self._lib, handle)
        self._finalizer.atexit = False
        self._cond = threading.Condition(threading.RLock())
        self._drain_lock = threading.Lock()
        self._record = n.Event()
        self._requests: List[_Request] = []
        # Held weakly: an iterator the program dropped stops collecting.
        self._subscriptions: "weakref.WeakSet[Subscription[Any]]" = weakref.WeakSet()
        self._readers: Dict[asyncio.AbstractEventLoop, int] = {}
        self._pumper: Optional[int] = None  # thread waiting in select()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._closed = False
        self._busy = 0  # library calls under way
        _live.add(self)

    # ---- Draining and dispatch -------------------------------------------

    def _observe(self, event: Event) -> None:
        """Hook for subclasses: sees every event first (lock held)."""

    def _drain(self) -> int:
        """Takes every queued event and hands it out; never blocks for long."""
        with self._drain_lock:
            if self._closed or self._handle is None:
                return 0
            events = []
            while self._lib.rtk_session_next_event(self._handle, ctypes.byref(self._record)) == 1:
                events.append(copy_event(self._record))
            if not events:
                return 0
            with self._cond:
                for event in events:
                    self._observe(event)
                    for request in self._requests:
                        request.offer(event)
                    for subscription in list(self._subscriptions):
                        subscription._push(event)
                self._cond.notify_all()
                if self._pumper is not None and self._pumper != threading.get_ident():
                    self._poke()
        return len(events)

    def _poke(self) -> None:
        try:
            self._wake_w.send(b"\0")
        except OSError:  # full (it is woken already) or closed
            pass

    def _wait_until(self, done: Callable[[], bool], timeout: Optional[float]) -> bool:
        """Drains the queue until done() holds (True) or timeout seconds have
        passed or the session was closed (False). One waiting thread at a time
        sleeps in select() on the event handle; the others on the condition."""
        deadline = None if timeout is None else time.monotonic() + timeout
        self._drain()
        with self._cond:
            while not done():
                if self._closed:
                    return False
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    return False
                if self._pumper is None:
                    self._pumper = threading.get_ident()
                    self._cond.release()
                    try:
                        ready, _, _ = select.select([self._fd, self._wake_r], [], [], remaining)
                        if self._wake_r in ready:
                            try:
                                self._wake_r.recv(4096)
                            except OSError:
                                pass
                        self._drain()
                    finally:
                        self._cond.acquire()
                        self._pumper = None
                        self._cond.notify_all()
                else:
                    self._cond.wait(remaining)
            return True

    def _request(self, match: Callable[[Event], bool]) -> _Request:
        """Registers a request after taking what is queued already: only
        events after this call can answer it."""
        self._drain()
        request = _Request(match)
        with self._cond:
            self._requests.append(request)
        return request

    def _await(self, request: _Request, timeout: Optional[float]) -> Optional[Event]:
        """The event that answered the request, or None after timeout."""
        try:
            self._wait_until(lambda: request.event is not None, timeout)
            return request.event
        finally:
            with self._cond:
                if request in self._requests:
                    self._requests.remove(request)

    # ---- Subscriptions and asyncio -----------------------------------------

    def _subscribe(
        self,
        kinds: Optional[Iterable[int]],
        convert: Callable[[Event], T],
        timeout: Optional[float],
        maxlen: int,
    ) -> Subscription[T]:
        self._drain()
        subscription: Subscription[T] = Subscription(self, kinds, convert, timeout, maxlen)
        with self._cond:
            if self._closed:
                subscription._end()
            else:
                self._subscriptions.add(subscription)
        return subscription

    def _unsubscribe(self, subscription: Subscription[Any]) -> None:
        with self._cond:
            self._subscriptions.discard(subscription)
            subscription._end()
            self._cond.notify_all()
        self._poke()

    def _on_readable(self) -> None:
        try:
            self._drain()
        except Exception:  # never let the event loop's reader fail
            pass

    def _watch(self, loop: asyncio.AbstractEventLoop) -> None:
        with self._cond:
            if self._closed:
                return
            count = self._readers.get(loop, 0)
            if count == 0:
                loop.add_reader(self._fd, self._on_readable)
            self._readers[loop] = count + 1

    def _unwatch(self, loop: asyncio.AbstractEventLoop) -> None:
        with self._cond:
            count = self._readers.get(loop, 0)
            if count == 0:
                return
            if count == 1:
                del self._readers[loop]
                if not loop.is_closed():
                    loop.remove_reader(self._fd)
            else:
                self._readers[loop] = count - 1

    # ---- Lifetime ------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._closed

    def _call(self, function: Callable[..., R], *args: Any) -> R:
        """function(handle, *args) on the open session (close() waits for it)."""
        with self._cond:
            if self._closed or self._handle is None:
                raise RtkError("the session is closed")
            self._busy += 1
            handle = self._handle
        try:
            return function(handle, *args)
        finally:
            with self._cond:
                self._busy -= 1
                self._cond.notify_all()

    def close(self) -> None:
        """Disconnects and frees the session; every iterator of it ends.
        Safe to call more than once."""
        with self._cond:
            if self._closed:
                return
            self._closed = True
            subscriptions = list(self._subscriptions)
            self._subscriptions.clear()
            for subscription in subscriptions:
                subscription._end()
            readers, self._readers = self._readers, {}
            self._cond.notify_all()
        self._poke()
        with self._cond:
            while self._pumper is not None or self._busy:
                self._cond.wait(1.0)
        for loop in readers:
            if loop.is_closed():
                continue
            try:
                running = asyncio.get_running_loop()
            except RuntimeError:
                running = None
            if running is loop:
                loop.remove_reader(self._fd)
            else:
                loop.call_soon_threadsafe(loop.remove_reader, self._fd)
        with self._drain_lock:
            self._handle = None
            self._finalizer()
        self._wake_r.close()
        self._wake_w.close()
        _live.discard(self)

    def _counters(self) -> n.Counters:
        counters = n.Counters()
        self._call(self._lib.rtk_session_counters, ctypes.byref(counters))
        return counters
