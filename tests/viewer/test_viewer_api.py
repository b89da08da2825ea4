"""quorlyn-cap view's HTTP API against the simulated sensor (devices 0 and 1) and the stored
images (device 2): its guards, every route's errors, the stream, and the end at SIGINT."""
import base64
import http.client
import os
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import TIMEOUT, Stream, Viewer

SIM_TOUCH_FRAMES, SIM_PAUSE_FRAMES = 0x101, 0x102
STORED_IMAGES_FOLDER = 0x200
WINDOWS = bool(os.environ.get("QCAP_VIEWER_EMULATOR"))


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", data[:16]
    return struct.unpack(">II", data[16:24])


def every_capture_a_touch(viewer, device):
    for code, value in ((SIM_TOUCH_FRAMES, 1), (SIM_PAUSE_FRAMES, 0)):
        viewer.ok("PUT", f"/api/devices/{device}/parameters/{code}", {"value": value})


# ---- The guards ---------------------------------------------------------------------------

def test_the_line_and_the_token(viewer):
    assert viewer.address == "127.0.0.1"
    assert len(viewer.token) == 64
    other = Viewer()
    try:
        assert other.token != viewer.token and other.port != viewer.port
    finally:
        other.cleanup()


@pytest.mark.parametrize("how, expected", [
    ("none", 403), ("wrong", 403), ("prefix", 403), ("longer", 403), ("query", 200), ("bearer", 200), ("wrong cookie", 403),
])
def test_token_refused_and_accepted(viewer, how, expected):
    t = viewer.token
    wrong = ("0" if t[0] != "0" else "1") + t[1:]
    path, headers = "/api/devices", {}
    if how == "wrong":
        path += "?token=" + wrong
    elif how == "prefix":
        path += "?token=" + t[:32]
    elif how == "longer":
        path += "?token=" + t + "0"
    elif how == "query":
        path += "?token=" + t
    elif how == "bearer":
        headers["Authorization"] = "Bearer " + t
    elif how == "wrong cookie":
        headers["Cookie"] = f"qcap_viewer_{viewer.port}={wrong}"
    status, response, body = viewer.request("GET", path, token=False, headers=headers)
    assert status == expected, body
    if expected == 403:
        assert "token" in body["error"]
    else:
        assert body["devices"][0]["text"] == "Simulated sensor 256x360"


def test_the_token_moves_from_the_address_to_a_strict_cookie(viewer):
    status, response, _ = viewer.request("GET", "/?device=0&device=x&other=1")
    assert status == 303
    assert response.getheader("Location") == "/?device=0"
    cookie = response.getheader("Set-Cookie")
    name_value, *attributes = [part.strip() for part in cookie.split(";")]
    assert name_value == f"qcap_viewer_{viewer.port}={viewer.token}"
    assert {"HttpOnly", "SameSite=Strict", "Path=/"} <= set(attributes)
    status, response, page = viewer.request("GET", "/", token=False, headers={"Cookie": "other=1; " + name_value})
    assert status == 200 and b"<title>QuorlynCap viewer</title>" in page
    policy = response.getheader("Content-Security-Policy")
    assert "default-src 'none'" in policy and "connect-src 'self'" in policy


@pytest.mark.parametrize("host", ["evil.example", "evil.example:{port}", "127.0.0.1:1", "127.0.0.1", "localhost.evil.example:{port}", ""])
def test_a_foreign_host_is_refused(viewer, host):
    # DNS rebinding: a name that resolves to 127.0.0.1 carries its own name in Host.
    status, _, body = viewer.request("GET", "/api/devices", headers={"Host": host.format(port=viewer.port)})
    assert status == 403 and "Host" in body["error"]


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}", "LOCALHOST:{port}"])
def test_the_served_address_is_accepted(viewer, host):
    status, _, _ = viewer.request("GET", "/api/devices", headers={"Host": host.format(port=viewer.port)})
    assert status == 200


def test_no_cors(viewer):
    for method in ("GET", "OPTIONS"):
        status, response, _ = viewer.request(method, "/api/devices", headers={
            "Origin": "http://evil.example", "Access-Control-Request-Method": "POST"})
        assert not [h for h, _ in response.getheaders() if h.lower().startswith("access-control-")], method


# ---- Every route's errors -----------------------------------------------------------------

@pytest.mark.parametrize("method, path, body, status, words", [
    ("GET", "/api/devices/abc", None, 400, "device must be a number"),
    ("GET", "/api/devices/16", None, 400, "device must be a number"),
    ("GET", "/api/devices/-1", None, 400, "device must be a number"),
    ("POST", "/api/devices/0x10/open", None, 400, "device must be a number"),
    ("POST", "/api/devices/9/open", None, 404, "no device 9"),
    ("GET", "/api/devices/1", None, 404, "not open"),
    ("POST", "/api/devices/1/close", None, 404, "not open"),
    ("POST", "/api/devices/1/suspend", None, 404, "not open"),
    ("POST", "/api/devices/1/resume", None, 404, "not open"),
    ("GET", "/api/devices/1/image.png", None, 404, "not open"),
    ("GET", "/api/devices/1/parameters", None, 404, "not open"),
    ("GET", "/api/devices/1/parameters/1", None, 404, "not open"),
    ("PUT", "/api/devices/1/parameters/257", {"value": 1}, 404, "not open"),
    ("GET", "/api/devices/0/parameters/zz", None, 400, "parameter code"),
    ("GET", "/api/devices/0/parameters/0x1ffffffff", None, 400, "parameter code"),
    ("GET", "/api/devices/0/parameters/1?as=words", None, 400, "as must be"),
    ("GET", "/api/devices/0/parameters/0x999", None, 400, "invalid parameter"),
    ("GET", "/api/devices/0/parameters/0x999?as=bytes", None, 400, "invalid parameter"),
    ("PUT", "/api/devices/0/parameters/257", b"not json", 400, "JSON object"),
    ("PUT", "/api/devices/0/parameters/257", [1], 400, "JSON object"),
    ("PUT", "/api/devices/0/parameters/257", {}, 400, "give"),
    ("PUT", "/api/devices/0/parameters/257", {"value": "1"}, 400, "32-bit integer"),
    ("PUT", "/api/devices/0/parameters/257", {"value": 2 ** 40}, 400, "32-bit integer"),
    ("PUT", "/api/devices/0/parameters/257", {"value": 1.5}, 400, "32-bit integer"),
    ("PUT", "/api/devices/0/parameters/257", {"value": 0}, 400, "invalid parameter"),
    ("PUT", "/api/devices/0/parameters/257", {"text": 5}, 400, "must be a string"),
    ("PUT", "/api/devices/0/parameters/257", {"bytes": "0g"}, 400, "hex"),
    ("PUT", "/api/devices/0/parameters/257", {"bytes": "012"}, 400, "hex"),
    ("PUT", "/api/devices/0/parameters/1", {"value": 5}, 400, "refused to set"),
    ("GET", "/api/stream?device=16", None, 400, "device must be"),
    ("GET", "/api/nothing", None, 404, "no such route"),
    ("DELETE", "/api/devices", None, 404, "no such route"),
])
def test_route_errors(viewer, method, path, body, status, words):
    viewer.ok("POST", "/api/devices/0/open")
    got, response, answer = viewer.request(method, path, body, headers={"Content-Type": "application/json"})
    assert (got, response.getheader("Content-Type")) == (status, "application/json"), answer
    assert words in answer["error"], answer


def test_a_device_that_cannot_be_opened_is_a_conflict(installation):
    viewer = Viewer(tool=str(installation))
    try:
        assert [d["text"] for d in viewer.ok("GET", "/api/devices")["devices"]][:2] == [
            "Simulated sensor 256x360", "Simulated sensor 640x480"]
        status, _, body = viewer.request("POST", "/api/devices/2/open")
        assert status == 409 and "cannot be opened" in body["error"]
        viewer.ok("POST", "/api/devices/0/open")   # the others are not held up
    finally:
        viewer.cleanup()


@pytest.mark.parametrize("raw", [
    b"GARBAGE\r\n\r\n",
    b"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n",
    b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n",
    b"PUT /api/devices/0/parameters/257 HTTP/1.1\r\nHost: {host}\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100000,
    b"GET /api/devices\xff\xfe HTTP/1.1\r\nHost: \xff{host}\r\n\r\n",
])
def test_malformed_requests_get_an_answer_and_the_server_lives_on(viewer, raw):
    with socket.create_connection((viewer.address, viewer.port), timeout=TIMEOUT) as s:
        s.sendall(raw.replace(b"{host}", viewer.host.encode()))
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    assert answer == b"" or answer.split(b" ")[1][:1] == b"4", answer[:200]
    viewer.ok("GET", "/api/devices")


# ---- Devices, images and parameters -------------------------------------------------------

def test_open_image_parameters_and_close(viewer):
    state = viewer.ok("POST", "/api/devices/0/open")
    assert (state["width"], state["height"], state["plugin"]) == (256, 360, "simulated sensor")
    assert viewer.ok("POST", "/api/devices/0/open")["index"] == 0   # a second open is the same device
    assert [d["open"] for d in viewer.ok("GET", "/api/devices")["devices"]] == [True, False, False]

    def image():
        status, response, data = viewer.request("GET", "/api/devices/0/image.png")
        return data if status == 200 else None
    assert png_size(viewer.wait_for("an image of device 0", image)) == (256, 360)

    listed = {p["code"]: p for p in viewer.ok("GET", "/api/devices/0/parameters")["parameters"]}
    assert listed[1]["value"] == 256 and listed[1]["readOnly"]
    assert listed[SIM_TOUCH_FRAMES]["value"] == 3 and not listed[SIM_TOUCH_FRAMES]["readOnly"]
    viewer.ok("PUT", f"/api/devices/0/parameters/{SIM_TOUCH_FRAMES}", {"value": 7})
    assert viewer.ok("GET", f"/api/devices/0/parameters/{SIM_TOUCH_FRAMES}")["value"] == 7
    viewer.ok("PUT", f"/api/devices/0/parameters/0x{SIM_TOUCH_FRAMES:x}", {"bytes": "05000000"})
    ex = viewer.ok("GET", f"/api/devices/0/parameters/{SIM_TOUCH_FRAMES}?as=bytes")
    assert (ex["bytes"], ex["value"], ex["length"]) == ("05000000", 5, 4)

    viewer.ok("POST", "/api/devices/0/close")
    status, _, _ = viewer.request("GET", "/api/devices/0")
    assert status == 404


def test_a_text_parameter(viewer, tmp_path):
    folder = str(tmp_path).replace("/", "\\") if WINDOWS else str(tmp_path)
    if WINDOWS:
        folder = "Z:" + folder
    viewer.ok("POST", "/api/devices/2/open")
    viewer.ok("PUT", f"/api/devices/2/parameters/{STORED_IMAGES_FOLDER}", {"text": folder})
    read = viewer.ok("GET", f"/api/devices/2/parameters/{STORED_IMAGES_FOLDER}?as=bytes")
    assert read["text"] == folder
    listed = {p["code"]: p for p in viewer.ok("GET", "/api/devices/2/parameters")["parameters"]}
    assert listed[STORED_IMAGES_FOLDER]["isText"] and listed[STORED_IMAGES_FOLDER]["text"] == folder


def test_suspend_and_resume(viewer):
    viewer.ok("POST", "/api/devices/0/open")
    assert viewer.ok("POST", "/api/devices/0/suspend")["suspended"] is True
    assert viewer.ok("GET", "/api/devices/0")["suspended"] is True
    assert viewer.ok("POST", "/api/devices/0/resume")["suspended"] is False


def test_devices_given_at_the_start():
    viewer = Viewer(args=["--device", "1", "-d", "0"])
    try:
        assert [d["index"] for d in viewer.ok("GET", "/api/status")["open"]] == [0, 1]
    finally:
        viewer.cleanup()


@pytest.mark.parametrize("args, words", [
    (["--device", "16"], "device must be 0 to 15"),
    (["--port", "70000"], "--port must be 0 to 65535"),
    (["--bind", ""], "--bind needs an address"),
])
def test_bad_arguments(args, words):
    result = subprocess.run(([os.environ["QCAP_VIEWER_EMULATOR"]] if WINDOWS else []) +
                                          [os.environ["QCAP_VIEWER_TOOL"], "view"] + args,
                                          capture_output=True, timeout=TIMEOUT, env=dict(os.environ, WINEDEBUG="-all"))
    assert result.returncode == 2 and words in result.stderr.decode(), result.stderr


def test_a_device_that_does_not_open_at_the_start_ends_the_viewer(installation):
    result = subprocess.run(([os.environ["QCAP_VIEWER_EMULATOR"]] if WINDOWS else []) + [str(installation), "view", "-d", "2"],
                            capture_output=True, timeout=TIMEOUT, env=dict(os.environ, WINEDEBUG="-all"))
    assert result.returncode == 1 and b"cannot be opened" in result.stderr and b"Viewer:" not in result.stdout


# ---- The stream ---------------------------------------------------------------------------

def test_the_stream_carries_the_images(viewer):
    viewer.ok("POST", "/api/devices/0/open")
    stream = Stream(viewer, "&device=0")
    try:
        name, devices = stream.next()
        assert name == "devices" and [d["index"] for d in devices["open"]] == [0]
        first = stream.next_image()
        assert (first["device"], first["width"], first["height"]) == (0, 256, 360)
        pixels = base64.b64decode(first["pixels"])
        assert len(pixels) == 256 * 360
        stats = first["stats"]
        assert len(stats["histogram"]) == 256 and sum(stats["histogram"]) == 256 * 360
        assert abs(stats["mean"] - sum(pixels) / len(pixels)) < 0.1
        assert 0 < stats["coverage"] <= 1 and stats["contrast"] > 10
        assert stream.next_image()["seq"] > first["seq"]
    finally:
        stream.close()


def test_two_clients_both_get_the_stream(viewer):
    viewer.ok("POST", "/api/devices/0/open")
    viewer.ok("POST", "/api/devices/1/open")
    streams = [Stream(viewer), Stream(viewer, "&device=1")]
    try:
        seen = [set(), set()]
        deadline = time.monotonic() + TIMEOUT
        # Read them in turn: each must keep delivering while the other is also served.
        while time.monotonic() < deadline and not (seen[0] >= {0, 1} and len(seen[1]) >= 1):
            for i, stream in enumerate(streams):
                seen[i].add(stream.next_image()["device"])
        assert seen[0] == {0, 1} and seen[1] == {1}
    finally:
        for s in streams:
            s.close()


def test_clients_that_leave_mid_stream_cost_nothing(viewer):
    viewer.ok("POST", "/api/devices/0/open")
    every_capture_a_touch(viewer, 0)
    for _ in range(3):
        streams = [Stream(viewer) for _ in range(8)]
        for s in streams:
            s.next_image()
        assert viewer.ok("GET", "/api/status")["streams"] == 8
        for s in streams:
            # Gone without a goodbye, in the middle of what the server sends.
            s.response.fp.raw._sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        viewer.wait_for("every stream's thread given back", lambda: viewer.ok("GET", "/api/status")["streams"] == 0)
    before = viewer.ok("GET", "/api/devices/0")["images"]
    stream = Stream(viewer)
    try:
        assert stream.next_image()["device"] == 0
    finally:
        stream.close()
    viewer.wait_for("more images", lambda: viewer.ok("GET", "/api/devices/0")["images"] > before)


def test_a_stream_follows_devices_opened_later(viewer):
    """A stream that began with no device open gets the devices and images of one opened later."""
    stream = Stream(viewer)
    try:
        assert stream.next() == ("devices", {"open": []})
        viewer.ok("POST", "/api/devices/1/open")
        name, devices = stream.next()
        assert name == "devices" and devices["open"][0]["index"] == 1
        assert stream.next_image()["device"] == 1
    finally:
        stream.close()


# ---- The end ------------------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_closes_every_device_and_ends_with_0(sig):
    if WINDOWS and sig == signal.SIGTERM:
        pytest.skip("Windows has no SIGTERM: Wine ends the program at it without telling it")
    viewer = Viewer(args=["-d", "0"], env={"QUORLYNCAP_DEBUG": "3"})
    try:
        viewer.ok("POST", "/api/devices/1/open")
        stream = Stream(viewer)
        stream.next_image()
        code = viewer.stop(sig)
        assert code == 0, viewer.errors()
        log = viewer.errors()
        for device in (0, 1):
            assert f"closed device {device}" in log, log
        with pytest.raises((EOFError, ConnectionError, http.client.HTTPException, OSError)):
            while True:
                stream.next()
    finally:
        viewer.cleanup()
