"""The viewer under test: quorlyn-cap view started per test, and an HTTP client for it.

Environment (set by CTest): QCAP_VIEWER_TOOL (the tool), QCAP_VIEWER_EMULATOR (wine for the
Windows build, else empty), QCAP_VIEWER_LIBRARY, QCAP_VIEWER_LIBDIR (bin or lib),
QCAP_VIEWER_FIXTURES and QCAP_VIEWER_SUFFIX (for a copied installation with a fixture plug-in).
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

TOOL = os.environ["QCAP_VIEWER_TOOL"]
EMULATOR = os.environ.get("QCAP_VIEWER_EMULATOR", "")
TIMEOUT = 30   # seconds any single wait may take: generous bounds, not measurements


class Viewer:
    def __init__(self, tool=TOOL, args=(), env=None):
        command = ([EMULATOR] if EMULATOR else []) + [tool, "view"] + list(args)
        environment = dict(os.environ, WINEDEBUG="-all", **(env or {}))
        self.stderr_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"qcap-viewer-{os.getpid()}-{id(self)}.err")
        self.stderr = open(self.stderr_path, "w+b")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.stderr, env=environment)
        deadline = time.monotonic() + TIMEOUT
        self.url = None
        while time.monotonic() < deadline:
            line = self.process.stdout.readline().decode(errors="replace").strip()
            if not line and self.process.poll() is not None:
                break
            match = re.fullmatch(r"Viewer: (http://([^/]+)/#token=([0-9a-f]+))", line)
            if match:
                self.url, self.host, self.token = match.groups()
                break
        if not self.url:
            self.stop()
            self.stderr.close()
            raise AssertionError(f"no 'Viewer:' line; stderr: {self.errors()}")
        self.address, port = self.host.rsplit(":", 1)
        self.port = int(port)

    def errors(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def connection(self):
        return http.client.HTTPConnection(self.address, self.port, timeout=TIMEOUT)

    def request(self, method, path, body=None, token=True, headers=None):
        """(status, headers, body as JSON or bytes); the token in the query unless token is False."""
        if token:
            path += ("&" if "?" in path else "?") + "token=" + self.token
        connection = self.connection()
        try:
            payload = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
            connection.request(method, path, body=payload, headers=headers or {})
            response = connection.getresponse()
            data = response.read()
            kind = response.getheader("Content-Type", "")
            return response.status, response, json.loads(data) if "application/json" in kind else data
        finally:
            connection.close()

    def ok(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        assert status == 200, f"{method} {path}: {status} {data}"
        return data

    def wait_for(self, what, condition, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"not within {timeout} s: {what}")

    def stop(self, sig=signal.SIGINT):
        """Sends sig and returns the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        return self.process.returncode

    def cleanup(self):
        self.stop()
        self.stderr.close()
        os.remove(self.stderr_path)


class Stream:
    """A client of GET /api/stream: its events as (name, data) one at a time."""

    def __init__(self, viewer, query=""):
        self.connection = viewer.connection()
        self.connection.request("GET", "/api/stream?token=" + viewer.token + query)
        self.response = self.connection.getresponse()
        assert self.response.status == 200, self.response.read()
        assert self.response.getheader("Content-Type").startswith("text/event-stream")

    def next(self):
        name, data = "message", []
        while True:
            line = self.response.readline()
            if not line:
                raise EOFError("the stream ended")
            line = line.decode().rstrip("\n")
            if line.startswith(":"):
                continue
            if not line:
                if data:
                    return name, json.loads("\n".join(data))
                continue
            field, _, value = line.partition(": ")
            if field == "event":
                name = value
            elif field == "data":
                data.append(value)

    def next_image(self, device=None):
        while True:
            name, data = self.next()
            if name == "image" and (device is None or data["device"] == device):
                return data

    def close(self):
        self.connection.close()


@pytest.fixture
def viewer():
    v = Viewer()
    yield v
    v.cleanup()


@pytest.fixture
def installation(tmp_path):
    """A copy of the tool and library whose plug-in folder holds the simulated sensor, a device
    whose open always fails and the scriptable fixture (devices 0, 1 simulated; 2 the failing
    one; 3 the fixture)."""
    libdir = tmp_path / os.environ["QCAP_VIEWER_LIBDIR"]
    plugins = libdir / "QuorlynSensors"
    plugins.mkdir(parents=True)
    (tmp_path / "bin").mkdir(exist_ok=True)
    suffix = os.environ["QCAP_VIEWER_SUFFIX"]
    tool = shutil.copy(TOOL, tmp_path / "bin")
    library = os.environ["QCAP_VIEWER_LIBRARY"]
    # The library with its other names (the soname the tool was linked against), links kept.
    stem = os.path.basename(library)
    if ".so" in stem:
        stem = stem[:stem.index(".so") + 3]
    for name in os.listdir(os.path.dirname(library)):
        if name == stem or name.startswith(stem + "."):
            shutil.copy(os.path.join(os.path.dirname(library), name), libdir / name, follow_symlinks=False)
    shutil.copy(os.path.join(os.path.dirname(os.environ["QCAP_VIEWER_LIBRARY"]), "QuorlynSensors", "simulated" + suffix),
                plugins / ("a-simulated" + suffix))
    shutil.copy(os.path.join(os.environ["QCAP_VIEWER_FIXTURES"], "broken_open_fails" + suffix), plugins / ("b-refuses" + suffix))
    # A plug-in the viewer knows nothing of (device 3): its parameters are what it describes.
    shutil.copy(os.path.join(os.environ["QCAP_VIEWER_FIXTURES"], "fixture" + suffix), plugins / ("c-other" + suffix))
    return tool
