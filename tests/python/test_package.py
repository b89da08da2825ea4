"""The Python package over the built library, with the simulated and stored-images plug-ins."""
import gc
import itertools
import json
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import quorlyncap
from quorlyncap import _native
from quorlyncap.errors import error_for
from conftest import (EVERY_CAPTURE_A_TOUCH, STORED_IMAGES_FOLDER, STORED_IMAGES_PAUSE_FRAMES, STORED_IMAGES_TOUCH_FRAMES,
                      SIMULATED_LARGE, SIMULATED_SMALL, SIM_TOUCH_FRAMES, STORED_IMAGES, c_reference, run_python)


def configure(device, parameters):
    for code, value in parameters.items():
        device.set(code, value)


def threads_of_process():
    return len(os.listdir("/proc/self/task"))


def wait_until(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


# ---- Enumeration and images equal to the C API's ------------------------------------------------

def test_devices_and_info(lib):
    entries = lib.devices()
    assert [e.index for e in entries] == [0, 1, 2]
    assert entries[0] == quorlyncap.DeviceEntry(0, 256, 360, "Simulated sensor 256x360", "sim-256x360")
    assert lib.find("sim-640x480") == SIMULATED_LARGE and lib.find("no-such-key") is None
    assert lib.key(SIMULATED_SMALL) == "sim-256x360"
    assert entries[2].text.startswith("Replay of ")
    info = lib.info(SIMULATED_LARGE)
    assert info[:4] == b"QSIM" and b"Simulated sensor 640x480" in info
    assert lib.version == quorlyncap._version.LIBRARY_VERSION


def test_readers_plugged_in_and_out(tmp_path):
    # In a process of its own: the simulated plug-in reads its device file at its first count.
    devices = tmp_path / "devices.txt"
    devices.write_text("256x360 sim-a\n")
    code = f"""
import pathlib, threading, quorlyncap
changed = threading.Event()
with quorlyncap.Library() as lib:
    lib.on_devices_changed(changed.set)
    assert [e.key for e in lib.devices()][:1] == ["sim-a"]
    device = lib.open(lib.find("sim-a"))
    pathlib.Path({str(devices)!r}).write_text("640x480 sim-b\\n256x360 sim-a\\n")
    assert changed.wait(10)
    assert lib.find("sim-a") == 1 and lib.find("sim-b") == 0
    assert device.width == 256
    device.close()
print("ok")
"""
    child = run_python(code, env=dict(os.environ, QUORLYNCAP_SIMULATED=str(devices)))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0 and out.strip() == "ok", err


@pytest.mark.parametrize("index,name,expected", [
    (SIMULATED_LARGE, "width", quorlyncap.ParameterInfo(1, "width", "integer", True, 640, 640, 640, "pixels", "image width")),
    (SIMULATED_SMALL, "touch-frames", (SIM_TOUCH_FRAMES, "touch-frames", "integer", False, 1, 1000, 3, "captures")),
    (STORED_IMAGES, "folder", (STORED_IMAGES_FOLDER, "folder", "text", False, 0, 259, "replay (in the plug-in folder)", "")),
])
def test_parameters_as_the_plug_in_describes_them(lib, index, name, expected):
    with lib.open(index) as device:
        described = device.parameters()
        assert [p.name for p in described].count(name) == 1
        assert tuple(device.parameter(name))[:len(expected)] == tuple(expected)
        with pytest.raises(KeyError, match="has no parameter 'frob' \\(it has width, height, "):
            device.parameter("frob")
    with pytest.raises(quorlyncap.InvalidHandleError):
        device.parameters()


def test_parameters_by_short_name(lib):
    with lib.open(SIMULATED_SMALL) as device:
        device.set("touch-frames", 7)
        assert device.get("touch-frames") == 7 == device.get(SIM_TOUCH_FRAMES)
        assert device.get_bytes("width")[:4] == (256).to_bytes(4, "little")
        with pytest.raises(KeyError, match="has no parameter 'frob'"):
            device.get("frob")
        with pytest.raises(TypeError, match="its code \\(an int\\) or its short name \\(a str\\), not float 1.0"):
            device.get(1.0)


def test_parameter_fields_are_named_as_in_the_tools_json(lib):
    if "QCAP_TOOL" not in os.environ:
        pytest.skip("the tool is not built")
    out = subprocess.run([os.environ["QCAP_TOOL"], "params", "-d", str(STORED_IMAGES), "--json"], check=True,
                         capture_output=True, text=True).stdout
    expected = json.loads(out)["parameters"]
    with lib.open(STORED_IMAGES) as device:
        described = device.parameters()
    assert len(described) == len(expected) and {"integer", "text"} <= {p.type for p in described}
    for item, info in zip(expected, described):
        for key, value in item.items():
            assert getattr(info, key) == value, (info.name, key)
        assert info.read_only == info.readOnly   # the older name


@pytest.mark.parametrize("index,call,message", [
    (SIMULATED_SMALL, lambda d: d.set("touch-frames", 0),
     r"^sensorSetParameter failed: SENSOR_ERR_INVALID_PARAM \(-2\): touch-frames must be 1 to 1000$"),
    (SIMULATED_SMALL, lambda d: d.set_bytes(SIM_TOUCH_FRAMES, b"\5\0\0"),
     r"^sensorSetParameterEx failed: [^:]*: touch-frames must be 1 to 1000$"),
    (SIMULATED_SMALL, lambda d: d.set("width", 5), r": width is read-only$"),
    (STORED_IMAGES, lambda d: d.set_bytes("folder", b"a" * 300), r": folder must be at most 259 bytes$"),
    (SIMULATED_SMALL, lambda d: d.set(0x999, 1), r"^sensorSetParameter failed: SENSOR_ERR_INVALID_PARAM \(-2\)$"),
])
def test_a_refused_value_names_what_the_parameter_accepts(lib, index, call, message):
    with lib.open(index) as device, pytest.raises(quorlyncap.InvalidParameterError, match=message):
        call(device)


@pytest.mark.parametrize("call,error,message", [
    (lambda lib: lib.open("0"), TypeError, "index as an int, not str '0'"),
    (lambda lib: lib.open(True), TypeError, "not bool"),
    (lambda lib: lib.open(16), quorlyncap.InvalidParameterError, "device index 16 is not 0 to 15"),
    (lambda lib: lib.open(-1), quorlyncap.InvalidParameterError, "device index -1"),
])
def test_open_refuses_what_is_no_index(lib, call, error, message):
    with pytest.raises(error, match=message):
        call(lib)


@pytest.mark.parametrize("timeout", [-1, -0.5, float("nan"), "10"])
def test_capture_refuses_a_timeout_that_is_no_time(lib, timeout):
    with lib.open(SIMULATED_SMALL) as device:
        with pytest.raises(ValueError, match="timeout must be seconds"):
            device.capture(timeout=timeout)


@pytest.mark.parametrize("index,shape", [(SIMULATED_SMALL, (360, 256)), (SIMULATED_LARGE, (480, 640))])
def test_capture_and_images_equal_the_c_api(lib, index, shape):
    expected = c_reference(index, 3, shape, EVERY_CAPTURE_A_TOUCH)
    with lib.open(index) as device:
        assert (device.height, device.width) == shape
        configure(device, EVERY_CAPTURE_A_TOUCH)
        first = device.capture(timeout=10)
        assert first.dtype == np.uint8 and first.shape == shape
        rest = []
        for image in device.images(timeout=10):
            rest.append(image)
            if len(rest) == 2:
                break
    for got, want in zip([first] + rest, expected):
        np.testing.assert_array_equal(got, want)


def write_pgm(path, pixels):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (pixels.shape[1], pixels.shape[0]) + pixels.tobytes())


@pytest.fixture
def stored_images(lib, tmp_path):
    """The stored-images device, pointed at a folder of two images (and back afterwards)."""
    rng = np.random.default_rng(7)
    pictures = [rng.integers(0, 256, (24, 32), dtype=np.uint8) for _ in range(2)]
    for name, pixels in zip(("a.pgm", "b.pgm"), pictures):
        write_pgm(tmp_path / name, pixels)
    with lib.open(STORED_IMAGES) as device:
        device.set_bytes(STORED_IMAGES_FOLDER, str(tmp_path).encode())
        assert device.get_bytes(STORED_IMAGES_FOLDER) == str(tmp_path).encode() + b"\0"
    yield pictures
    with lib.open(STORED_IMAGES) as device:
        device.set_bytes(STORED_IMAGES_FOLDER, b"")


def test_a_folder_set_on_an_open_device_says_to_open_it_again(lib, tmp_path):
    # Opened on an empty folder (0 x 0), then pointed at images: the library keeps the size it
    # read at the open, so capture() says what to do instead of waiting in vain.
    empty, full = tmp_path / "empty", tmp_path / "full"
    empty.mkdir()
    full.mkdir()
    write_pgm(full / "a.pgm", np.full((24, 32), 9, dtype=np.uint8))
    try:
        with lib.open(STORED_IMAGES) as device:
            device.set_bytes(STORED_IMAGES_FOLDER, str(empty).encode())
        cases = [
            (str(empty), f"\\(0 x 0\\): the folder {empty} holds no \\*.png, \\*.pgm, \\*.fir or \\*.ansi file"),
            (str(tmp_path / "gone"), f"the folder {tmp_path / 'gone'} does not exist"),
            (str(full), f"the folder is now {full}; the library reads a device's size once, when it is opened: "
                        "after setting .*close the device and open it again"),
        ]
        for folder, message in cases:
            with lib.open(STORED_IMAGES) as device:
                assert (device.width, device.height) == (0, 0)
                device.set_bytes(STORED_IMAGES_FOLDER, folder.encode())
                started = time.monotonic()
                with pytest.raises(quorlyncap.OperationFailedError, match=f"device {STORED_IMAGES} reports no "
                                   f"usable image size .*{message}"):
                    device.capture(timeout=30)
                assert time.monotonic() - started < 5, folder
            with lib.open(STORED_IMAGES) as device:   # the folder set last is the empty one again
                device.set_bytes(STORED_IMAGES_FOLDER, str(empty).encode())
        with lib.open(STORED_IMAGES) as device:
            device.set_bytes(STORED_IMAGES_FOLDER, str(full).encode())
        with lib.open(STORED_IMAGES) as device:   # as the message says: opened again, it serves them
            assert (device.width, device.height) == (32, 24)
            assert device.capture(timeout=10)[0, 0] == 9
    finally:
        with lib.open(STORED_IMAGES) as device:
            device.set_bytes(STORED_IMAGES_FOLDER, b"")


def test_stored_images_come_back_unchanged(lib, stored_images):
    with lib.open(STORED_IMAGES) as device:   # opened again: the size of the new folder's images
        assert (device.height, device.width) == (24, 32)
        device.set(STORED_IMAGES_TOUCH_FRAMES, 1)
        device.set(STORED_IMAGES_PAUSE_FRAMES, 0)
        got = [device.capture(timeout=10) for _ in range(3)]
    for image, want in zip(got, [stored_images[0], stored_images[1], stored_images[0]]):
        np.testing.assert_array_equal(image, want)


# ---- The callback -------------------------------------------------------------------------------

def test_on_image_runs_on_the_capture_thread_with_the_c_api_images(lib):
    expected = c_reference(SIMULATED_SMALL, 3, (360, 256), EVERY_CAPTURE_A_TOUCH)
    seen, threads, done = [], set(), threading.Event()
    with lib.open(SIMULATED_SMALL) as device:
        configure(device, EVERY_CAPTURE_A_TOUCH)

        @device.on_image
        def keep(image):
            seen.append(image)
            threads.add(threading.get_ident())
            if len(seen) == 3:
                done.set()

        assert done.wait(10)
        device.remove_listener(keep)
        # The images the callback saw were still handed out by capture() as well.
        assert device.capture(timeout=10).shape == (360, 256)
    assert threading.get_ident() not in threads and len(threads) == 1
    for got, want in zip(seen[:3], expected):
        np.testing.assert_array_equal(got, want)


def test_an_exception_in_the_callback_is_logged_and_capture_goes_on(lib, caplog):
    calls = []
    done = threading.Event()
    with lib.open(SIMULATED_SMALL) as device:
        configure(device, EVERY_CAPTURE_A_TOUCH)

        def fails(image):
            calls.append(image.shape)
            if len(calls) == 3:
                done.set()
            raise ValueError("listener fault")

        with caplog.at_level(logging.ERROR, logger="quorlyncap"):
            device.on_image(fails)
            assert done.wait(10)
            assert device.capture(timeout=10).shape == (360, 256)
    assert any("listener fault" in r.exc_text for r in caplog.records if r.exc_text)


def test_close_and_capture_from_the_callback(lib):
    closed = threading.Event()
    captured = []
    device = lib.open(SIMULATED_SMALL)

    @device.on_image
    def once(image):
        captured.append(device.capture())   # the image is ready during the callback
        device.close()                      # done by another thread: the capture thread cannot
        closed.set()

    assert closed.wait(10)
    assert device.closed
    assert wait_until(lambda: not any(t.name == "quorlyncap-close" for t in threading.enumerate()))
    np.testing.assert_array_equal(captured[0], c_reference(SIMULATED_SMALL, 1, (360, 256))[0])


# ---- Errors -------------------------------------------------------------------------------------

@pytest.mark.parametrize("call,error,code", [
    (lambda lib, d: lib.open(15), quorlyncap.OperationFailedError, -1),
    (lambda lib, d: d.get(0x999), quorlyncap.InvalidParameterError, -2),
    (lambda lib, d: d.set(SIM_TOUCH_FRAMES, 0), quorlyncap.InvalidParameterError, -2),
    (lambda lib, d: d.capture(timeout=0.05), quorlyncap.CaptureTimeoutError, -111),
])
def test_results_become_exceptions(lib, call, error, code):
    with lib.open(SIMULATED_SMALL) as device:
        with pytest.raises(error) as raised:
            call(lib, device)
    assert raised.value.code == code and isinstance(raised.value, quorlyncap.QuorlynCapError)


def test_exception_classes_of_the_codes():
    for code, cls in [(-1, quorlyncap.OperationFailedError), (-2, quorlyncap.InvalidParameterError),
                      (-3, quorlyncap.BufferTooSmallError), (-110, quorlyncap.InvalidHandleError),
                      (-111, quorlyncap.NoImageError), (-1001, quorlyncap.AlreadyInitialisedError),
                      (-7, quorlyncap.QuorlynCapError)]:
        error = error_for("f", code)
        assert type(error) is cls and error.code == code
    # The names are the library's: a plug-in's own code stays a number.
    assert str(error_for("f", -112)) == "f failed: SENSOR_ERR_DEVICE_GONE (-112)"
    assert str(error_for("f", -7)) == "f failed: -7 (-7)"
    assert issubclass(quorlyncap.CaptureTimeoutError, TimeoutError)


def test_a_closed_device_raises_and_closing_twice_is_harmless(lib):
    device = lib.open(SIMULATED_SMALL)
    device.close()
    device.close()
    for call in (lambda: device.get(1), lambda: device.capture(timeout=1), device.suspend):
        with pytest.raises(quorlyncap.InvalidHandleError):
            call()
    assert list(device.images()) == []


def test_library_close_closes_its_devices_and_counts_references():
    raw = _native.library()
    outer = quorlyncap.Library()
    with quorlyncap.Library() as inner:
        device = inner.open(SIMULATED_SMALL)
        handle = device._state.channel.handle
    assert device.closed and raw.sensorClose(handle) == -110
    # outer's reference kept the library initialised: -1001 from the plain initialisation.
    assert raw.sensorInit() == -1001
    with pytest.raises(quorlyncap.AlreadyInitialisedError):
        quorlyncap.errors.check("sensorInit", raw.sensorInit())
    outer.close()
    assert raw.sensorOpen(SIMULATED_SMALL) is None   # released: nothing opens


def test_missing_library_names_the_places_tried():
    env = dict(os.environ, QUORLYNCAP_LIBRARY="/nowhere/libQuorlynCap.so", LD_LIBRARY_PATH="")
    child = run_python("import quorlyncap; quorlyncap.Library()", env=env)
    _, err = child.communicate(timeout=30)
    assert child.returncode != 0
    assert "LibraryNotFoundError" in err and "/nowhere/libQuorlynCap.so (no such file)" in err
    assert "QUORLYNCAP_LIBRARY" in err


def fake_dll(path, machine):
    """A file with a PE header of the given machine (0x14c x86, 0x8664 x64) and nothing else."""
    path.parent.mkdir(parents=True, exist_ok=True)
    head = bytearray(256)
    head[0:2] = b"MZ"
    head[60:64] = (128).to_bytes(4, "little")
    head[128:132] = b"PE\0\0"
    head[132:134] = machine.to_bytes(2, "little")
    path.write_bytes(bytes(head))
    return str(path)


@pytest.mark.parametrize("machine, expected", [(0x14C, "x86"), (0x8664, "x64"), (0xAA64, "machine 0xaa64")])
def test_the_architecture_of_a_dll_is_read_from_its_header(tmp_path, machine, expected):
    assert _native.pe_machine(fake_dll(tmp_path / "QuorlynCap.dll", machine)) == expected
    (tmp_path / "text.dll").write_bytes(b"MZ not really")
    assert _native.pe_machine(str(tmp_path / "text.dll")) is None
    assert _native.pe_machine(str(tmp_path / "absent.dll")) is None


@pytest.fixture
def windows(monkeypatch, tmp_path):
    """The package as on Windows, in a release's python folder under tmp_path, with the loader
    recording what it is asked to load."""
    here = tmp_path / "root" / "python" / "quorlyncap"
    here.mkdir(parents=True)
    loaded = []

    def loader(place):
        loaded.append(place)
        raise OSError("recorded")

    monkeypatch.setattr(_native, "_WINDOWS", True)
    monkeypatch.setattr(_native, "LIBRARY_NAME", "QuorlynCap.dll")
    monkeypatch.setattr(_native, "__file__", str(here / "_native.py"))
    monkeypatch.setattr(_native, "_Loader", loader)
    monkeypatch.delenv(_native.ENVIRONMENT_VARIABLE, raising=False)
    monkeypatch.delenv(_native.SYSTEM_LIBRARY_VARIABLE, raising=False)
    return tmp_path / "root", loaded


@pytest.mark.parametrize("process", ["x86", "x64"])
def test_windows_loads_the_dll_of_the_interpreters_architecture(windows, monkeypatch, process):
    root, loaded = windows
    monkeypatch.setattr(_native, "process_architecture", lambda: process)
    # The installer's two trees: each interpreter takes its own, whichever comes first.
    x86 = fake_dll(root / "win32" / "bin" / "QuorlynCap.dll", 0x14C)
    x64 = fake_dll(root / "win64" / "bin" / "QuorlynCap.dll", 0x8664)
    with pytest.raises(quorlyncap.errors.LibraryNotFoundError):
        _native._load()
    assert loaded[0] == (x64 if process == "x64" else x86)
    assert (x86 if process == "x64" else x64) not in loaded


@pytest.mark.parametrize("process, there", [("x64", 0x14C), ("x86", 0x8664)])
def test_windows_names_both_architectures_when_only_the_other_is_there(windows, monkeypatch, process, there):
    root, loaded = windows
    monkeypatch.setattr(_native, "process_architecture", lambda: process)
    # A zip of the other architecture unpacked around the package.
    other = fake_dll(root / "bin" / "QuorlynCap.dll", there)
    with pytest.raises(quorlyncap.errors.LibraryNotFoundError) as raised:
        _native._load()
    assert other not in loaded
    mine, theirs = ("64-bit (x64)", "32-bit (x86)") if process == "x64" else ("32-bit (x86)", "64-bit (x64)")
    message = str(raised.value)
    assert message.startswith(f"Only the {theirs} QuorlynCap.dll is there ({other}); this {mine} Python needs the {mine} one")
    assert f"{other} (the {theirs} library; this Python is {mine})" in message


def test_a_windows_dll_named_on_linux_is_named_for_what_it_is(monkeypatch, tmp_path):
    dll = fake_dll(tmp_path / "QuorlynCap.dll", 0x8664)
    monkeypatch.setattr(_native, "candidates", lambda: [dll])
    with pytest.raises(quorlyncap.errors.LibraryNotFoundError) as raised:
        _native._load()
    assert f"{dll} (a 64-bit (x64) Windows DLL, not a library of this system)" in str(raised.value)


# ---- Life of a device ---------------------------------------------------------------------------

def test_garbage_collection_closes_the_device(lib):
    before = threads_of_process()
    device = lib.open(SIMULATED_SMALL)
    assert threads_of_process() == before + 1   # its capture thread
    handle = device._state.channel.handle
    device.on_image(lambda image, kept=device: kept.width)  # a cycle through the listener
    gone = weakref.ref(device)
    del device
    gc.collect()
    assert gone() is None
    assert wait_until(lambda: _native.library().sensorGetParameter(handle, 1) == -110)
    assert wait_until(lambda: threads_of_process() == before)


def test_a_device_collected_while_a_lock_of_the_package_is_held_is_closed(lib, monkeypatch):
    # The collector runs wherever the interpreter allocates: here inside the open's registry
    # section, which the close of the garbage Device takes too.
    garbage = lib.open(SIMULATED_SMALL)
    garbage.on_image(lambda image, kept=garbage: kept.width)   # a cycle: only the collector frees it
    handle, gone = garbage._state.channel.handle, weakref.ref(garbage)
    del garbage

    class Collecting(quorlyncap.core._Channel):
        def __init__(self, *args):
            gc.collect()
            super().__init__(*args)

    monkeypatch.setattr(quorlyncap.core, "_Channel", Collecting)
    opened = []
    opener = threading.Thread(target=lambda: opened.append(lib.open(SIMULATED_LARGE)), daemon=True)
    gc.disable()
    try:
        opener.start()
        opener.join(30)
    finally:
        gc.enable()
    assert not opener.is_alive() and gone() is None
    opened[0].close()
    assert wait_until(lambda: _native.library().sensorGetParameter(handle, 1) == -110)


def test_two_threads_capture_from_two_devices(lib):
    want = {SIMULATED_SMALL: c_reference(SIMULATED_SMALL, 3, (360, 256), EVERY_CAPTURE_A_TOUCH),
            SIMULATED_LARGE: c_reference(SIMULATED_LARGE, 3, (480, 640), EVERY_CAPTURE_A_TOUCH)}
    got, errors = {}, []

    def take(index):
        try:
            with lib.open(index) as device:
                configure(device, EVERY_CAPTURE_A_TOUCH)
                got[index] = [device.capture(timeout=10) for _ in range(3)]
        except Exception as error:  # reported below, in the test's thread
            errors.append(error)

    workers = [threading.Thread(target=take, args=(i,)) for i in want]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert not errors
    for index, images in want.items():
        for image, expected in zip(got[index], images):
            np.testing.assert_array_equal(image, expected)


def test_suspend_resume_and_status(lib):
    with lib.open(SIMULATED_SMALL) as device:
        device.suspend()
        with pytest.raises(quorlyncap.CaptureTimeoutError):
            device.capture(timeout=0.5)
        with pytest.raises(TimeoutError):
            device.status(timeout=0.05)
        device.resume()
        device.capture(timeout=10)
        assert device.status(timeout=10) is True   # an image was taken
        stopped = []
        waiter = threading.Thread(target=lambda: stopped.append(device.status()))
        waiter.start()
        assert wait_until(lambda: device._state.status_waiting)
    waiter.join(10)
    assert stopped == [False]   # the close ended the wait


def between_calls(monkeypatch, actions):
    """From now on, at this thread's points between library calls (point 2k just before its call
    k, counted from 0, point 2k + 1 just after it) named in actions, runs the action on another
    thread and waits for it. The list returned gets True for each action that ran and returned
    (False: it did not return within 30 s)."""
    raw = _native.library()
    me, points, ran = threading.get_ident(), itertools.count(), []

    def pause():
        if threading.get_ident() == me:
            action = actions.get(next(points))
            if action is not None:
                other = threading.Thread(target=action, daemon=True)
                other.start()
                other.join(30)
                ran.append(not other.is_alive())

    for name in _native._PROTOTYPES:
        def call(*args, _call=getattr(raw, name)):
            pause()
            try:
                return _call(*args)
            finally:
                pause()
        monkeypatch.setattr(raw, name, call)
    return ran


def assert_delivers(device):
    """The device's capture thread runs: images keep coming, to capture() and to listeners."""
    heard = threading.Event()
    device.on_image(lambda image: heard.set())
    for _ in range(4):
        device.capture(timeout=10)
    assert heard.wait(10)


@pytest.mark.parametrize("paused", ["close", "open"])
def test_an_open_racing_the_last_close_of_its_index_gets_a_live_device(lib, monkeypatch, paused):
    # The close of the last Device of an index and an open of that index: the one paused before
    # and after each of its library calls in turn while the other runs whole.
    step = 0
    while True:
        old = lib.open(SIMULATED_SMALL)
        configure(old, EVERY_CAPTURE_A_TOUCH)
        old.capture(timeout=10)
        opened = []
        if paused == "close":
            ran = between_calls(monkeypatch, {step: lambda: opened.append(lib.open(SIMULATED_SMALL))})
            old.close()
        else:
            ran = between_calls(monkeypatch, {step: old.close})
            opened.append(lib.open(SIMULATED_SMALL))
        monkeypatch.undo()
        if not ran:
            for device in opened:
                device.close()
            break
        assert ran == [True] and old.closed
        with opened[0] as new:
            assert not new.closed
            configure(new, EVERY_CAPTURE_A_TOUCH)
            assert_delivers(new)
        step += 1
    assert step >= 1


def test_each_device_of_an_index_is_closed_on_its_own(lib):
    first, second = lib.open(SIMULATED_SMALL), lib.open(SIMULATED_SMALL)
    configure(second, EVERY_CAPTURE_A_TOUCH)
    ended = []
    waiter = threading.Thread(target=lambda: ended.append(first.status()))
    waiter.start()
    assert wait_until(lambda: first._state.status_waiting)
    first.close()
    waiter.join(10)
    assert ended == [False]     # the close ended the wait of its own Device
    with second:
        assert_delivers(second)
        assert second.status(timeout=10) is True


def blocking_listener(device):
    """A listener that blocks the capture thread at the next image: (inside, release) events."""
    inside, release = threading.Event(), threading.Event()

    @device.on_image
    def blocks(image):
        inside.set()
        release.wait(60)

    return inside, release


def test_an_open_waiting_for_its_busy_device_shuts_out_no_other_device(lib, monkeypatch):
    old = lib.open(SIMULATED_SMALL)
    configure(old, EVERY_CAPTURE_A_TOUCH)
    inside, release = blocking_listener(old)
    calling, opened, ran = threading.Event(), [], []

    def reopen():
        # Old is closed while this open is past its sensorOpen: the open finds the handle new
        # to the package, and its next calls wait for the capture thread, which is in the listener.
        ran.append(between_calls(monkeypatch, {1: old.close, 2: calling.set}))
        opened.append(lib.open(SIMULATED_SMALL))

    reopener = threading.Thread(target=reopen, daemon=True)
    other = threading.Thread(target=lambda: lib.open(SIMULATED_LARGE).close(), daemon=True)
    try:
        assert inside.wait(10)
        reopener.start()
        assert calling.wait(30) and old.closed
        other.start()
        other.join(20)
        assert not other.is_alive() and not release.is_set()
    finally:
        release.set()
    reopener.join(60)
    monkeypatch.undo()
    assert ran == [[True, True]]
    with opened[0] as new:
        configure(new, EVERY_CAPTURE_A_TOUCH)
        assert_delivers(new)


def test_close_is_bounded_while_a_listener_blocks(lib):
    # The library gives up a capture thread that is stuck after 2 s; the package's close too.
    device = lib.open(SIMULATED_SMALL)
    configure(device, EVERY_CAPTURE_A_TOUCH)
    device.capture(timeout=10)
    assert device.status(timeout=10) is True    # no image is taken from now on: the next waits
    stopped = []
    waiter = threading.Thread(target=lambda: stopped.append(device.status()))
    waiter.start()
    inside, release = blocking_listener(device)
    closer = threading.Thread(target=device.close)
    try:
        assert inside.wait(10)
        closer.start()
        closer.join(20)
        assert not closer.is_alive() and device.closed
        waiter.join(20)
        assert stopped == [False] and not release.is_set()
    finally:
        release.set()
    closer.join(60)


WAITS = {
    "capture": "device.capture()",
    "images": "next(iter(device.images()))",
    "status": "device.status()",
}


@pytest.mark.parametrize("wait", sorted(WAITS))
def test_ctrl_c_ends_the_wait_and_closes_the_device(wait):
    code = f"""
import quorlyncap, sys, threading, time
from quorlyncap import _native
main = threading.get_ident()

def announce():
    # Says "waiting" once the main thread is inside the package's wait.
    while True:
        frame = sys._current_frames().get(main)
        names = set()
        while frame is not None:
            names.add(frame.f_code.co_name)
            frame = frame.f_back
        if names & {{"wait", "join"}} and names & {{"capture", "status"}}:
            print("waiting", flush=True)
            return
        time.sleep(0.01)

with quorlyncap.Library() as lib:
    device = lib.open(0)
    device.suspend()                     # no image will come
    handle = device._state.channel.handle
    threading.Thread(target=announce, daemon=True).start()
    try:
        {WAITS[wait]}
    except KeyboardInterrupt:
        print("closed", device.closed, _native.library().sensorClose(handle), flush=True)
        sys.exit(130)
"""
    child = run_python(code)
    assert child.stdout.readline().strip() == "waiting"
    started = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=20)
    assert child.returncode == 130, err
    assert out.strip() == "closed True -110"
    assert time.monotonic() - started < 5


# ---- Command line and installation --------------------------------------------------------------

def command_line(*arguments, **kwargs):
    return subprocess.run([sys.executable, "-m", "quorlyncap", *arguments], capture_output=True, text=True,
                          timeout=60, **kwargs)


def decode_pgm(data):
    header, _, rest = data.partition(b"\n255\n")
    magic, width, height = header.split()
    assert magic == b"P5"
    return np.frombuffer(rest, dtype=np.uint8).reshape(int(height), int(width))


@pytest.mark.parametrize("name,decode", [("x.png", lambda d: decode_png(d)), ("x.PGM", decode_pgm),
                                         ("x.fir", lambda d: quorlyncap.decode_record(d)[0])])
def test_command_line_list_and_capture(tmp_path, name, decode):
    listed = command_line("list")
    assert listed.returncode == 0 and "Simulated sensor 640x480" in listed.stdout
    shot = command_line("capture", "-d", "1", "-o", str(tmp_path / name))
    assert shot.returncode == 0, shot.stderr
    data = (tmp_path / name).read_bytes()
    assert "at 500 ppi from device 1" in shot.stdout
    if name.endswith(".png"):
        assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[16:24] == (640).to_bytes(4, "big") + (480).to_bytes(4, "big")
        assert png_resolution(data) == (19685, 19685, 1)
    elif name.endswith(".fir"):
        assert data[:4] == b"FIR\x00" and len(data) == 32 + 14 + 640 * 480
    else:
        assert data.startswith(b"P5\n640 480\n255\n")
    np.testing.assert_array_equal(decode(data), c_reference(SIMULATED_LARGE, 1, (480, 640))[0])


# ---- Resolution and finger image records ---------------------------------------------------------

def png_resolution(data):
    import struct
    pos = 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"pHYs":
            return struct.unpack(">IIB", data[pos + 8:pos + 17])
        pos += 12 + length
    return None


def test_images_carry_their_resolution_into_records_and_png(lib, tmp_path):
    with lib.open(SIMULATED_SMALL) as device:
        assert device.resolution == quorlyncap.Resolution(500, 500, False)
        image = device.capture(timeout=20)
    assert isinstance(image, np.ndarray) and image.shape == (360, 256)
    assert image.resolution == (500, 500, False)
    assert image[10:20].resolution == image.resolution, "a slice keeps it"
    assert png_resolution(image.to_png()) == (19685, 19685, 1)
    np.testing.assert_array_equal(decode_png(image.to_png()), image)
    for name, format, header in [("a.fir", "iso19794-4", 32), ("a.ansi", "ansi381", 36)]:
        record = image.to_record(format, finger=2)
        # The record's length, then the first finger header's position and view, where each
        # edition puts them.
        assert record[:8] == b"FIR\x00010\x00" and int.from_bytes(record[8:14], "big") == len(record) == header + 14 + 256 * 360
        assert record[header + 4:header + 7] == bytes([2, 1, 1])
        (back,) = quorlyncap.decode_record(record)
        np.testing.assert_array_equal(back, image)
        assert back.resolution == (500, 500, False)
        quorlyncap.write_record(tmp_path / name, image)
        assert (tmp_path / name).read_bytes() == image.to_record(format)
    views = quorlyncap.encode_record([image, 255 - image], "ansi381")
    assert [int(v[0, 0]) for v in quorlyncap.decode_record(views)] == [int(image[0, 0]), 255 - int(image[0, 0])]
    with pytest.raises(ValueError, match="compressed image"):
        bad = bytearray(image.to_record("iso19794-4"))
        bad[29] = 2
        quorlyncap.decode_record(bytes(bad))
    with pytest.raises(ValueError, match="format must be one of"):
        image.to_record("wsq")


def test_the_stored_images_device_serves_records_with_their_resolution(lib, tmp_path):
    pixels = (np.arange(32 * 24, dtype=np.uint32) % 251).astype(np.uint8).reshape(24, 32)
    image = quorlyncap.FingerprintImage(pixels, quorlyncap.Resolution(1000, 1000))
    (tmp_path / "a.fir").write_bytes(image.to_record())
    with lib.open(STORED_IMAGES) as device:
        device.set_bytes(STORED_IMAGES_FOLDER, str(tmp_path).encode())
    with lib.open(STORED_IMAGES) as device:
        served = device.capture(timeout=20)
        device.set_bytes(STORED_IMAGES_FOLDER, b"")
    np.testing.assert_array_equal(served, pixels)
    assert served.resolution == (1000, 1000, False)


@pytest.mark.parametrize("output,message", [
    ("missing/x.png", "cannot write {d}/missing/x.png: the folder {d}/missing does not exist"),
    ("", "cannot write {d}/: it is a folder"),
    ("folder.png", "cannot write {d}/folder.png: it is a folder"),
    ("x.jpg", "cannot tell the image type of '{d}/x.jpg' \\(use .png, .pgm, .fir or .ansi\\)"),
    ("locked/x.pgm", "cannot write {d}/locked/x.pgm: Permission denied"),
])
def test_command_line_checks_the_output_before_the_capture(tmp_path, output, message):
    (tmp_path / "folder.png").mkdir()
    (tmp_path / "locked").mkdir(mode=0o500)
    if os.access(tmp_path / "locked", os.W_OK) and "locked" in output:
        pytest.skip("this user may write a read-only folder")
    # Device 2 on an empty folder has no image: a check made after the capture would fail
    # differently (or wait); one made before names the path.
    shot = command_line("capture", "-d", "2", "--timeout", "30", "-o", f"{tmp_path}/{output}")
    assert shot.returncode == 1 and "Traceback" not in shot.stderr, shot.stderr
    assert re.fullmatch("quorlyncap: " + message.format(d=tmp_path) + "\n", shot.stderr), shot.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder.png", "locked"]


def decode_png(data):
    import struct
    import zlib
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    rows = np.frombuffer(zlib.decompress(idat), dtype=np.uint8).reshape(height, width + 1)
    assert not rows[:, 0].any()
    return rows[:, 1:]


# The two offline ways docs/python.md gives, with Debian's setuptools, wheel and numpy.
@pytest.mark.parametrize("way", ["target folder", "venv over the system's packages"])
def test_pip_installs_offline(tmp_path, way):
    source = tmp_path / "source"
    shutil.copytree(os.environ["QCAP_PYTHON_SOURCE"], source, ignore=shutil.ignore_patterns("__pycache__"))
    target = tmp_path / "site"
    env = dict(os.environ)
    if way == "target folder":
        python = "/usr/bin/python3"
        command = [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                   "--target", str(target), str(source)]
        env["PYTHONPATH"] = str(target)
    else:
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(tmp_path / "env")],
                       check=True, timeout=120)
        python = str(tmp_path / "env" / "bin" / "python")
        command = [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", str(source)]
        env.pop("PYTHONPATH", None)
    installed = subprocess.run(command, capture_output=True, text=True, timeout=240)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    listed = subprocess.run([python, "-m", "quorlyncap", "list"], capture_output=True, text=True,
                            env=env, cwd=tmp_path, timeout=60)
    assert listed.returncode == 0 and "3 devices" in listed.stdout, listed.stderr
    where = subprocess.run([python, "-c", "import quorlyncap; print(quorlyncap.__file__)"], capture_output=True,
                           text=True, env=env, cwd=tmp_path, timeout=60)
    assert where.stdout.startswith(str(tmp_path / ("site" if way == "target folder" else "env"))), where
