"""source_table(): the streams a caster offers."""

from __future__ import annotations

import ctypes
from typing import List, Optional

from . import _native as n
from ._session import Session
from .errors import SourceTableError
from .reports import (
    SOURCETABLE_COMPLETE,
    SOURCETABLE_INCOMPLETE,
    SOURCETABLE_NOT_A_TABLE,
    SOURCETABLE_REFUSED,
    ConnectCode,
    Event,
    EventKind,
    SourceStream,
    SourceTable,
)

_OUTCOME_NAMES = {
    SOURCETABLE_REFUSED: "refused",
    SOURCETABLE_NOT_A_TABLE: "not a source table",
    SOURCETABLE_INCOMPLETE: "incomplete",
}


def fetch_source_table(
    host: str, port: int = 2101, user: Optional[str] = None, password: Optional[str] = None, timeout: float = 75.0
) -> SourceTable:
    """The caster's whole answer, whatever its outcome: streams, outcome
    (SOURCETABLE_*) and status line. Raises SourceTableError only when no
    answer was read at all (unreachable, closed without answering, refused
    arguments) or none came within timeout seconds."""
    config = n.SessionConfig(struct_size=ctypes.sizeof(n.SessionConfig), host=b"127.0.0.1", queue_capacity=4096)
    session = Session(config)
    try:
        lib = session._lib
        if user:
            if session._call(lib.rtk_set_source_node_credentials, n.cstr(user), n.cstr(password or "")) != 0:
                raise SourceTableError("the caster credentials were refused (':' in the user, a control "
                                       "character, or over 255 bytes)")
        done = (ConnectCode.SOURCE_NODE_CONNECT_FAILED, ConnectCode.SOURCE_NODE_RECEIVE_FAILED,
                ConnectCode.SOURCE_NODE_DISCONNECTED)
        reasons: List[str] = []

        def match(event: Event) -> bool:
            if event.kind == EventKind.LOG and event.text:
                reasons.append(event.text)
            return event.kind == EventKind.SOURCE_TABLE or (
                event.kind == EventKind.CONNECT and event.code in done)

        request = session._request(match)
        session._call(lib.rtk_get_source_node, n.cstr(host), port)
        event = session._await(request, timeout)
        why = f" ({reasons[-1]})" if reasons else ""
        if event is None:
            raise SourceTableError(f"{host}:{port}: no source table within {timeout} s{why}")
        if event.kind == EventKind.CONNECT:
            raise SourceTableError(f"{host}:{port}: {event.text}{why}", code=event.code)
        return event.payload  # type: ignore[return-value]
    finally:
        session.close()


def source_table(
    host: str, port: int = 2101, user: Optional[str] = None, password: Optional[str] = None, timeout: float = 75.0
) -> List[SourceStream]:
    """The streams (STR lines) of the NTRIP caster at host:port, every field
    of each. user and password: sent as HTTP Basic credentials when user is
    given. Raises SourceTableError when the caster cannot be reached, refuses
    (401, 404, ...), answers with something else than a source table, or cuts
    it short; its outcome and status_line tell which."""
    table = fetch_source_table(host, port, user, password, timeout)
    if table.outcome != SOURCETABLE_COMPLETE:
        what = _OUTCOME_NAMES.get(table.outcome, f"outcome {table.outcome}")
        raise SourceTableError(
            f"{host}:{port}: {what}: {table.status_line!r}", outcome=table.outcome, status_line=table.status_line
        )
    return table.streams
