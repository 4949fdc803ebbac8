"""Exceptions of the rtkhost package."""

from __future__ import annotations

from typing import Optional


class RtkError(Exception):
    """Base of every error this package raises."""


class LibraryNotFound(RtkError, OSError):
    """The shared library could not be loaded, or lacks the session API."""


class SettingsRefused(RtkError, ValueError):
    """The library refused a session's settings (e.g. a host name over 31
    characters)."""


class ReceiverConnectionError(RtkError, ConnectionError):
    """The receiver could not be reached, or the link is not up.

    ``code`` is the connect code that ended the attempt (1002 "connect fail",
    1003 "Receive failed", 1001 after a disconnect), or None; ``reason`` the
    transport's explanation when it gave one ("connect to 127.0.0.1:4545
    failed: connection refused")."""

    def __init__(self, message: str, code: Optional[int] = None, reason: str = "") -> None:
        super().__init__(message)
        self.code = code
        self.reason = reason


class ConnectTimeout(ReceiverConnectionError, TimeoutError):
    """The start-up exchange did not finish in time."""


class NotConnected(ReceiverConnectionError):
    """A request needs the link up (connect() first, or wait for a reconnection)."""


class CommandRefused(RtkError):
    """A configuration or recording was refused.

    ``outcome`` is the outcome's name ("roverNtrip", "startStaticFile", ...),
    ``status`` is -1 when the library refused the values before anything was
    sent (a caster address, user or password that does not fit; see the log
    events for why), otherwise the receiver's non-zero status byte."""

    def __init__(self, outcome: str, status: int) -> None:
        why = "refused before sending" if status == -1 else f"receiver status {status}"
        super().__init__(f"{outcome}: {why}")
        self.outcome = outcome
        self.status = status


class RequestTimeout(RtkError, TimeoutError):
    """The receiver did not answer a request in time."""


class SourceTableError(RtkError):
    """A caster did not deliver its source table.

    ``outcome`` is one of the SOURCETABLE_* constants (None when no reply was
    read at all), ``status_line`` the caster's first line as it answered,
    ``code`` the connect code (1012, 1013) when the caster could not be reached
    or did not answer."""

    def __init__(
        self, message: str, outcome: Optional[int] = None, status_line: str = "", code: Optional[int] = None
    ) -> None:
        super().__init__(message)
        self.outcome = outcome
        self.status_line = status_line
        self.code = code
