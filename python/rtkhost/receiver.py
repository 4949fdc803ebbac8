"""Receiver: one GNSS RTK receiver driven over TCP."""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Callable, Iterable, List, Optional, Sequence, Type, TypeVar

from . import _native as n
from ._session import Session, Subscription
from .errors import CommandRefused, ConnectTimeout, NotConnected, ReceiverConnectionError, RequestTimeout
from .reports import (
    BasePosition,
    ConnectCode,
    Counters,
    DataLink,
    DeviceParams,
    Dops,
    Event,
    EventKind,
    FileEntry,
    GstErrors,
    Position,
    StaticFileState,
    Storage,
)

R = TypeVar("R")

_LINK_DOWN = (ConnectCode.DISCONNECT, ConnectCode.CONNECT_FAIL, ConnectCode.RECEIVE_FAILED)


def _payload(event: Event) -> Any:
    return event.payload


def _link_lost(event: Event) -> bool:
    return event.kind == EventKind.CONNECT and event.code in _LINK_DOWN


def _answer_or_loss(match: Callable[[Event], bool]) -> Callable[[Event], bool]:
    """A request's match that also ends it when the link is lost meanwhile."""
    return lambda event: match(event) or _link_lost(event)


class Receiver:
    """One receiver: a session of the library with its own link, handshake,
    heartbeat and reconnection. Several may be open at once.

    Every method may be called from any thread. Events are taken from the
    session's queue by the calling thread (or by the asyncio event loop for
    the async iterators): the library never calls into Python.

    >>> with Receiver("127.0.0.1", 4545) as rx:
    ...     rx.connect()
    ...     print(rx.read_mainframe().serial_number)
    ...     for position in rx.positions(timeout=5):
    ...         print(position.latitude_degrees, position.longitude_degrees)

    host and port: the receiver's address (a host name of at most 31
    characters, or IPv4 text). identity1, credential, identity2: the link
    identity texts. connect_timeout and send_timeout: seconds for one connect
    attempt and for one block to be sent. queue_capacity: events the session's
    queue holds before the oldest are dropped (counters().events_dropped).
    request_timeout: the default wait of reads and configurations in seconds.
    print_diagnostics: also print the transport's diagnostic lines.
    """

    def __init__(
        self,
        host: str,
        port: int = 4545,
        *,
        identity1: Optional[str] = None,
        credential: Optional[str] = None,
        identity2: Optional[str] = None,
        connect_timeout: float = 5.0,
        send_timeout: float = 5.0,
        queue_capacity: int = 4096,
        request_timeout: float = 10.0,
        print_diagnostics: bool = False,
    ) -> None:
        if not host:
            raise ValueError("a receiver address is needed")
        if queue_capacity < 1:
            raise ValueError("queue_capacity must be at least 1")
        self.host = host
        self.port = port
        self.request_timeout = request_timeout
        self._texts = [n.cstr(t) for t in (host, identity1, credential, identity2)]
        config = n.SessionConfig(
            struct_size=ctypes.sizeof(n.SessionConfig),
            host=self._texts[0],
            port=port,
            identity1=self._texts[1],
            credential=self._texts[2],
            identity2=self._texts[3],
            connect_timeout_ms=max(1, int(connect_timeout * 1000)),
            send_timeout_ms=max(1, int(send_timeout * 1000)),
            queue_capacity=queue_capacity,
            print_diagnostics=1 if print_diagnostics else 0,
        )
        self._session = _ReceiverSession(config)
        self._lib = self._session._lib
        self._connect_lock = threading.Lock()

    # ---- Lifetime ------------------------------------------------------------

    def __enter__(self) -> "Receiver":
        return self

    def __exit__(self, *_: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "connected" if self.connected else "not connected"
        return f"Receiver({self.host!r}, {self.port}, {state})"

    @property
    def closed(self) -> bool:
        return self._session.closed

    @property
    def connected(self) -> bool:
        """True from the end of the start-up exchange until the link is lost
        or closed (the library reconnects by itself after a loss: connected
        turns True again when that start-up exchange has finished)."""
        self._session._drain()
        return self._session.link_up

    def close(self) -> None:
        """Disconnects and frees the session (also at interpreter exit for a
        receiver left open). Iterators of the receiver end."""
        self._session.close()

    def connect(self, timeout: float = 30.0, retry: bool = False) -> None:
        """Connects and returns once the start-up exchange has finished
        ("connect success", 1000): the receiver has reported its parameters,
        data link and base position and streams its sentences.

        Raises ReceiverConnectionError (a ConnectionError) when the attempt
        fails (its reason tells why, e.g. "connection refused"), or
        ConnectTimeout when the exchange has not finished within timeout
        seconds (the start-up exchange itself takes about 5 s). The library
        tries again every few seconds after a failure: with retry=True,
        connect() waits for that until timeout instead of giving up at the
        first failure. On failure the receiver is left disconnected.
        Returns at once when already connected."""
        with self._connect_lock:
            session = self._session
            session._drain()
            if session.link_up:
                return
            reason: List[str] = []

            def match(event: Event) -> bool:
                if event.kind == EventKind.LOG and "failed" in event.text:
                    reason.append(event.text)
                if event.kind != EventKind.CONNECT:
                    return False
                if event.code == ConnectCode.CONNECT_SUCCESS:
                    return True
                return event.code in _LINK_DOWN and not (retry and event.code != ConnectCode.DISCONNECT)

            request = session._request(match)
            if session._call(self._lib.rtk_connect) < 0:
                session._await(request, 0)
                raise ReceiverConnectionError(f"cannot connect to {self.host}:{self.port}")
            event = session._await(request, timeout)
            if event is not None and event.code == ConnectCode.CONNECT_SUCCESS:
                return
            session._call(self._lib.rtk_disconnect)
            session._drain()
            # The log line that names the cause ("connect to H:P failed: connection
            # refused") over the transport's short one ("Connect failed(-1)").
            causes = [r for r in reason if r.startswith("connect to ")] or reason
            why = causes[-1] if causes else ""
            if event is None:
                raise ConnectTimeout(
                    f"{self.host}:{self.port}: the start-up exchange did not finish within {timeout} s"
                    + (f" ({why})" if why else ""),
                    None,
                    why,
                )
            raise ReceiverConnectionError(
                f"{self.host}:{self.port}: {event.text} ({event.code})" + (f": {why}" if why else ""),
                event.code,
                why,
            )

    def disconnect(self) -> None:
        """Closes the link (the session stays usable: connect() again)."""
        self._session._call(self._lib.rtk_disconnect)
        self._session._drain()

    def send(self, data: bytes) -> int:
        """Sends bytes unchanged on the link (e.g. corrections); the number
        sent. Raises NotConnected when the link is not up."""
        self._require_link()
        sent = int(self._session._call(self._lib.rtk_send_buffer, bytes(data), len(data)))
        if sent < 0 or (sent == 0 and data):
            raise NotConnected("the bytes could not be sent: the link is not up")
        return sent

    def counters(self) -> Counters:
        """The session's counters (bytes, frames, sentences, outcomes,
        events queued and dropped, ...)."""
        c = self._session._counters()
        return Counters(*(getattr(c, name) for name, _ in n.Counters._fields_))

    # ---- Reads ---------------------------------------------------------------

    def _require_link(self) -> None:
        self._session._drain()
        if not self._session.link_up:
            raise NotConnected(f"{self.host}:{self.port}: not connected")

    def _read(
        self,
        kind: int,
        send: Callable[[int], Any],
        what: str,
        timeout: Optional[float],
        match: Optional[Callable[[Event], bool]] = None,
    ) -> Event:
        self._require_link()
        session = self._session
        request = session._request(_answer_or_loss(match or (lambda e: e.kind == kind)))
        if int(session._call(send)) < 0:
            session._await(request, 0)
            raise NotConnected(f"{what}: the request could not be sent")
        event = session._await(request, self.request_timeout if timeout is None else timeout)
        if event is None:
            raise RequestTimeout(f"{what}: no answer from the receiver")
        if _link_lost(event):
            raise NotConnected(f"{what}: the link was lost ({event.text})", event.code)
        return event

    def read_mainframe(self, timeout: Optional[float] = None) -> DeviceParams:
        """The device parameters: work mode, link medium, serial number, date."""
        e = self._read(EventKind.MAINFRAME, self._lib.rtk_read_mainframe, "read_mainframe", timeout)
        return e.payload  # type: ignore[return-value]

    def read_caster(self, timeout: Optional[float] = None) -> DataLink:
        """The data link: caster address, port, user, password, mount point."""
        e = self._read(EventKind.CASTER, self._lib.rtk_read_caster, "read_caster", timeout)
        return e.payload  # type: ignore[return-value]

    def read_location(self, timeout: Optional[float] = None) -> BasePosition:
        """The base position (ddmm.mmmm / dddmm.mmmm) and its settings."""
        e = self._read(EventKind.LOCATION, self._lib.rtk_read_location, "read_location", timeout)
        return e.payload  # type: ignore[return-value]

    def read_station_number(self, timeout: Optional[float] = None) -> str:
        """The station number (up to 8 characters)."""
        e = self._read(
            EventKind.STATION_NUMBER, self._lib.rtk_read_station_number, "read_station_number", timeout
        )
        return e.text

    def read_net_state(self, timeout: Optional[float] = None) -> int:
        """The receiver's network connection state."""
        e = self._read(EventKind.NET_CONN_STATE, self._lib.rtk_read_net_conn_state, "read_net_state", timeout)
        return e.code

    def read_storage(self, timeout: Optional[float] = None) -> Storage:
        """The receiver's storage (total and free bytes)."""
        e = self._read(EventKind.DEV_STORAGE, self._lib.rtk_read_dev_storage, "read_storage", timeout)
        return e.payload  # type: ignore[return-value]

    def read_static_file_state(self, timeout: Optional[float] = None) -> StaticFileState:
        """The current (or last) static recording."""
        e = self._read(
            EventKind.STATIC_FILE, self._lib.rtk_read_static_file_state, "read_static_file_state", timeout
        )
        return e.payload  # type: ignore[return-value]

    def read_file_list_page(self, count: int = 8, offset: int = 0, timeout: Optional[float] = None) -> List[FileEntry]:
        """One page of the recording directory: up to count entries from
        index offset."""
        e = self._read(
            EventKind.STATIC_FILE_LIST,
            lambda h: self._lib.rtk_read_static_file_list(h, count, offset),
            "read_file_list_page",
            timeout,
        )
        return e.payload  # type: ignore[return-value]

    def read_file_list(self, timeout: Optional[float] = None) -> List[FileEntry]:
        """The whole recording directory (read page by page by the library)."""
        e = self._read(
            EventKind.STATIC_FILE_LIST_ALL, self._lib.rtk_read_static_file_list_all, "read_file_list", timeout
        )
        return e.payload  # type: ignore[return-value]

    # ---- Configurations and recordings -----------------------------------------

    def _configure(self, outcome: str, start: Callable[[int], Any], timeout: Optional[float]) -> int:
        self._require_link()
        session = self._session
        request = session._request(_answer_or_loss(lambda e: e.kind == EventKind.RESULT and e.text == outcome))
        if int(session._call(start)) < 0:
            event = session._await(request, 0)
            raise CommandRefused(outcome, event.code if event is not None and not _link_lost(event) else -1)
        event = session._await(request, self.request_timeout if timeout is None else timeout)
        if event is None:
            raise RequestTimeout(f"{outcome}: the receiver did not acknowledge the configuration")
        if _link_lost(event):
            raise NotConnected(f"{outcome}: the link was lost ({event.text})", event.code)
        if event.code != 0:
            raise CommandRefused(outcome, event.code)
        return event.code

    @staticmethod
    def _base(
        latitude: float, longitude: float, value3: float, value4: float, value5: float, settings: Sequence[int]
    ) -> List[Any]:
        if len(settings) != 4:
            raise ValueError("settings: four numbers (setting1..setting4)")
        return [latitude, longitude, value3, value4, value5, *settings]

    @staticmethod
    def _caster(address: str, port: int, user: str, password: str, mount_point: str) -> List[Any]:
        return [n.cstr(address), port, n.cstr(user), n.cstr(password), n.cstr(mount_point)]

    def set_base_uhf(
        self,
        latitude: float,
        longitude: float,
        value3: float = 0.0,
        value4: float = 0.0,
        value5: float = 0.0,
        settings: Sequence[int] = (0, 0, 0, 0),
        timeout: Optional[float] = None,
    ) -> int:
        """Makes the receiver a base sending corrections by UHF radio, at
        latitude ddmm.mmmm and longitude dddmm.mmmm. Returns the outcome
        "baseUHF" status (0); raises CommandRefused for a refusal,
        RequestTimeout when unanswered."""
        args = self._base(latitude, longitude, value3, value4, value5, settings)
        return self._configure("baseUHF", lambda h: self._lib.rtk_set_base_uhf(h, *args), timeout)

    def set_base_ntrip(
        self,
        address: str,
        port: int,
        user: str,
        password: str,
        mount_point: str,
        latitude: float,
        longitude: float,
        value3: float = 0.0,
        value4: float = 0.0,
        value5: float = 0.0,
        settings: Sequence[int] = (0, 0, 0, 0),
        timeout: Optional[float] = None,
    ) -> int:
        """Makes the receiver a base sending corrections to the caster at
        address:port (dotted IPv4; user and password up to 31 characters).
        Outcome "baseNtrip"."""
        args = self._caster(address, port, user, password, mount_point) + self._base(
            latitude, longitude, value3, value4, value5, settings
        )
        return self._configure("baseNtrip", lambda h: self._lib.rtk_set_base_ntrip(h, *args), timeout)

    def set_rover_uhf(self, station_number: str, timeout: Optional[float] = None) -> int:
        """Makes the receiver a rover taking corrections by UHF radio from
        the station numbered station_number (up to 8 characters). Outcome
        "roverUHF"."""
        number = n.cstr(station_number)
        return self._configure("roverUHF", lambda h: self._lib.rtk_set_rover_uhf(h, number), timeout)

    def set_rover_ntrip(
        self, address: str, port: int, user: str, password: str, mount_point: str, timeout: Optional[float] = None
    ) -> int:
        """Makes the receiver a rover taking corrections from the caster at
        address:port, mount point mount_point. Outcome "roverNtrip"."""
        args = self._caster(address, port, user, password, mount_point)
        return self._configure("roverNtrip", lambda h: self._lib.rtk_set_rover_ntrip(h, *args), timeout)

    def set_static_work_mode(self, timeout: Optional[float] = None) -> int:
        """Switches the receiver to static recording. Outcome "staticWorkMode"."""
        return self._configure("staticWorkMode", self._lib.rtk_set_static_work_mode, timeout)

    def set_rover_ntrips(
        self,
        address: str,
        port: int,
        user: str,
        password: str,
        mount_point: str,
        latitude: float = 0.0,
        longitude: float = 0.0,
        value3: float = 0.0,
        value4: float = 0.0,
        value5: float = 0.0,
        settings: Sequence[int] = (0, 0, 0, 0),
        timeout: Optional[float] = None,
    ) -> int:
        """A rover on a caster, with the base station settings sent too
        (latitude ddmm.mmmm, longitude dddmm.mmmm). Outcome "roverNtrips"."""
        args = self._caster(address, port, user, password, mount_point) + self._base(
            latitude, longitude, value3, value4, value5, settings
        )
        return self._configure("roverNtrips", lambda h: self._lib.rtk_set_rover_ntrips(h, *args), timeout)

    def set_static_ntrip(
        self,
        address: str,
        port: int,
        user: str,
        password: str,
        mount_point: str,
        latitude: float = 0.0,
        longitude: float = 0.0,
        value3: float = 0.0,
        value4: float = 0.0,
        value5: float = 0.0,
        settings: Sequence[int] = (0, 0, 0, 0),
        timeout: Optional[float] = None,
    ) -> int:
        """Static recording with a caster link and base station settings.
        Outcome "staticNtrip"."""
        args = self._caster(address, port, user, password, mount_point) + self._base(
            latitude, longitude, value3, value4, value5, settings
        )
        return self._configure("staticNtrip", lambda h: self._lib.rtk_set_static_ntrip(h, *args), timeout)

    def start_static_file(
        self, file_name: str = "", value: int = 0, param1: int = 0, param2: int = 0, timeout: Optional[float] = None
    ) -> int:
        """Starts a static recording named file_name (up to 8 characters;
        "" lets the receiver name it). Outcome "startStaticFile"."""
        name = n.cstr(file_name)
        return self._configure(
            "startStaticFile", lambda h: self._lib.rtk_start_static_file(h, name, value, param1, param2), timeout
        )

    def stop_static_file(self, timeout: Optional[float] = None) -> int:
        """Stops the static recording. Outcome "stopStaticFile"."""
        return self._configure("stopStaticFile", self._lib.rtk_stop_static_file, timeout)

    def delete_static_files(self, names: Iterable[str], timeout: Optional[float] = None) -> int:
        """Deletes recordings by name (up to 8 characters each, as the
        directory lists them; at most 510 at once). Outcome
        "deleteStaticFile"."""
        encoded = [n.cstr(name) for name in names]
        array = (ctypes.c_char_p * max(1, len(encoded)))(*encoded)
        return self._configure(
            "deleteStaticFile", lambda h: self._lib.rtk_delete_static_file_list(h, array, len(encoded)), timeout
        )

    # ---- Live data ---------------------------------------------------------------

    def events(
        self, kinds: Optional[Iterable[int]] = None, timeout: Optional[float] = None, maxlen: int = 10000
    ) -> Subscription[Event]:
        """Every event from now on (or those of the given EventKinds), as an
        iterator and an async iterator (``async for event in rx.events()``).
        Iteration ends after timeout seconds without an event, or when the
        subscription or the receiver is closed."""
        return self._session._subscribe(kinds, lambda e: e, timeout, maxlen)

    def _reports(self, kind: int, timeout: Optional[float], maxlen: int, _type: Type[R]) -> Subscription[R]:
        return self._session._subscribe((kind,), _payload, timeout, maxlen)

    def positions(self, timeout: Optional[float] = None, maxlen: int = 10000) -> Subscription[Position]:
        """Live positions (GGA) from now on; see events()."""
        return self._reports(EventKind.GGA, timeout, maxlen, Position)

    def dops(self, timeout: Optional[float] = None, maxlen: int = 10000) -> Subscription[Dops]:
        """Live satellites in use and DOPs (GSA) from now on; see events()."""
        return self._reports(EventKind.GSA, timeout, maxlen, Dops)

    def errors(self, timeout: Optional[float] = None, maxlen: int = 10000) -> Subscription[GstErrors]:
        """Live position error estimates (GST) from now on; see events()."""
        return self._reports(EventKind.GST, timeout, maxlen, GstErrors)


class _ReceiverSession(Session):
    """A session that follows its link's state."""

    def __init__(self, config: n.SessionConfig) -> None:
        self._keep = config  # the texts it points at stay alive with it
        self.link_up = False
        super().__init__(config)

    def _observe(self, event: Event) -> None:
        if event.kind == EventKind.CONNECT:
            if event.code == ConnectCode.CONNECT_SUCCESS:
                self.link_up = True
            elif event.code in _LINK_DOWN:
                self.link_up = False
