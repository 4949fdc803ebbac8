"""ctypes declarations of the session API (rtkhost_session.h) and the loader.

Nothing here registers a callback with the library: events are only ever
pulled from a session's queue, so no Python code runs on a library thread.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import List, Optional

from .errors import LibraryNotFound

c_char_p = ctypes.c_char_p
c_double = ctypes.c_double
c_int32 = ctypes.c_int32
c_int64 = ctypes.c_int64
c_uint16 = ctypes.c_uint16
c_uint32 = ctypes.c_uint32
c_uint64 = ctypes.c_uint64
c_void_p = ctypes.c_void_p

# Event kinds (rtk_event.kind).
EVENT_CONNECT = 1
EVENT_RESULT = 2
EVENT_LOG = 3
EVENT_BYTES = 4
EVENT_GGA = 5
EVENT_RAW_GGA = 6
EVENT_GSA = 7
EVENT_GST = 8
EVENT_MAINFRAME = 9
EVENT_CASTER = 10
EVENT_LOCATION = 11
EVENT_STATION_NUMBER = 12
EVENT_STATIC_FILE = 13
EVENT_STATIC_FILE_LIST = 14
EVENT_STATIC_FILE_LIST_ALL = 15
EVENT_NET_CONN_STATE = 16
EVENT_DEV_STORAGE = 17
EVENT_SOURCE_NODE_LIST = 18
EVENT_SOURCE_TABLE = 19
EVENT_STATIC_FILE_PARAM = 20


class RtkSourceStream(ctypes.Structure):
    _fields_ = [
        ("mountPoint", c_char_p),
        ("identifier", c_char_p),
        ("format", c_char_p),
        ("formatDetails", c_char_p),
        ("carrier", c_int32),
        ("navSystem", c_char_p),
        ("network", c_char_p),
        ("country", c_char_p),
        ("latitude", c_double),
        ("longitude", c_double),
        ("nmeaRequired", c_int32),
        ("networkSolution", c_int32),
        ("generator", c_char_p),
        ("compression", c_char_p),
        ("authentication", c_char_p),
        ("fee", c_char_p),
        ("bitrate", c_int32),
        ("misc", c_char_p),
        ("line", c_char_p),
    ]


class SessionConfig(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_uint32),
        ("host", c_char_p),
        ("port", c_uint16),
        ("identity1", c_char_p),
        ("credential", c_char_p),
        ("identity2", c_char_p),
        ("connect_timeout_ms", c_uint32),
        ("send_timeout_ms", c_uint32),
        ("queue_capacity", c_uint32),
        ("print_diagnostics", c_int32),
    ]


class Gga(ctypes.Structure):
    _fields_ = [
        ("utc_time", c_char_p),
        ("latitude", c_double),
        ("north_south", c_char_p),
        ("longitude", c_double),
        ("east_west", c_char_p),
        ("fix_quality", c_int32),
        ("satellites", c_int32),
        ("hdop", c_double),
        ("altitude", c_double),
        ("geoid_separation", c_double),
        ("diff_age", c_int32),
        ("diff_station", c_int32),
    ]


class Gsa(ctypes.Structure):
    # mode and fix point at single characters: read one byte of each.
    _fields_ = [
        ("mode", c_void_p),
        ("fix", c_void_p),
        ("satellites", c_int32 * 12),
        ("pdop", c_double),
        ("hdop", c_double),
        ("vdop", c_double),
    ]


class Gst(ctypes.Structure):
    _fields_ = [
        ("latitude_error", c_double),
        ("longitude_error", c_double),
        ("altitude_error", c_double),
    ]


class Mainframe(ctypes.Structure):
    _fields_ = [
        ("work_mode", c_uint32),
        ("link_medium", c_uint32),
        ("serial_number", c_char_p),
        ("flag", c_uint32),
        ("byte13", c_uint32),
        ("byte14", c_uint32),
        ("byte16", c_uint32),
        ("date", c_char_p),
        ("byte27", c_double),
        ("byte28", c_double),
    ]


class Caster(ctypes.Structure):
    _fields_ = [
        ("address", c_char_p),
        ("port", c_uint32),
        ("user", c_char_p),
        ("password", c_char_p),
        ("mount_point", c_char_p),
        ("data_link_option", c_uint32),
    ]


class Location(ctypes.Structure):
    _fields_ = [
        ("latitude", c_double),
        ("longitude", c_double),
        ("value3", c_double),
        ("value4", c_double),
        ("value5", c_double),
        ("setting1", c_uint32),
        ("setting2", c_uint32),
        ("setting3", c_uint32),
        ("setting4", c_uint32),
    ]


class StaticFile(ctypes.Structure):
    _fields_ = [
        ("file_name", c_char_p),
        ("value8", c_uint32),
        ("record_value", c_uint32),
        ("date_time", c_char_p),
    ]


class DevStorage(ctypes.Structure):
    _fields_ = [("value1", c_uint64), ("value2", c_uint64)]


class SourceNodes(ctypes.Structure):
    _fields_ = [("records", ctypes.POINTER(c_char_p))]


class SourceTable(ctypes.Structure):
    _fields_ = [("streams", ctypes.POINTER(RtkSourceStream)), ("outcome", c_int32)]


class EventUnion(ctypes.Union):
    _fields_ = [
        ("gga", Gga),
        ("gsa", Gsa),
        ("gst", Gst),
        ("mainframe", Mainframe),
        ("caster", Caster),
        ("location", Location),
        ("static_file", StaticFile),
        ("dev_storage", DevStorage),
        ("source_nodes", SourceNodes),
        ("source_table", SourceTable),
    ]


class Event(ctypes.Structure):
    # text and tag as raw pointers: text may hold zero bytes (listings are
    # read by length).
    _fields_ = [
        ("kind", c_int32),
        ("code", c_int32),
        ("text", c_void_p),
        ("length", c_uint64),
        ("tag", c_void_p),
        ("bytes", c_void_p),
        ("u", EventUnion),
    ]


class Counters(ctypes.Structure):
    _fields_ = [
        (name, c_uint64)
        for name in (
            "bytes_in",
            "bytes_out",
            "frames",
            "sentences",
            "bad_checksums",
            "bytes_dropped",
            "connects",
            "reconnects",
            "commands_sent",
            "outcomes_accepted",
            "outcomes_failed",
            "events_queued",
            "events_dropped",
        )
    ]


_session_p = c_void_p
_caster_args = [c_char_p, c_uint32, c_char_p, c_char_p, c_char_p]
_base_args = [c_double] * 5 + [c_uint32] * 4

_PROTOTYPES = {
    "rtk_version": (c_char_p, []),
    "rtk_session_create": (_session_p, [ctypes.POINTER(SessionConfig)]),
    "rtk_session_destroy": (None, [_session_p]),
    "rtk_session_next_event": (c_int32, [_session_p, ctypes.POINTER(Event)]),
    "rtk_session_event_handle": (c_int64, [_session_p]),
    "rtk_session_counters": (c_int32, [_session_p, ctypes.POINTER(Counters)]),
    "rtk_connect": (c_int32, [_session_p]),
    "rtk_disconnect": (c_int32, [_session_p]),
    "rtk_send_buffer": (c_int32, [_session_p, c_char_p, c_uint32]),
    "rtk_set_device_address": (c_int32, [_session_p, c_char_p, c_uint16]),
    "rtk_read_mainframe": (c_int32, [_session_p]),
    "rtk_read_caster": (c_int32, [_session_p]),
    "rtk_read_location": (c_int32, [_session_p]),
    "rtk_read_station_number": (c_int32, [_session_p]),
    "rtk_read_net_conn_state": (c_int32, [_session_p]),
    "rtk_read_dev_storage": (c_int32, [_session_p]),
    "rtk_read_static_file_state": (c_int32, [_session_p]),
    "rtk_read_static_file_list": (c_int32, [_session_p, c_uint32, c_uint32]),
    "rtk_read_static_file_list_all": (c_int32, [_session_p]),
    "rtk_set_base_uhf": (c_int32, [_session_p] + _base_args),
    "rtk_set_base_ntrip": (c_int32, [_session_p] + _caster_args + _base_args),
    "rtk_set_rover_uhf": (c_int32, [_session_p, c_char_p]),
    "rtk_set_rover_ntrip": (c_int32, [_session_p] + _caster_args),
    "rtk_set_static_work_mode": (c_int32, [_session_p]),
    "rtk_set_rover_ntrips": (c_int32, [_session_p] + _caster_args + _base_args),
    "rtk_set_static_ntrip": (c_int32, [_session_p] + _caster_args + _base_args),
    "rtk_start_static_file": (c_int32, [_session_p, c_char_p, c_uint16, c_uint32, c_uint32]),
    "rtk_stop_static_file": (c_int32, [_session_p]),
    "rtk_delete_static_file_list": (c_int32, [_session_p, ctypes.POINTER(c_char_p), c_int32]),
    "rtk_get_source_node": (c_int32, [_session_p, c_char_p, c_int32]),
    "rtk_set_source_node_credentials": (c_int32, [_session_p, c_char_p, c_char_p]),
}


def _candidates() -> List[str]:
    """Where the library is looked for, in order (RTKHOST_LIBRARY aside)."""
    here = Path(__file__).resolve().parent
    if sys.platform == "win32":
        names = ["rtkhost.dll", "librtkhost.dll"]
    elif sys.platform == "darwin":
        names = ["librtkhost.0.1.dylib", "librtkhost.dylib"]
    else:
        names = ["librtkhost.so.0.1", "librtkhost.so"]
    found = [str(here / name) for name in names if (here / name).exists()]
    found += names
    system = ctypes.util.find_library("rtkhost")
    if system:
        found.append(system)
    return found


_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The shared library with its prototypes declared, loaded once.

    RTKHOST_LIBRARY (a path to the shared library) wins; otherwise a copy next
    to this package, then the system loader's usual names."""
    global _library
    if _library is not None:
        return _library
    explicit = os.environ.get("RTKHOST_LIBRARY")
    tried: List[str] = []
    lib: Optional[ctypes.CDLL] = None
    for candidate in [explicit] if explicit else _candidates():
        try:
            lib = ctypes.CDLL(candidate)
            break
        except OSError as error:
            tried.append(f"{candidate}: {error}")
    if lib is None:
        where = "RTKHOST_LIBRARY=" + explicit if explicit else "the installed locations"
        raise LibraryNotFound(f"cannot load the rtkhost library from {where} ({'; '.join(tried)})")
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFound(
                f"the rtkhost library at {lib._name} has no {name}: it predates the session API"
            ) from None
        function.restype = restype
        function.argtypes = argtypes
    _library = lib
    return lib


def text(pointer: Optional[int], length: Optional[int] = None) -> str:
    """A library text as str (NULL as ""); by length when given."""
    if not pointer:
        return ""
    raw = ctypes.string_at(pointer, length) if length is not None else ctypes.string_at(pointer)
    return raw.decode("utf-8", "replace")


def char(pointer: Optional[int]) -> str:
    """The single character a pointer points at ("" for NULL or a zero byte)."""
    if not pointer:
        return ""
    raw = ctypes.string_at(pointer, 1)
    return "" if raw == b"\0" else raw.decode("latin-1")


def cstr(value: Optional[str]) -> Optional[bytes]:
    """A str argument as bytes for the library (None stays NULL)."""
    return None if value is None else value.encode("utf-8")
