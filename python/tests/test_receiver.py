"""Receiver against the simulator on loopback: connect, reads, every
configuration with its outcome and read-back, refusals and timeouts, live
data (also with asyncio), several receivers at once."""

from __future__ import annotations

import asyncio
import math
import threading
import time
from typing import Any, Callable, List, Tuple

import pytest

import rtkhost
from rtkhost import (
    CommandRefused,
    ConnectCode,
    ConnectTimeout,
    EventKind,
    LinkMedium,
    NotConnected,
    ReceiverConnectionError,
    RequestTimeout,
    WorkMode,
)


def test_connect_reads_and_handshake_events(start_sim, open_receiver) -> None:
    sim = start_sim()
    rx = open_receiver(sim.port)
    with pytest.raises(NotConnected):
        rx.read_mainframe()
    with rx.events() as events:
        started = time.monotonic()
        rx.connect(timeout=20)
        took = time.monotonic() - started
        assert rx.connected
        kinds = [e.kind for e in events.get_all() if e.kind != EventKind.LOG]
    # The start-up exchange: parameters, data link and base position, then
    # "connect success" after the output commands (4 s and 1 s pauses).
    assert took >= 4.5
    reports = [k for k in kinds if k in (EventKind.MAINFRAME, EventKind.CASTER, EventKind.LOCATION)]
    assert reports == [EventKind.MAINFRAME, EventKind.CASTER, EventKind.LOCATION]
    assert kinds.index(EventKind.CONNECT) > kinds.index(EventKind.LOCATION)

    device = rx.read_mainframe()
    assert device.serial_number and len(device.date) == 8
    link = rx.read_caster()
    assert link.port >= 0 and isinstance(link.mount_point, str)
    base = rx.read_location()
    assert math.isfinite(base.latitude)
    assert isinstance(rx.read_station_number(), str)
    assert rx.read_net_state() == 1
    storage = rx.read_storage()
    assert storage.total >= storage.free > 0
    assert isinstance(rx.read_static_file_state().file_name, str)
    page = rx.read_file_list_page(count=8, offset=16)
    assert len(page) == 4  # 20 recordings at start
    everything = rx.read_file_list()
    assert len(everything) == 20 and everything[16:] == page
    assert all(entry.extension == "DAT" and entry.size >= 0 for entry in everything)

    counters = rx.counters()
    assert counters.connects == 1 and counters.frames >= 4 and counters.sentences > 0
    assert counters.events_dropped == 0


def _configurations() -> List[Tuple[str, Callable[[rtkhost.Receiver], int], Callable[[rtkhost.Receiver], None]]]:
    """(name, configure, check what the receiver reports afterwards)."""

    def base_uhf(rx: rtkhost.Receiver) -> None:
        device, base = rx.read_mainframe(), rx.read_location()
        assert (device.work_mode, device.link_medium) == (WorkMode.BASE, LinkMedium.UHF)
        assert (base.latitude, base.longitude) == pytest.approx((3015.5, 11030.25), abs=1e-4)
        assert (base.setting1, base.setting2, base.setting3, base.setting4) == (1, 2, 3, 4)

    def base_ntrip(rx: rtkhost.Receiver) -> None:
        link = rx.read_caster()
        assert (link.address, link.port, link.user, link.password, link.mount_point) == (
            "127.0.0.2", 2101, "user", "pass", "MOUNT1")
        assert rx.read_mainframe().work_mode == WorkMode.BASE
        assert rx.read_location().latitude == pytest.approx(-3015.5, abs=1e-4)

    def rover_uhf(rx: rtkhost.Receiver) -> None:
        assert rx.read_station_number() == "ST000042"
        device = rx.read_mainframe()
        assert (device.work_mode, device.link_medium) == (WorkMode.ROVER, LinkMedium.UHF)

    def rover_ntrip(rx: rtkhost.Receiver) -> None:
        link = rx.read_caster()
        assert (link.address, link.port, link.user, link.password, link.mount_point) == (
            "127.0.0.3", 2102, "u", "p", "M2")
        device = rx.read_mainframe()
        assert (device.work_mode, device.link_medium) == (WorkMode.ROVER, LinkMedium.NETWORK)

    def static(rx: rtkhost.Receiver) -> None:
        assert rx.read_mainframe().work_mode == WorkMode.STATIC

    def rover_ntrips(rx: rtkhost.Receiver) -> None:
        assert rx.read_caster().mount_point == "M3"
        assert rx.read_mainframe().work_mode == WorkMode.ROVER
        base = rx.read_location()
        assert (base.latitude, base.longitude) == pytest.approx((-3015.5, -11030.25), abs=1e-4)

    def static_ntrip(rx: rtkhost.Receiver) -> None:
        assert rx.read_caster().address == "127.0.0.5"
        assert rx.read_mainframe().work_mode == WorkMode.STATIC_NETWORK
        base = rx.read_location()
        assert (base.setting1, base.setting2, base.setting3, base.setting4) == (4, 3, 2, 1)

    def started(rx: rtkhost.Receiver) -> None:
        assert rx.read_static_file_state().file_name == "PYREC01"
        assert "PYREC01" in [e.name for e in rx.read_file_list()]

    def stopped(rx: rtkhost.Receiver) -> None:
        assert "PYREC01" in [e.name for e in rx.read_file_list()]

    def deleted(rx: rtkhost.Receiver) -> None:
        names = [e.name for e in rx.read_file_list()]
        assert "PYREC01" not in names and len(names) == 20

    return [
        ("baseUHF", lambda rx: rx.set_base_uhf(3015.5, 11030.25, 1.5, 2.5, 3.5, settings=(1, 2, 3, 4)), base_uhf),
        ("baseNtrip",
         lambda rx: rx.set_base_ntrip("127.0.0.2", 2101, "user", "pass", "MOUNT1", -3015.5, 11030.25),
         base_ntrip),
        ("roverUHF", lambda rx: rx.set_rover_uhf("ST000042"), rover_uhf),
        ("roverNtrip", lambda rx: rx.set_rover_ntrip("127.0.0.3", 2102, "u", "p", "M2"), rover_ntrip),
        ("staticWorkMode", lambda rx: rx.set_static_work_mode(), static),
        ("roverNtrips",
         lambda rx: rx.set_rover_ntrips("127.0.0.4", 2103, "u", "p", "M3", -3015.5, -11030.25),
         rover_ntrips),
        ("staticNtrip",
         lambda rx: rx.set_static_ntrip("127.0.0.5", 2104, "u", "p", "M4", 3015.5, 11030.25, settings=(4, 3, 2, 1)),
         static_ntrip),
        ("startStaticFile", lambda rx: rx.start_static_file("PYREC01", 7, 1, 2), started),
        ("stopStaticFile", lambda rx: rx.stop_static_file(), stopped),
        ("deleteStaticFile", lambda rx: rx.delete_static_files(["PYREC01"]), deleted),
    ]


def test_each_configuration_returns_its_outcome_and_reads_back(start_sim, open_receiver) -> None:
    rx = open_receiver(start_sim().port)
    rx.connect(timeout=20)
    with rx.events(kinds=[EventKind.RESULT]) as results:
        for name, configure, check in _configurations():
            assert configure(rx) == 0, name
            check(rx)
        outcomes = [e.text for e in results.get_all()]
    assert outcomes == [name for name, _, _ in _configurations()]
    counters = rx.counters()
    assert counters.outcomes_accepted >= len(outcomes) and counters.outcomes_failed == 0


def test_refusals_raise(start_sim, open_receiver) -> None:
    # The receiver answers every status with 1: outcomes that carry its status
    # byte fail, the others still succeed.
    rx = open_receiver(start_sim("--status", "1").port)
    rx.connect(timeout=20)
    cases: List[Tuple[str, Callable[[], Any], int]] = [
        ("baseUHF", lambda: rx.set_base_uhf(0, 0), 1),
        ("startStaticFile", lambda: rx.start_static_file(""), 1),
        ("deleteStaticFile", lambda: rx.delete_static_files(["REC1"]), 1),
        # Refused by the library before anything is sent.
        ("roverNtrip", lambda: rx.set_rover_ntrip("1" * 32, 2101, "u", "p", "M"), -1),
        ("baseNtrip", lambda: rx.set_base_ntrip("127.0.0.1", 2101, "u" * 32, "p", "M", 0, 0), -1),
        ("deleteStaticFile", lambda: rx.delete_static_files(["NAME00001"]), -1),
    ]
    for outcome, action, status in cases:
        with pytest.raises(CommandRefused) as refused:
            action()
        assert (refused.value.outcome, refused.value.status) == (outcome, status)
    # A refusal leaves nothing behind for the next configuration.
    assert rx.set_rover_ntrip("127.0.0.1", 2101, "u", "p", "M") == 0
    assert rx.set_rover_uhf("1") == 0
    assert rx.read_caster().address == "127.0.0.1"


def test_timeouts_raise(start_sim, open_receiver) -> None:
    sim = start_sim("--withhold", "SetDataLink", "--withhold", "GetDevStorage")
    rx = open_receiver(sim.port)
    rx.connect(timeout=20)
    started = time.monotonic()
    with pytest.raises(RequestTimeout):
        rx.set_rover_ntrip("127.0.0.1", 2101, "u", "p", "M", timeout=1.0)
    with pytest.raises(RequestTimeout):
        rx.read_storage(timeout=1.0)
    assert time.monotonic() - started < 4
    # Later replies are still handled.
    assert rx.read_mainframe().serial_number


def test_a_lost_link_ends_requests_and_comes_back(start_sim, open_receiver) -> None:
    # The receiver drops each connection on its 7th frame: the start-up
    # exchange takes 4, two reads the 5th and 6th (on the next connection the
    # heartbeat takes one).
    rx = open_receiver(start_sim("--drop-after", "7").port)
    rx.connect(timeout=20)
    with rx.events(kinds=[EventKind.CONNECT]) as connects:
        assert rx.read_mainframe().serial_number
        assert rx.read_net_state() == 1
        started = time.monotonic()
        with pytest.raises(NotConnected) as lost:
            rx.read_caster(timeout=8)
        assert lost.value.code == ConnectCode.RECEIVE_FAILED and time.monotonic() - started < 3
        deadline = time.monotonic() + 20
        while not rx.connected and time.monotonic() < deadline:
            time.sleep(0.05)
        assert rx.connected, "the library connects again by itself"
        assert [e.code for e in connects.get_all()] == [ConnectCode.RECEIVE_FAILED, ConnectCode.CONNECT_SUCCESS]
    assert rx.read_mainframe().serial_number
    assert rx.counters().reconnects == 1


def test_connect_failures_raise(start_sim, library: str) -> None:
    # Nobody listens: the attempt fails at once with the transport's reason.
    sim = start_sim()
    port = sim.port
    sim.stop()
    with rtkhost.Receiver("127.0.0.1", port) as rx:
        started = time.monotonic()
        with pytest.raises(ConnectionError) as failed:
            rx.connect(timeout=20)
        assert isinstance(failed.value, ReceiverConnectionError) and not isinstance(failed.value, ConnectTimeout)
        assert failed.value.code == ConnectCode.CONNECT_FAIL
        assert "refused" in failed.value.reason
        assert time.monotonic() - started < 5
        assert not rx.connected

    # The receiver never ends the start-up exchange.
    with rtkhost.Receiver("127.0.0.1", start_sim("--withhold", "GetBaseStation").port) as rx:
        with pytest.raises(ConnectTimeout):
            rx.connect(timeout=6)
        assert not rx.connected
        with pytest.raises(NotConnected):
            rx.read_mainframe()

    # Too long a host name is refused by the library.
    with pytest.raises(ValueError):
        rtkhost.Receiver("h" * 40 + ".invalid", 1)


def test_live_positions_dops_and_errors(start_sim, open_receiver) -> None:
    rx = open_receiver(start_sim().port)
    with rx.positions(timeout=10) as positions, rx.dops(timeout=10) as dops, rx.errors(timeout=10) as errors:
        rx.connect(timeout=20)
        taken = [p for _, p in zip(range(5), positions)]
        dop = next(iter(dops))
        error = next(iter(errors))
    assert len(taken) == 5
    for p in taken:
        assert p.fix_quality > 0 and p.satellites > 0
        assert 0 < p.hdop < 50  # a double all the way
        assert -90 <= p.latitude_degrees <= 90 and -180 <= p.longitude_degrees <= 180
    assert len({p.utc_time for p in taken}) >= 4
    assert dop.pdop > 0 and dop.mode in ("A", "M") and len(dop.satellites) == 12
    assert error.latitude_error >= 0
    # Closed: iteration ends without waiting for more.
    started = time.monotonic()
    list(positions)
    assert positions.closed and time.monotonic() - started < 0.5


def test_two_receivers_at_once_with_asyncio(start_sim, open_receiver) -> None:
    sims = [start_sim(), start_sim()]
    receivers = [open_receiver(s.port) for s in sims]
    threads = [threading.Thread(target=rx.connect, kwargs={"timeout": 20}) for rx in receivers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(rx.connected for rx in receivers)

    async def collect(rx: rtkhost.Receiver, count: int) -> List[rtkhost.Position]:
        got = []
        async for position in rx.positions(timeout=5):
            got.append(position)
            if len(got) == count:
                break
        return got

    async def both() -> Tuple[List[rtkhost.Position], ...]:
        ticks = 0

        async def ticker() -> None:  # the loop stays free while waiting
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        task = asyncio.ensure_future(ticker())
        results = await asyncio.gather(*(collect(rx, 10) for rx in receivers))
        task.cancel()
        assert ticks > 5
        return tuple(results)

    first, second = asyncio.run(both())
    assert len(first) == len(second) == 10

    # Each receiver is its own: a configuration of one leaves the other alone.
    receivers[0].set_rover_uhf("AAAA0001")
    receivers[1].set_rover_uhf("BBBB0002")
    assert [rx.read_station_number() for rx in receivers] == ["AAAA0001", "BBBB0002"]
    receivers[0].close()
    assert receivers[1].read_mainframe().serial_number
    with pytest.raises(rtkhost.RtkError):
        receivers[0].read_mainframe()
