"""The package without a receiver: the ctypes declarations against the C
header, copying event records, parsing, and what repr() shows."""

from __future__ import annotations

import ctypes
import math
import shutil
import subprocess
from pathlib import Path

import pytest

from rtkhost import _native as n
from rtkhost._events import copy_event
from rtkhost.reports import (
    DataLink,
    Event,
    EventKind,
    FileEntry,
    Position,
    ddmm_to_degrees,
    parse_file_list,
)

HEADER_DIR = Path(__file__).resolve().parents[2] / "api"

# ctypes declaration -> the C type it mirrors.
STRUCTS = {
    n.SessionConfig: "rtk_session_config",
    n.Gga: "rtk_gga",
    n.Gsa: "rtk_gsa",
    n.Gst: "rtk_gst",
    n.Mainframe: "rtk_mainframe",
    n.Caster: "rtk_caster",
    n.Location: "rtk_location",
    n.StaticFile: "rtk_static_file",
    n.DevStorage: "rtk_dev_storage",
    n.Event: "rtk_event",
    n.Counters: "rtk_counters",
    n.RtkSourceStream: "RtkSourceStream",
}


def test_declarations_match_the_header(tmp_path: Path) -> None:
    """Every field of every record at the offset and with the size the C
    compiler gives it (a wrong type shifts every later field)."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler or not (HEADER_DIR / "rtkhost_session.h").exists():
        pytest.skip("no C compiler or no header")
    lines = []
    expected = {}
    for struct, c_name in STRUCTS.items():
        lines.append(f'printf("{c_name} %zu %zu\\n", sizeof({c_name}), (size_t)0);')
        expected[c_name] = (ctypes.sizeof(struct), 0)
        for field, _ in struct._fields_:
            key = f"{c_name}.{field}"
            member = getattr(struct, field)
            expected[key] = (member.offset, member.size)
            lines.append(
                f'printf("{key} %zu %zu\\n", offsetof({c_name}, {field}), sizeof((({c_name}*)0)->{field}));'
            )
    for field in ("records",):
        lines.append(f'printf("source_nodes.{field} %zu\\n", offsetof(rtk_event, u.source_nodes.{field}));')
        expected[f"source_nodes.{field}"] = (n.Event.u.offset + n.SourceNodes.records.offset,)
    for field in ("streams", "outcome"):
        lines.append(f'printf("source_table.{field} %zu\\n", offsetof(rtk_event, u.source_table.{field}));')
        expected[f"source_table.{field}"] = (n.Event.u.offset + getattr(n.SourceTable, field).offset,)
    source = tmp_path / "layout.c"
    source.write_text(
        "#include <stddef.h>\n#include <stdio.h>\n#include \"rtkhost_session.h\"\n"
        "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n"
    )
    program = tmp_path / "layout"
    subprocess.run([compiler, "-I", str(HEADER_DIR), "-o", str(program), str(source)], check=True)
    output = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    actual = {}
    for line in output.splitlines():
        key, *numbers = line.split()
        actual[key] = tuple(int(x) for x in numbers)
    mismatches = {k: (expected[k], actual.get(k)) for k in expected if actual.get(k) != expected[k]}
    assert not mismatches


@pytest.mark.parametrize(
    "value, hemisphere, degrees",
    [
        (3015.5, "N", 30 + 15.5 / 60),
        (3015.5, "S", -(30 + 15.5 / 60)),
        (11030.25, "E", 110 + 30.25 / 60),
        (11030.25, "W", -(110 + 30.25 / 60)),
        (-11030.25, "", -(110 + 30.25 / 60)),
        (59.999, "N", 59.999 / 60),
        (0.0, "N", 0.0),
    ],
)
def test_ddmm_to_degrees(value: float, hemisphere: str, degrees: float) -> None:
    assert ddmm_to_degrees(value, hemisphere) == pytest.approx(degrees, abs=1e-12)


@pytest.mark.parametrize(
    "listing, entries",
    [
        ("", []),
        (
            "REC00001.DAT,2026-12-13 10:00:02,1024;00.DAT,1980-01-01 00:00:00,-1",
            [
                FileEntry("REC00001", "DAT", "2026-12-13 10:00:02", 1024),
                FileEntry("00", "DAT", "1980-01-01 00:00:00", -1),
            ],
        ),
        # A name holding a zero byte and one holding ',' are kept whole.
        ("A\0B.DAT,2026-01-02 03:04:05,7", [FileEntry("A\0B", "DAT", "2026-01-02 03:04:05", 7)]),
        ("A,B.DAT,2026-01-02 03:04:05,7", [FileEntry("A,B", "DAT", "2026-01-02 03:04:05", 7)]),
        # Entries without the three fields or with a size that is no number are skipped.
        ("garbage;X.DAT,2026-01-02 03:04:05,big;Y.DAT,2026-01-02 03:04:05,1",
         [FileEntry("Y", "DAT", "2026-01-02 03:04:05", 1)]),
    ],
)
def test_parse_file_list(listing: str, entries: list) -> None:
    assert parse_file_list(listing) == entries


def test_file_entry_names_and_times() -> None:
    entry = FileEntry("REC1", "DAT", "2026-12-13 10:00:02", 1)
    assert entry.file_name == "REC1.DAT"
    assert entry.when is not None and (entry.when.year, entry.when.second) == (2026, 2)
    assert FileEntry("REC1", "DAT", "0000-00-00 00:00:00", 1).when is None


def test_the_password_is_never_shown() -> None:
    link = DataLink("127.0.0.1", 2101, "user", "s3cr3t-pw", "MOUNT", 0)
    assert link.password == "s3cr3t-pw"
    for shown in (repr(link), str(link), repr(Event(EventKind.CASTER, payload=link)), repr([link])):
        assert "s3cr3t-pw" not in shown
        assert "user" in shown and "MOUNT" in shown
    assert "password=''" in repr(DataLink("a", 1, "u", "", "m", 0))


def _record(kind: int) -> n.Event:
    record = n.Event()
    record.kind = kind
    record.text = ctypes.cast(ctypes.c_char_p(b""), ctypes.c_void_p).value
    record.tag = record.text
    return record


def test_copy_event_reads_every_field_of_the_record() -> None:
    keep = []  # the buffers the records point at

    def buffer(data: bytes) -> int:
        b = ctypes.create_string_buffer(data, len(data) + 1)
        keep.append(b)
        return ctypes.addressof(b)

    gga = _record(n.EVENT_GGA)
    g = gga.u.gga
    g.utc_time, g.north_south, g.east_west = b"123519.00", b"N", b"W"
    g.latitude, g.longitude, g.hdop, g.altitude = 3015.5, 11030.25, 0.9, 12.5
    g.fix_quality, g.satellites, g.diff_age, g.diff_station = 4, 12, 1, 42
    position = copy_event(gga).payload
    assert isinstance(position, Position)
    assert (position.utc_time, position.fix_quality, position.satellites, position.diff_station) == (
        "123519.00", 4, 12, 42)
    assert position.hdop == 0.9  # a double all the way (never a float read as a double)
    assert position.longitude_degrees < 0

    # GSA mode and fix are single characters, not terminated texts.
    gsa = _record(n.EVENT_GSA)
    gsa.u.gsa.mode = buffer(b"AXYZ")
    gsa.u.gsa.fix = buffer(b"3QRS")
    gsa.u.gsa.satellites[:] = list(range(1, 13))
    gsa.u.gsa.pdop = 1.5
    dops = copy_event(gsa).payload
    assert (dops.mode, dops.fix, dops.satellites[11], dops.pdop) == ("A", "3", 12, 1.5)

    # A listing is read by its length: zero bytes inside it are kept.
    listing = b"A\0B.DAT,2026-01-02 03:04:05,7;C.DAT,2026-01-02 03:04:05,8"
    page = _record(n.EVENT_STATIC_FILE_LIST)
    page.text, page.length, page.code = buffer(listing), len(listing), 2
    event = copy_event(page)
    assert [e.name for e in event.payload] == ["A\0B", "C"] and event.code == 2

    received = _record(n.EVENT_BYTES)
    received.bytes, received.length = buffer(b"\x00\x01$$"), 4
    assert copy_event(received).data == b"\x00\x01$$"

    log = _record(n.EVENT_LOG)
    log.tag, log.text = buffer(b"transport"), buffer(b"Connect failed(-1)")
    assert (copy_event(log).tag, copy_event(log).text) == ("transport", "Connect failed(-1)")

    streams = (n.RtkSourceStream * 2)()
    for i, stream in enumerate(streams):
        for name, kind in n.RtkSourceStream._fields_:
            if kind is ctypes.c_char_p:
                setattr(stream, name, b"")
        stream.mountPoint = b"M%d" % i
        stream.latitude = math.nan
        stream.nmeaRequired, stream.fee = 1, b"Y"
    table = _record(n.EVENT_SOURCE_TABLE)
    table.code, table.text = 2, buffer(b"SOURCETABLE 200 OK")
    table.u.source_table.streams = streams
    table.u.source_table.outcome = 0
    result = copy_event(table).payload
    assert [s.mount_point for s in result.streams] == ["M0", "M1"]
    assert result.status_line == "SOURCETABLE 200 OK" and result.outcome == 0
    assert result.streams[0].nmea_required and result.streams[0].fee and math.isnan(result.streams[0].latitude)
