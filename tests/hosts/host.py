"""A Python ctypes host of the shared library, run by hosts_test as a child
process: one host situation per run, the same names as the C host's.

Usage: python3 host.py LIBRARY SCENARIO DEVICE_PORT CASTER_PORT

Scenarios whose name starts with "exit_" end the interpreter with the
library running (no unInit): the interpreter shuts down while library threads
call into it. Prints "exiting" right before the script ends and "FAIL: ..."
for a broken expectation (exit status 1). Every wait is bounded.
"""
import ctypes
import sys
import threading
import time

LIB, SCENARIO, DEVICE_PORT, CASTER_PORT = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

lib = ctypes.CDLL(LIB)
ConnectCallBack = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int32)
ReceiveBytes = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32)
GGACallBack = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_double, ctypes.c_char_p, ctypes.c_double,
                               ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_float,
                               ctypes.c_double, ctypes.c_double, ctypes.c_int32, ctypes.c_int32)
lib.setDeviceAddress.argtypes = [ctypes.c_char_p, ctypes.c_uint16]
lib.getSourceNode.argtypes = [ctypes.c_char_p, ctypes.c_int32]
for name in ("init", "unInit", "getSourceNode"):
    getattr(lib, name).restype = ctypes.c_int32

failures = []
state = {"success": 0, "gga": 0, "device_bytes": 0, "caster_bytes": 0, "caster_up": 0, "caster_done": 0,
         "after_disconnect": 0, "disconnected": False}
hooks = {}
flags = {name: threading.Event() for name in ("a", "b", "device_in", "caster_in")}


def fail(what):
    print("FAIL:", what, flush=True)
    failures.append(what)


def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def expect_quick(what, started, bound):
    took = time.monotonic() - started
    print(f"{what} took {took * 1000:.0f} ms", flush=True)
    if took > bound:
        fail(what)


# The caster's bytes arrive on the receive-bytes callback too, on the same I/O
# thread as the device's: they are told apart by state. Bytes while a caster
# request is under way and the device was never connected are the caster's
# (the scenarios that count caster bytes run that way).
def caster_bytes_now():
    return state["caster_up"] > state["caster_done"] and state["success"] == 0


@ConnectCallBack
def on_connect(message, code):
    key = {1000: "success", 1010: "caster_up", 1011: "caster_done"}.get(code)
    if key:
        state[key] += 1
    if code in hooks:
        hooks[code]()


@ReceiveBytes
def on_bytes(data, length):
    if caster_bytes_now():
        state["caster_bytes"] += length > 0
        return
    if state["disconnected"]:
        state["after_disconnect"] += 1
    state["device_bytes"] += 1
    if "device_bytes" in hooks:
        hooks["device_bytes"]()


@GGACallBack
def on_gga(*_):
    if state["disconnected"]:
        state["after_disconnect"] += 1
    state["gga"] += 1
    if "gga" in hooks:
        hooks["gga"]()


def connect_to_device():
    lib.setDeviceAddress(b"127.0.0.1", DEVICE_PORT)
    lib.connectDevice()


def wait_streaming():
    if not wait_until(lambda: state["gga"] >= 3, 20):
        fail("no GGA within 20 s")


def once(flag, action):
    def hook():
        if not flags[flag].is_set():
            flags[flag].set()
            action()
    return hook


# ---- Scenarios ---------------------------------------------------------------

def exit_idle():
    pass


def exit_connecting():
    connect_to_device()
    time.sleep(0.3)


def exit_connected():
    connect_to_device()
    time.sleep(0.5)


def exit_streaming():
    connect_to_device()
    wait_streaming()


def exit_listing():
    lib.getSourceNode(b"127.0.0.1", CASTER_PORT)
    if not wait_until(lambda: state["caster_bytes"] >= 2, 10):
        fail("the caster's reply did not start")


def exit_inside_callback():
    hooks["gga"] = once("a", lambda: time.sleep(10))
    connect_to_device()
    if not flags["a"].wait(20):
        fail("no GGA within 20 s")


def exit_from_callback():
    def leave():
        print("exiting", flush=True)
        ctypes.CDLL(None).exit(0)
    hooks["gga"] = once("a", leave)
    connect_to_device()
    time.sleep(20)
    fail("exit() from the callback did not end the process")


def uninit_pair():
    result = []

    def in_callback():
        time.sleep(0.02)
        lib.unInit()
        result.append(lib.init())
        flags["b"].set()
    hooks["device_bytes"] = once("a", in_callback)
    connect_to_device()
    if not flags["a"].wait(20):
        fail("no receive callback within 20 s")
    started = time.monotonic()
    lib.unInit()
    expect_quick("unInit against unInit and init in a callback", started, 1.5)
    if not flags["b"].wait(2) or result != [0]:
        fail("init in the callback")


# The device's and the caster's callbacks run on the one I/O thread, one after
# the other: a GGA callback (the device's only) calls getSourceNode while a
# dripping request is under way, ending it; the new request's connect
# callback (the caster's only) calls disConnectDevice while the device streams.
def caster_pair():
    def device_side():
        lib.getSourceNode(b"127.0.0.1", CASTER_PORT)
        flags["a"].set()

    def caster_side():
        if flags["device_in"].is_set() and not flags["caster_in"].is_set():
            flags["caster_in"].set()
            lib.disConnectDevice()
            flags["b"].set()
    hooks["gga"] = once("device_in", device_side)
    hooks[1010] = caster_side
    lib.getSourceNode(b"127.0.0.1", CASTER_PORT)
    connect_to_device()
    if not flags["a"].wait(20):
        fail("getSourceNode in the device callback did not return")
    if not flags["b"].wait(5):
        fail("disConnectDevice in the caster callback did not return")


def init_from_callback():
    result = []

    def in_callback():
        lib.unInit()
        result.append(lib.init())
        flags["b"].set()
    hooks["device_bytes"] = once("a", in_callback)
    connect_to_device()
    if not flags["b"].wait(20) or result != [0]:
        fail("init after unInit in a callback did not return 0")
    lib.getSourceNode(b"127.0.0.1", CASTER_PORT)
    if not wait_until(lambda: state["caster_done"] >= 1, 10):
        fail("no caster listing after init in a callback")


def disconnect_in_sentence_callback():
    def disconnect():
        lib.disConnectDevice()
        state["disconnected"] = True
    hooks["gga"] = once("a", disconnect)
    connect_to_device()
    if not flags["a"].wait(20):
        fail("no GGA within 20 s")
    time.sleep(0.3)
    print("events after disConnectDevice returned:", state["after_disconnect"], flush=True)
    if state["after_disconnect"]:
        fail("the rest of the block was delivered")


def unload_reenter():
    import _ctypes
    def again():
        lib.getSourceNode(b"127.0.0.1", CASTER_PORT)
        time.sleep(0.1)  # still inside the callback when the library is unloaded
    hooks[1011] = again
    lib.getSourceNode(b"127.0.0.1", CASTER_PORT)
    if not wait_until(lambda: state["caster_done"] >= 5, 5):
        fail("only %d caster rounds" % state["caster_done"])
    lib.unInit()
    _ctypes.dlclose(lib._handle)
    time.sleep(0.5)  # a library thread still running would crash by now


def resolver_never_answers():
    lib.setDeviceAddress(b"receiver.example", 4545)
    lib.connectDevice()
    started = time.monotonic()
    lib.getSourceNode(b"caster.example", 2101)
    expect_quick("getSourceNode", started, 0.3)
    time.sleep(0.5)
    started = time.monotonic()
    lib.disConnectDevice()
    lib.unInit()
    expect_quick("disConnectDevice and unInit during look-ups", started, 1.0)


class _SlowTeardown:
    """Makes interpreter shutdown take a while, as a big program's does: the
    library's threads call back into the ending interpreter meanwhile. Its
    name makes it go first, while the callbacks still exist."""

    def __del__(self):
        time.sleep(0.5)


if SCENARIO.startswith("exit_"):
    _slow_teardown = _SlowTeardown()

lib.setConnectCallBack(on_connect)
lib.setReceiveBytes(on_bytes)
lib.setGGACallBack(on_gga)
if lib.init() != 0:
    sys.exit(3)
globals()[SCENARIO]()
if not SCENARIO.startswith("exit_") and SCENARIO != "unload_reenter":
    lib.unInit()
print("exiting", flush=True)
sys.exit(1 if failures else 0)
