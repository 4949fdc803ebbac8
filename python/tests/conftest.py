"""Fixtures: the receiver simulator (rtkhost-sim) on a free loopback port.

RTKHOST_LIBRARY (the shared library) and RTKHOST_SIM (the rtkhost-sim
program) are set by run_tests.sh; tests that need them are skipped without.
Everything listens and connects on 127.0.0.1 only.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
from typing import Iterator, List

import pytest

import rtkhost


def _need(variable: str) -> str:
    value = os.environ.get(variable, "")
    if not value:
        pytest.skip(f"{variable} is not set")
    return value


class Simulator:
    """rtkhost-sim as a child process; port is the loopback port it took."""

    def __init__(self, *options: str) -> None:
        program = _need("RTKHOST_SIM")
        self.process = subprocess.Popen(
            [program, "--port", "0", "--nmea-interval", "50", *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not found:
            self.stop()
            raise RuntimeError(f"rtkhost-sim did not start: {line!r}")
        self.port = int(found.group(1))

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()


@pytest.fixture
def library() -> str:
    return _need("RTKHOST_LIBRARY")


@pytest.fixture
def start_sim(library: str) -> Iterator:
    """start_sim(*options) -> a running Simulator, stopped after the test."""
    started: List[Simulator] = []

    def start(*options: str) -> Simulator:
        sim = Simulator(*options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def open_receiver(library: str) -> Iterator:
    """open_receiver(port, **options) -> a Receiver on 127.0.0.1, closed
    after the test."""
    opened: List[rtkhost.Receiver] = []

    def open_(port: int, **options: object) -> rtkhost.Receiver:
        rx = rtkhost.Receiver("127.0.0.1", port, **options)  # type: ignore[arg-type]
        opened.append(rx)
        return rx

    yield open_
    for rx in opened:
        rx.close()


@pytest.fixture(scope="module")
def shared() -> Iterator:
    """One simulator and one connected receiver for a module's read-only
    and sequential tests (the start-up exchange takes about 5 s)."""
    _need("RTKHOST_LIBRARY")
    sim = Simulator()
    rx = rtkhost.Receiver("127.0.0.1", sim.port)
    try:
        rx.connect(timeout=20)
        yield sim, rx
    finally:
        rx.close()
        sim.stop()
