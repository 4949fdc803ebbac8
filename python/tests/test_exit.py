"""The interpreter ends cleanly with receivers still open: a child
interpreter, with a time limit, connects and leaves without closing."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import rtkhost

CHILD = textwrap.dedent(
    """
    import sys, threading
    import rtkhost

    scenario, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
    receivers = [rtkhost.Receiver("127.0.0.1", port) for port in ports]
    connecting = [threading.Thread(target=rx.connect, kwargs={"timeout": 20}) for rx in receivers]
    for t in connecting:
        t.start()
    for t in connecting:
        t.join()
    if not all(rx.connected for rx in receivers):
        sys.exit("not connected")
    if scenario == "iterating":
        # A thread waits for positions for ever (in select) as the interpreter ends.
        seen = threading.Event()
        def follow():
            for _ in receivers[0].positions():
                seen.set()
        threading.Thread(target=follow, daemon=True).start()
        if not seen.wait(10):
            sys.exit("no position")
    if scenario == "one_closed":
        receivers[0].close()
        assert receivers[1].read_mainframe().serial_number
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize("scenario, receivers", [("connected", 1), ("iterating", 1), ("one_closed", 2)])
def test_interpreter_exits_with_a_receiver_open(start_sim, tmp_path: Path, scenario: str, receivers: int) -> None:
    ports = [str(start_sim().port) for _ in range(receivers)]
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = dict(os.environ)
    env["PYTHONPATH"] = str(Path(rtkhost.__file__).resolve().parents[1])
    child = subprocess.Popen(
        [sys.executable, str(script), scenario, *ports], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
        text=True,
    )
    try:
        assert child.stdout is not None
        output = []
        exiting_at = None
        deadline = time.monotonic() + 45
        for line in child.stdout:
            output.append(line)
            if line.strip() == "exiting":
                exiting_at = time.monotonic()
            assert time.monotonic() < deadline
        status = child.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    text = "".join(output)
    assert exiting_at is not None, text
    assert status == 0, text
    assert time.monotonic() - exiting_at < 3, text
    assert "Traceback" not in text and "Exception ignored" not in text, text
