"""The reports of a receiver and of a caster as plain dataclasses.

Every value is a copy: nothing here points into the library's memory.
Positions stay in the receiver's ddmm.mmmm (latitude) and dddmm.mmmm
(longitude) form, as the library reports them; ``ddmm_to_degrees`` and the
``*_degrees`` properties give decimal degrees.
"""

from __future__ import annotations

import datetime
import enum
import math
from dataclasses import dataclass, field
from typing import List, Optional, Tuple, Union


class WorkMode(enum.IntEnum):
    """The receiver's work mode (DeviceParams.work_mode)."""

    BASE = 0
    ROVER = 1
    STATIC = 2
    STATIC_NETWORK = 4  # static recording with a network link


class LinkMedium(enum.IntEnum):
    """How corrections travel (DeviceParams.link_medium)."""

    UHF = 0
    NETWORK = 1


class ConnectCode(enum.IntEnum):
    """Codes of connect events (Event.code of EventKind.CONNECT)."""

    CONNECT_SUCCESS = 1000
    DISCONNECT = 1001
    CONNECT_FAIL = 1002
    RECEIVE_FAILED = 1003
    SOURCE_NODE_CONNECTED = 1010
    SOURCE_NODE_DISCONNECTED = 1011
    SOURCE_NODE_CONNECT_FAILED = 1012
    SOURCE_NODE_RECEIVE_FAILED = 1013


class EventKind(enum.IntEnum):
    """Kinds of events (Event.kind), one per report of the library."""

    CONNECT = 1
    RESULT = 2
    LOG = 3
    BYTES = 4
    GGA = 5
    RAW_GGA = 6
    GSA = 7
    GST = 8
    MAINFRAME = 9
    CASTER = 10
    LOCATION = 11
    STATION_NUMBER = 12
    STATIC_FILE = 13
    STATIC_FILE_LIST = 14
    STATIC_FILE_LIST_ALL = 15
    NET_CONN_STATE = 16
    DEV_STORAGE = 17
    SOURCE_NODE_LIST = 18
    SOURCE_TABLE = 19
    STATIC_FILE_PARAM = 20


# How a caster answered a source-table request (SourceTable.outcome).
SOURCETABLE_COMPLETE = 0
SOURCETABLE_REFUSED = 1
SOURCETABLE_NOT_A_TABLE = 2
SOURCETABLE_INCOMPLETE = 3


def ddmm_to_degrees(value: float, hemisphere: str = "") -> float:
    """Decimal degrees of a ddmm.mmmm / dddmm.mmmm value; "S" and "W" (or a
    negative value) give a negative result."""
    magnitude = abs(value)
    degrees = math.floor(magnitude / 100.0)
    result = degrees + (magnitude - degrees * 100.0) / 60.0
    negative = value < 0 or hemisphere.upper() in ("S", "W")
    return -result if negative else result


@dataclass(frozen=True)
class Position:
    """One GGA sentence: the position fix."""

    utc_time: str  # hhmmss.ss
    latitude: float  # ddmm.mmmm
    north_south: str  # "N" or "S"
    longitude: float  # dddmm.mmmm
    east_west: str  # "E" or "W"
    fix_quality: int  # 0 none, 1 single, 2 DGPS, 4 RTK fixed, 5 RTK float, ...
    satellites: int
    hdop: float
    altitude: float  # metres above the geoid
    geoid_separation: float
    diff_age: int
    diff_station: int

    @property
    def latitude_degrees(self) -> float:
        """Latitude in decimal degrees, north positive."""
        return ddmm_to_degrees(self.latitude, self.north_south)

    @property
    def longitude_degrees(self) -> float:
        """Longitude in decimal degrees, east positive."""
        return ddmm_to_degrees(self.longitude, self.east_west)


@dataclass(frozen=True)
class Dops:
    """One GSA sentence: satellites in use and dilutions of precision."""

    mode: str  # "M" manual, "A" automatic
    fix: str  # "1" none, "2" 2D, "3" 3D
    satellites: Tuple[int, ...]  # the twelve PRN fields (0 where empty)
    pdop: float
    hdop: float
    vdop: float


@dataclass(frozen=True)
class GstErrors:
    """One GST sentence: standard deviations of the position in metres."""

    latitude_error: float
    longitude_error: float
    altitude_error: float


@dataclass(frozen=True)
class DeviceParams:
    """The receiver's device parameters (the mainframe report)."""

    work_mode: int  # see WorkMode
    link_medium: int  # see LinkMedium
    serial_number: str
    flag: int
    value13: int
    value14: int
    value16: int
    date: str  # "YYYYMMDD"
    value27: float
    value28: float


@dataclass(frozen=True)
class DataLink:
    """The receiver's data link to a caster. The password is kept but never
    shown by repr()."""

    address: str
    port: int
    user: str
    password: str = field(repr=False)
    mount_point: str
    data_link_option: int

    def __repr__(self) -> str:
        shown = "***" if self.password else "''"
        return (
            f"DataLink(address={self.address!r}, port={self.port}, user={self.user!r}, "
            f"password={shown}, mount_point={self.mount_point!r}, "
            f"data_link_option={self.data_link_option})"
        )


@dataclass(frozen=True)
class BasePosition:
    """The base station position and settings (the location report)."""

    latitude: float  # ddmm.mmmm
    longitude: float  # dddmm.mmmm
    value3: float
    value4: float
    value5: float
    setting1: int
    setting2: int
    setting3: int
    setting4: int

    @property
    def latitude_degrees(self) -> float:
        return ddmm_to_degrees(self.latitude)

    @property
    def longitude_degrees(self) -> float:
        return ddmm_to_degrees(self.longitude)


@dataclass(frozen=True)
class StaticFileState:
    """The current (or last) static recording."""

    file_name: str
    value8: int
    record_value: int
    date_time: str


@dataclass(frozen=True)
class Storage:
    """The receiver's storage in bytes, as it reports them (total, then free)."""

    total: int
    free: int


@dataclass(frozen=True)
class FileEntry:
    """One recording of the receiver's directory."""

    name: str  # up to 8 characters, without the extension
    extension: str
    date_time: str  # "YYYY-MM-DD hh:mm:ss"
    size: int  # bytes

    @property
    def file_name(self) -> str:
        """The name with its extension, "name.ext"."""
        return f"{self.name}.{self.extension}" if self.extension else self.name

    @property
    def when(self) -> Optional[datetime.datetime]:
        """date_time as a datetime (None when it is not a valid date)."""
        try:
            return datetime.datetime.strptime(self.date_time, "%Y-%m-%d %H:%M:%S")
        except ValueError:
            return None


def parse_file_list(listing: str) -> List[FileEntry]:
    """The entries of a directory listing, "name.ext,YYYY-MM-DD hh:mm:ss,size"
    joined by ";". Entries that do not have that form are skipped."""
    entries = []
    for item in listing.split(";"):
        parts = item.rsplit(",", 2)
        if len(parts) != 3:
            continue
        file_name, date_time, size = parts
        name, dot, extension = file_name.rpartition(".")
        if not dot:
            name, extension = file_name, ""
        try:
            size_value = int(size)
        except ValueError:
            continue
        entries.append(FileEntry(name, extension, date_time, size_value))
    return entries


@dataclass(frozen=True)
class SourceStream:
    """One stream (STR line) of a caster's source table, every field of the
    NTRIP format. Texts are "" where the line has no such field; numbers are
    -1 (coordinates NaN) where the field is not a number."""

    mount_point: str
    identifier: str
    format: str
    format_details: str
    carrier: int  # 0 none, 1 L1, 2 L1 and L2
    nav_system: str
    network: str
    country: str
    latitude: float  # degrees, north positive
    longitude: float  # degrees, east positive
    nmea_required: bool
    network_solution: bool
    generator: str
    compression: str
    authentication: str  # "N" none, "B" basic, "D" digest
    fee: bool
    bitrate: int
    misc: str
    line: str


@dataclass(frozen=True)
class SourceTable:
    """A caster's answer to a source-table request."""

    streams: List[SourceStream]
    outcome: int  # SOURCETABLE_*
    status_line: str  # "SOURCETABLE 200 OK", "HTTP/1.1 401 Unauthorized", ...


@dataclass(frozen=True)
class Counters:
    """A session's counters since it was created."""

    bytes_in: int
    bytes_out: int
    frames: int
    sentences: int
    bad_checksums: int
    bytes_dropped: int
    connects: int
    reconnects: int
    commands_sent: int
    outcomes_accepted: int
    outcomes_failed: int
    events_queued: int
    events_dropped: int


Payload = Union[
    Position,
    Dops,
    GstErrors,
    DeviceParams,
    DataLink,
    BasePosition,
    StaticFileState,
    Storage,
    List[FileEntry],
    List[str],
    SourceTable,
    None,
]


@dataclass(frozen=True)
class Event:
    """One event of a session, copied out of the queue.

    kind: what it reports (EventKind). code and text as the library gives
    them: a connect code and its message, an outcome's status and name, a log
    line's text (tag holds its tag), a page's entry count, the station number,
    the net state. data: the received bytes (BYTES) or the sentence (RAW_GGA).
    payload: the decoded report (Position, DeviceParams, list of FileEntry,
    mount-point records, ...), None for kinds without one."""

    kind: int
    code: int = 0
    text: str = ""
    tag: str = ""
    data: bytes = b""
    payload: Payload = None

    def __repr__(self) -> str:
        try:
            name = EventKind(self.kind).name
        except ValueError:
            name = str(self.kind)
        parts = [name]
        if self.code:
            parts.append(f"code={self.code}")
        if self.tag:
            parts.append(f"tag={self.tag!r}")
        if self.text:
            parts.append(f"text={self.text!r}")
        if self.data:
            parts.append(f"data=<{len(self.data)} bytes>")
        if self.payload is not None:
            parts.append(f"payload={self.payload!r}")
        return f"Event({', '.join(parts)})"
