"""rtkhost: drive a GNSS RTK receiver over the network, from Python.

A pure-Python layer over the rtkhost shared library (ctypes, standard library
only). The library is found through the environment variable RTKHOST_LIBRARY
(a path to the shared library), else next to this package, else by the system
loader (librtkhost.so.0.1, librtkhost.so, rtkhost.dll).

    from rtkhost import Receiver

    with Receiver("127.0.0.1", 4545) as rx:
        rx.connect()
        print(rx.read_mainframe())
        rx.set_rover_ntrip("127.0.0.1", 2101, "user", "secret", "MOUNT")
        for position in rx.positions(timeout=5):
            print(position.latitude_degrees, position.longitude_degrees)
"""

from __future__ import annotations

from . import _native
from .caster import fetch_source_table, source_table
from .errors import (
    CommandRefused,
    ConnectTimeout,
    LibraryNotFound,
    NotConnected,
    ReceiverConnectionError,
    RequestTimeout,
    RtkError,
    SettingsRefused,
    SourceTableError,
)
from .receiver import Receiver
from ._session import Subscription
from .reports import (
    SOURCETABLE_COMPLETE,
    SOURCETABLE_INCOMPLETE,
    SOURCETABLE_NOT_A_TABLE,
    SOURCETABLE_REFUSED,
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
    LinkMedium,
    Position,
    SourceStream,
    SourceTable,
    StaticFileState,
    Storage,
    WorkMode,
    ddmm_to_degrees,
    parse_file_list,
)

__version__ = "0.1.0"


def library_version() -> str:
    """The version of the shared library actually loaded ("0.1.0")."""
    return (_native.library().rtk_version() or b"").decode()


__all__ = [
    "BasePosition",
    "CommandRefused",
    "ConnectCode",
    "ConnectTimeout",
    "Counters",
    "DataLink",
    "DeviceParams",
    "Dops",
    "Event",
    "EventKind",
    "FileEntry",
    "GstErrors",
    "LibraryNotFound",
    "LinkMedium",
    "NotConnected",
    "Position",
    "Receiver",
    "ReceiverConnectionError",
    "RequestTimeout",
    "RtkError",
    "SOURCETABLE_COMPLETE",
    "SOURCETABLE_INCOMPLETE",
    "SOURCETABLE_NOT_A_TABLE",
    "SOURCETABLE_REFUSED",
    "SettingsRefused",
    "SourceStream",
    "SourceTable",
    "SourceTableError",
    "StaticFileState",
    "Storage",
    "Subscription",
    "WorkMode",
    "ddmm_to_degrees",
    "fetch_source_table",
    "library_version",
    "parse_file_list",
    "source_table",
]
