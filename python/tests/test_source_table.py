"""source_table() against a small caster on loopback."""

from __future__ import annotations

import base64
import socket
import threading
import time
from typing import Iterator, List, Optional

import pytest

import rtkhost
from rtkhost import SOURCETABLE_NOT_A_TABLE, SOURCETABLE_REFUSED, SourceTableError

TABLE = (
    "CAS;caster.example;2101;Example;Op;0;DEU;50.1;8.7;0.0.0.0;0;http://example\r\n"
    "STR;MOUNT1;Frankfurt;RTCM 3.2;1004(1),1006(10);2;GPS+GLO;EUREF;DEU;50.09;8.66;1;0;sNTRIP;none;B;N;9600;"
    "extra;more\r\n"
    "STR;SHORT;Place;RTCM 3;;1;GPS;NET;DEU;x;8.0;0;0;gen;none;N\r\n"
    "NET;EUREF;BKG;B;N;http://example;;;\r\n"
    "ENDSOURCETABLE\r\n"
)


class FakeCaster:
    """Answers each request with `reply(request)` and closes; the requests
    are kept."""

    def __init__(self, user: Optional[str] = None, password: str = "", body: Optional[str] = None) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.requests: List[str] = []
        self.credentials = None if user is None else base64.b64encode(f"{user}:{password}".encode()).decode()
        self.body = body
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def reply(self, request: str) -> bytes:
        if self.body is not None:
            return self.body.encode()
        if self.credentials and f"Authorization: Basic {self.credentials}" not in request:
            return b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"
        return f"SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {len(TABLE)}\r\n\r\n{TABLE}".encode()

    def serve(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                request = b""
                while b"\r\n\r\n" not in request:
                    data = conn.recv(4096)
                    if not data:
                        break
                    request += data
                self.requests.append(request.decode("latin-1"))
                conn.sendall(self.reply(self.requests[-1]))

    def close(self) -> None:
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # ends the accept() under way
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)


@pytest.fixture
def caster(library: str) -> Iterator:
    made: List[FakeCaster] = []

    def make(**options: object) -> FakeCaster:
        c = FakeCaster(**options)  # type: ignore[arg-type]
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def test_streams_with_every_field(caster) -> None:
    server = caster()
    streams = rtkhost.source_table("127.0.0.1", server.port)
    assert [s.mount_point for s in streams] == ["MOUNT1", "SHORT"]
    full, short = streams
    assert (full.identifier, full.format, full.format_details, full.carrier, full.nav_system) == (
        "Frankfurt", "RTCM 3.2", "1004(1),1006(10)", 2, "GPS+GLO")
    assert (full.network, full.country, full.latitude, full.longitude) == ("EUREF", "DEU", 50.09, 8.66)
    assert (full.nmea_required, full.network_solution, full.generator, full.compression) == (
        True, False, "sNTRIP", "none")
    assert (full.authentication, full.fee, full.bitrate, full.misc) == ("B", False, 9600, "extra;more")
    assert full.line.startswith("STR;MOUNT1;") and full.line.endswith(";extra;more")
    # The shortest line taken: the fee and bitrate fields missing, a latitude
    # that is no number.
    assert (short.format, short.nav_system, short.authentication, short.fee, short.bitrate) == (
        "RTCM 3", "GPS", "N", False, -1)
    assert short.latitude != short.latitude and short.longitude == 8.0
    assert "GET / " in server.requests[0] and "Authorization" not in server.requests[0]


def test_credentials_and_refusals(caster) -> None:
    server = caster(user="surveyor", password="s3cret")
    with pytest.raises(SourceTableError) as refused:
        rtkhost.source_table("127.0.0.1", server.port)
    assert refused.value.outcome == SOURCETABLE_REFUSED
    assert "401" in refused.value.status_line
    assert len(rtkhost.source_table("127.0.0.1", server.port, "surveyor", "s3cret")) == 2

    table = rtkhost.fetch_source_table("127.0.0.1", server.port, "surveyor", "wrong")
    assert (table.outcome, table.streams) == (SOURCETABLE_REFUSED, [])

    binary = caster(body="ICY 200 OK\r\n\r\n\xd3\x00\x13")
    with pytest.raises(SourceTableError) as not_a_table:
        rtkhost.source_table("127.0.0.1", binary.port)
    assert not_a_table.value.outcome == SOURCETABLE_NOT_A_TABLE
    with pytest.raises(SourceTableError):
        rtkhost.source_table("127.0.0.1", server.port, "user:colon", "x")


def test_unreachable_caster(library: str) -> None:
    # A port taken but not listening: connections to it are refused.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        started = time.monotonic()
        with pytest.raises(SourceTableError) as unreachable:
            rtkhost.source_table("127.0.0.1", port, timeout=20)
    assert time.monotonic() - started < 10
    assert unreachable.value.code == 1012 and unreachable.value.outcome is None
    assert "refused" in str(unreachable.value)
