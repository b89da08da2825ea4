"""The package over a plug-in whose capture blocks: waits keep their word, exits do not crash.

Each case runs in an interpreter of its own, over a copy of the built library with the scriptable
fixture plug-in alone in its plug-in folder; the child scripts the fixture through its control
exports (the same file the library loaded, so one instance of its state)."""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import run_python

PRELUDE = """
import ctypes, sys, threading, time
import quorlyncap
fixture = ctypes.CDLL({fixture!r})
fixture.fixtureSet.argtypes = [ctypes.c_char_p, ctypes.c_int32]
fixture.fixtureGet.argtypes = [ctypes.c_char_p]
fixture.fixtureWaitBlocked.argtypes = [ctypes.c_int32, ctypes.c_int32]
fixture.fixtureRelease.argtypes = [ctypes.c_int32]
def script(**values):
    for key, value in values.items():
        fixture.fixtureSet(key.replace("_", ".").encode(), value)
"""


@pytest.fixture
def layout(tmp_path):
    """A library with the fixture plug-in beside it: (environment for a child, fixture's path)."""
    folder = tmp_path / "lib" / "QuorlynSensors"
    folder.mkdir(parents=True)
    library = tmp_path / "lib" / "libQuorlynCap.so.5"
    shutil.copy(os.environ["QUORLYNCAP_LIBRARY"], library)
    fixture = folder / "fixture.so"
    shutil.copy(os.environ["QCAP_FIXTURE_PLUGIN"], fixture)
    return dict(os.environ, QUORLYNCAP_LIBRARY=str(library)), str(fixture)


def run(layout, body, timeout=30):
    environment, fixture = layout
    child = run_python(PRELUDE.format(fixture=fixture) + body, env=environment)
    out, err = child.communicate(timeout=timeout)
    return child.returncode, out, err


def test_size_as_the_library_reads_it(layout):
    # The fixture answers codes 1 and 2 through sensorGetParameterEx, as the library reads them at
    # open; its sensorGetParameter gives code + 1000.
    code, out, err = run(layout, """
script(width=24, height=12)
with quorlyncap.Library() as lib, lib.open(0) as device:
    print(device.width, device.height, device.capture(timeout=5).shape)
""")
    assert code == 0, err
    assert out.split() == ["24", "12", "(12,", "24)"]


# The capture thread is inside the plug-in's capture (blocked until released) and holds the
# device's lock: a capture with a timeout ends within it, and an image that was ready before
# the block is handed out at once.
def test_capture_keeps_its_timeout_while_the_plug_in_blocks(layout):
    code, out, err = run(layout, """
script(capture=0)
with quorlyncap.Library() as lib:
    device = lib.open(0)
    script(capture=1)
    first = device.capture(timeout=5)
    script(capture_block=1)
    assert fixture.fixtureWaitBlocked(1, 5000) == 1
    for timeout in (0, 0.05, 0.3):
        started = time.monotonic()
        try:
            device.capture(timeout=timeout)
            print("image")
        except quorlyncap.CaptureTimeoutError:
            print("late", round(time.monotonic() - started - timeout, 3))
    # An image that arrives while a capture waits goes to it.
    taken = []
    waiter = threading.Thread(target=lambda: taken.append(device.capture(timeout=10)))
    waiter.start()
    time.sleep(0.1)
    script(capture_block=0)
    fixture.fixtureRelease(1)
    waiter.join()
    print("next", int(taken[0][0, 4]) == int(first[0, 4]) + 1)
    device.close()
""")
    assert code == 0, err
    lines = out.split("\n")
    for line in lines[:3]:
        assert line.startswith("late "), out
        assert float(line.split()[1]) < 0.1, out
    assert lines[3] == "next True", out


def test_ctrl_c_ends_a_capture_while_the_plug_in_blocks(layout):
    environment, fixture = layout
    child = run_python(PRELUDE.format(fixture=fixture) + """
script(capture_block=1)
lib = quorlyncap.Library()
device = lib.open(0)
assert fixture.fixtureWaitBlocked(1, 5000) == 1
print("waiting", flush=True)
try:
    device.capture()
except KeyboardInterrupt:
    print("interrupted", device.closed, flush=True)
fixture.fixtureRelease(1)
lib.close()
""", env=environment)
    assert child.stdout.readline().strip() == "waiting"
    time.sleep(0.2)
    started = time.monotonic()
    child.send_signal(signal.SIGINT)
    line = child.stdout.readline().strip()
    interrupted = time.monotonic() - started
    out, err = child.communicate(timeout=30)
    assert line == "interrupted True", err
    # The wait ends at once; the close that follows is the library's, bounded by its 2 s.
    assert interrupted < 3, interrupted
    assert child.returncode == 0, err


# A device closed while its plug-in's capture still runs (5 s a call): the close gives up on the
# capture thread after 2 s, and the interpreter leaves while that thread is still inside the
# plug-in. It comes back later, into a process whose interpreter is gone.
@pytest.mark.parametrize("how", ["close", "library-close", "no-close"])
def test_leaving_while_the_plug_in_captures_does_not_crash(layout, how):
    ending = {"close": "device.close()", "library-close": "lib.close()", "no-close": "pass"}[how]
    code, out, err = run(layout, f"""
lib = quorlyncap.Library()
device = lib.open(0)
device.on_image(lambda image: None)
device.capture(timeout=5)
script(capture_sleep=5000)
time.sleep(0.5)
{ending}
print("leaving", flush=True)
""")
    assert out.strip() == "leaving", err
    assert code == 0, (code, err)


# ---- The tool over the same plug-in ------------------------------------------------------------

@pytest.fixture
def tool(layout, tmp_path):
    """The tool beside the layout's library (it finds it as ../lib), or a skip without it."""
    if "QCAP_TOOL" not in os.environ:
        pytest.skip("the tool is not built")
    (tmp_path / "bin").mkdir()
    program = tmp_path / "bin" / "quorlyn-cap"
    shutil.copy(os.environ["QCAP_TOOL"], program)
    return str(program), layout[0]


def start_tool(tool, values, *arguments):
    program, environment = tool
    return subprocess.Popen([program, *arguments], env=dict(environment, QCAP_FIXTURE_VALUES=values),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_tool_capture_keeps_its_timeout_while_the_plug_in_blocks(tool, tmp_path):
    started = time.monotonic()
    child = start_tool(tool, "capture.sleep=8000", "capture", "-d", "0", "-t", "1", "-o", str(tmp_path / "x.pgm"))
    line = child.stderr.readline()
    waited = time.monotonic() - started
    child.communicate(timeout=30)
    assert "no image from device 0 within 1 s" in line
    assert 1 <= waited < 1.5, waited
    assert child.returncode == 1


def test_tool_ctrl_c_ends_a_capture_while_the_plug_in_blocks(tool, tmp_path):
    child = start_tool(tool, "capture.sleep=8000", "capture", "-d", "0", "-t", "0", "-o", str(tmp_path / "x.pgm"))
    time.sleep(1.0)     # the capture thread is inside its first plug-in capture by now
    started = time.monotonic()
    child.send_signal(signal.SIGINT)
    line = child.stderr.readline()
    interrupted = time.monotonic() - started
    child.communicate(timeout=30)
    assert "interrupted" in line
    assert interrupted < 0.5, interrupted
    assert child.returncode == 130
