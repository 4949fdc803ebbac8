"""Copies a queued event record into a Python Event."""

from __future__ import annotations

import ctypes
from typing import List

from . import _native as n
from .reports import (
    BasePosition,
    DataLink,
    DeviceParams,
    Dops,
    Event,
    GstErrors,
    Payload,
    Position,
    SourceStream,
    SourceTable,
    StaticFileState,
    Storage,
    parse_file_list,
)


def _s(value: "bytes | None") -> str:
    return value.decode("utf-8", "replace") if value else ""


def source_stream(s: n.RtkSourceStream) -> SourceStream:
    return SourceStream(
        mount_point=_s(s.mountPoint),
        identifier=_s(s.identifier),
        format=_s(s.format),
        format_details=_s(s.formatDetails),
        carrier=s.carrier,
        nav_system=_s(s.navSystem),
        network=_s(s.network),
        country=_s(s.country),
        latitude=s.latitude,
        longitude=s.longitude,
        nmea_required=s.nmeaRequired == 1,
        network_solution=s.networkSolution == 1,
        generator=_s(s.generator),
        compression=_s(s.compression),
        authentication=_s(s.authentication),
        fee=_s(s.fee).upper() == "Y",
        bitrate=s.bitrate,
        misc=_s(s.misc),
        line=_s(s.line),
    )


def _payload(e: n.Event, text: str) -> Payload:
    k, u = e.kind, e.u
    if k == n.EVENT_GGA:
        g = u.gga
        return Position(
            _s(g.utc_time), g.latitude, _s(g.north_south), g.longitude, _s(g.east_west), g.fix_quality,
            g.satellites, g.hdop, g.altitude, g.geoid_separation, g.diff_age, g.diff_station,
        )
    if k == n.EVENT_GSA:
        a = u.gsa
        return Dops(n.char(a.mode), n.char(a.fix), tuple(a.satellites), a.pdop, a.hdop, a.vdop)
    if k == n.EVENT_GST:
        t = u.gst
        return GstErrors(t.latitude_error, t.longitude_error, t.altitude_error)
    if k == n.EVENT_MAINFRAME:
        m = u.mainframe
        return DeviceParams(
            m.work_mode, m.link_medium, _s(m.serial_number), m.flag, m.byte13, m.byte14, m.byte16,
            _s(m.date), m.byte27, m.byte28,
        )
    if k == n.EVENT_CASTER:
        c = u.caster
        return DataLink(
            _s(c.address), c.port, _s(c.user), _s(c.password), _s(c.mount_point), c.data_link_option
        )
    if k == n.EVENT_LOCATION:
        o = u.location
        return BasePosition(
            o.latitude, o.longitude, o.value3, o.value4, o.value5, o.setting1, o.setting2, o.setting3,
            o.setting4,
        )
    if k == n.EVENT_STATIC_FILE:
        f = u.static_file
        return StaticFileState(_s(f.file_name), f.value8, f.record_value, _s(f.date_time))
    if k == n.EVENT_DEV_STORAGE:
        return Storage(u.dev_storage.value1, u.dev_storage.value2)
    if k in (n.EVENT_STATIC_FILE_LIST, n.EVENT_STATIC_FILE_LIST_ALL):
        return parse_file_list(text)
    if k == n.EVENT_SOURCE_NODE_LIST:
        records: List[str] = []
        if u.source_nodes.records:
            records = [_s(u.source_nodes.records[i]) for i in range(max(e.code, 0))]
        return records
    if k == n.EVENT_SOURCE_TABLE:
        t = u.source_table
        streams = [source_stream(t.streams[i]) for i in range(max(e.code, 0))] if t.streams else []
        return SourceTable(streams, t.outcome, text)
    return None


def copy_event(e: n.Event) -> Event:
    """A Python copy of everything the record holds (valid only until the next
    rtk_session_next_event() on its session)."""
    data = b""
    if e.kind == n.EVENT_BYTES:
        data = ctypes.string_at(e.bytes, e.length) if e.bytes and e.length else b""
        text = ""
    elif e.kind == n.EVENT_RAW_GGA:
        data = ctypes.string_at(e.text, e.length) if e.text and e.length else b""
        text = data.decode("ascii", "replace")
    elif e.kind in (n.EVENT_STATIC_FILE_LIST, n.EVENT_STATIC_FILE_LIST_ALL):
        text = n.text(e.text, e.length)  # by length: it may hold zero bytes
    else:
        text = n.text(e.text)
    return Event(kind=e.kind, code=e.code, text=text, tag=n.text(e.tag), data=data, payload=_payload(e, text))


__all__ = ["copy_event", "source_stream"]
