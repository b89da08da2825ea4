"""Fixtures of the Python package's tests: the library in use, the C reference captures."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quorlyncap

SIMULATED_SMALL, SIMULATED_LARGE, STORED_IMAGES = 0, 1, 2
SIM_TOUCH_FRAMES, SIM_PAUSE_FRAMES, SIM_TOUCH_COUNT = 0x101, 0x102, 0x103
STORED_IMAGES_FOLDER, STORED_IMAGES_TOUCH_FRAMES, STORED_IMAGES_PAUSE_FRAMES = 0x200, 0x203, 0x204
# A new touch at every capture: each image differs from the one before.
EVERY_CAPTURE_A_TOUCH = {SIM_TOUCH_FRAMES: 1, SIM_PAUSE_FRAMES: 0}


@pytest.fixture
def lib():
    with quorlyncap.Library() as library:
        yield library


def c_reference(index, count, shape, parameters=None):
    """The first count images of a fresh open of device index, as the C API hands them out."""
    helper = os.environ["QCAP_CAPTURE_RAW"]
    out = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"qcap-ref-{os.getpid()}-{index}-{count}.raw")
    arguments = [f"{code}={value}" for code, value in (parameters or {}).items()]
    subprocess.run([helper, str(index), str(count), out] + arguments, check=True, timeout=60)
    try:
        data = np.fromfile(out, dtype=np.uint8)
    finally:
        os.remove(out)
    return list(data.reshape(count, *shape))


def run_python(code, **kwargs):
    """Runs code in a fresh interpreter with the package and library of this test run."""
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **kwargs)
