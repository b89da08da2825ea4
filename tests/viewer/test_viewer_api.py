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
    ("none", 403), ("wrong", 403), ("prefix", 403), ("longer", 403), ("query", 200), ("bearer", 200), ("cookie", 403),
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
    elif how == "cookie":
        # Browsers send a host's cookies to every port of it: a cookie carries no token here.
        headers["Cookie"] = f"qcap_viewer_{viewer.port}={t}; token={t}"
    status, response, body = viewer.request("GET", path, token=False, headers=headers)
    assert status == expected, body
    if expected == 403:
        assert "token" in body["error"]
    else:
        assert body["devices"][0]["text"] == "Simulated sensor 256x360"


def test_the_page_is_served_without_the_token_and_sets_no_cookie(viewer):
    # The token stays in the address's fragment, which no browser sends.
    status, response, page = viewer.request("GET", "/?device=0", token=False)
    assert status == 200 and b"<title>QuorlynCap viewer</title>" in page
    assert response.getheader("Set-Cookie") is None
    policy = response.getheader("Content-Security-Policy")
    assert "default-src 'none'" in policy and "connect-src 'self'" in policy
    assert b"Authorization" in page and b"EventSource" not in page


@pytest.mark.parametrize("headers, expected", [
    ({}, 200),                                                   # a script: no browser, no origin
    ({"Origin": "http://{host}"}, 200),
    ({"Sec-Fetch-Site": "same-origin", "Origin": "http://{host}"}, 200),
    ({"Origin": "http://evil.example"}, 403),
    ({"Origin": "http://127.0.0.1:1"}, 403),                     # another port of this machine
    ({"Origin": "https://{host}"}, 403),
    ({"Origin": "null"}, 403),                                   # a sandboxed frame, a file
    ({"Sec-Fetch-Site": "same-site"}, 403),
    ({"Sec-Fetch-Site": "cross-site", "Origin": "http://{host}"}, 403),
])
def test_state_changes_only_from_the_viewers_own_origin(viewer, headers, expected):
    headers = {k: v.format(host=viewer.host) for k, v in headers.items()}
    for method, path, body in (("POST", "/api/devices/0/open", None), ("PUT", f"/api/devices/0/parameters/{SIM_TOUCH_FRAMES}", {"value": 9})):
        status, _, answer = viewer.request(method, path, body, headers=dict(headers, **{"Content-Type": "text/plain"}))
        assert status == (expected if method == "POST" or expected == 403 else 200), (method, answer)
        if expected == 403:
            assert "another origin" in answer["error"], answer
    assert [d["open"] for d in viewer.ok("GET", "/api/devices")["devices"]][0] is (expected == 200)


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
    ("GET", "/api/devices/1/image.fir", None, 404, "not open"),
    ("GET", "/api/devices/0/image.jpg", None, 404, "no such route"),
    ("POST", "/api/devices/0/image.fir", None, 404, "no such route"),
    ("GET", "/api/devices/1/parameters", None, 404, "not open"),
    ("GET", "/api/devices/1/parameters/1", None, 404, "not open"),
    ("PUT", "/api/devices/1/parameters/257", {"value": 1}, 404, "not open"),
    ("GET", "/api/devices/0/parameters/zz", None, 400, "parameter code"),
    ("GET", "/api/devices/0/parameters/0x1ffffffff", None, 400, "parameter code"),
    ("GET", "/api/devices/0/parameters/1?as=words", None, 400, "as must be"),
    ("GET", "/api/devices/0/parameters/0x999", None, 400, "result -2 (SENSOR_ERR_INVALID_PARAM)"),
    ("GET", "/api/devices/0/parameters/0x999?as=bytes", None, 400, "result -2 (SENSOR_ERR_INVALID_PARAM)"),
    ("PUT", "/api/devices/0/parameters/257", b"not json", 400, "JSON object"),
    ("PUT", "/api/devices/0/parameters/257", [1], 400, "JSON object"),
    ("PUT", "/api/devices/0/parameters/257", {}, 400, "give"),
    ("PUT", "/api/devices/0/parameters/257", {"value": "1"}, 400, "32-bit integer"),
    ("PUT", "/api/devices/0/parameters/257", {"value": 2 ** 40}, 400, "32-bit integer"),
    ("PUT", "/api/devices/0/parameters/257", {"value": 2 ** 64 - 1}, 400, "32-bit integer"),   # not -1
    ("PUT", "/api/devices/0/parameters/257", {"value": 2 ** 31}, 400, "32-bit integer"),
    ("PUT", "/api/devices/0/parameters/257", {"value": -2 ** 63}, 400, "32-bit integer"),
    ("PUT", "/api/devices/0/parameters/257", {"value": 1.5}, 400, "32-bit integer"),
    ("PUT", "/api/devices/0/parameters/257", {"value": 0}, 400, "result -2 (SENSOR_ERR_INVALID_PARAM)"),
    ("PUT", "/api/devices/0/parameters/257", {"value": 0}, 400, "refused to set touch-frames (0x0101) to 0"),
    ("PUT", "/api/devices/0/parameters/257", {"value": 1001}, 400, "touch-frames must be 1 to 1000"),
    ("PUT", "/api/devices/0/parameters/1", {"value": 5}, 400, "width is read-only"),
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
        # A plug-in the viewer has no table of: what it describes.
        viewer.ok("POST", "/api/devices/3/open")
        listed = viewer.ok("GET", "/api/devices/3/parameters")
        assert listed["described"] and [(p["code"], p["name"]) for p in listed["parameters"]] == [(0x100, "p0")]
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


def raw_exchange(viewer, parts, pause=0.0):
    """Sends parts over one connection (stopping when the server cuts it off), then reads until
    the server closes; the bytes it answered."""
    with socket.create_connection((viewer.address, viewer.port), timeout=TIMEOUT) as s:
        try:
            for part in parts:
                s.sendall(part.replace(b"{host}", viewer.host.encode()).replace(b"{token}", viewer.token.encode()))
                if pause:
                    time.sleep(pause)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass   # cut off while sending: what it answered before is still to be read
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except OSError:
            pass
    return answer


def endless(start, piece, total=4 << 20):
    yield start
    for _ in range(total // len(piece)):
        yield piece


@pytest.mark.parametrize("parts, status", [
    # A request line, a header, a head of many headers with no end: refused at 8 KiB, not kept.
    (endless(b"GET /", b"a" * 16384), b"431"),
    (endless(b"GET / HTTP/1.1\r\nHost: {host}\r\nX-Long: ", b"b" * 16384), b"431"),
    (endless(b"GET / HTTP/1.1\r\nHost: {host}\r\n", b"X-A: 1\r\n" * 2048), b"431"),
    # Bodies: 64 KiB at most, chunked or not, and refused before they are read whole.
    (endless(b"PUT /api/devices/0/parameters/257?token={token} HTTP/1.1\r\nHost: {host}\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n", b"4000\r\n" + b"c" * 0x4000 + b"\r\n"), b"413"),
    ([b"PUT /api/devices/0/parameters/257?token={token} HTTP/1.1\r\nHost: {host}\r\nContent-Length: 104857600\r\n\r\n"], b"413"),
])
def test_every_line_head_and_body_is_bounded(viewer, parts, status):
    answer = raw_exchange(viewer, parts)
    assert answer.startswith(b"HTTP/1.1 " + status), answer[:200]
    viewer.ok("GET", "/api/devices")


@pytest.mark.parametrize("first", [
    b"POST /api/devices/0/open HTTP/1.1\r\nHost: {host}\r\nContent-Length: {length}\r\n\r\n",            # 403: no token
    b"POST /api/nothing?token={token} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {length}\r\n\r\n",     # 404
])
def test_a_refused_requests_body_is_never_read_as_a_request(viewer, first):
    hidden = b"POST /api/devices/0/open?token={token} HTTP/1.1\r\nHost: {host}\r\nContent-Length: 0\r\n\r\n"
    hidden = hidden.replace(b"{host}", viewer.host.encode()).replace(b"{token}", viewer.token.encode())
    answer = raw_exchange(viewer, [first.replace(b"{length}", str(len(hidden)).encode()) + hidden])
    assert answer.count(b"HTTP/1.1 ") == 1 and answer.split(b" ")[1][:1] == b"4", answer[:300]
    assert not viewer.ok("GET", "/api/devices")["devices"][0]["open"]


def test_many_ranges_do_not_multiply_the_page(viewer):
    _, _, page = viewer.request("GET", "/", token=False)
    status, response, body = viewer.request("GET", "/", token=False, headers={"Range": "bytes=" + ",".join(["0-2000"] * 900)})
    assert status == 200 and len(body) == len(page)


def test_slow_clients_hold_up_nobody_and_not_the_end():
    viewer = Viewer()
    slow = []
    try:
        # 40 clients that send their heads a byte at a time, and never finish.
        for _ in range(40):
            s = socket.create_connection((viewer.address, viewer.port), timeout=TIMEOUT)
            s.sendall(b"GET /api/devices HTTP/1.1\r\nHo")
            slow.append(s)
        for _ in range(3):
            for s in slow:
                s.sendall(b"s")
            assert viewer.ok("GET", "/api/devices")["count"] == 3   # answered while they dribble
        # A head has a few seconds to arrive whole: the dribbling clients are cut off.
        deadline = time.monotonic() + TIMEOUT
        cut = False
        while not cut and time.monotonic() < deadline:
            try:
                slow[0].sendall(b"t")
                slow[0].settimeout(0.5)
                cut = slow[0].recv(1) == b""
            except socket.timeout:
                pass
            except OSError:
                cut = True
        assert cut, "a client that never finished its head still held its connection"
        # Fresh dribblers do not hold up the end either: Ctrl-C ends the viewer promptly.
        for s in slow[1:]:
            s.close()
        slow = [socket.create_connection((viewer.address, viewer.port), timeout=TIMEOUT) for _ in range(10)]
        for s in slow:
            s.sendall(b"GET / HTTP/1.1\r\n")
        began = time.monotonic()
        assert viewer.stop() == 0
        assert time.monotonic() - began < 8, "the end waited for slow clients"   # 2 s in the tool; a generous bound
    finally:
        for s in slow:
            s.close()
        viewer.cleanup()


def test_a_device_whose_plug_in_does_not_answer_holds_up_only_itself(installation):
    # Device 3's plug-in never returns from a parameter call (the viewer asks its size at the open).
    viewer = Viewer(tool=str(installation), env={"QCAP_FIXTURE_VALUES": "param.block=1"})
    stuck = socket.create_connection((viewer.address, viewer.port), timeout=TIMEOUT)
    try:
        stuck.sendall(f"POST /api/devices/3/open?token={viewer.token} HTTP/1.1\r\nHost: {viewer.host}\r\n"
                      f"Content-Length: 0\r\n\r\n".encode())
        time.sleep(0.5)
        viewer.ok("POST", "/api/devices/0/open")      # the other devices, the list and the stream go on
        assert viewer.ok("GET", "/api/devices")["count"] == 4
        stream = Stream(viewer, "&device=0")
        try:
            assert stream.next_image()["device"] == 0
        finally:
            stream.close()
        status, _, body = viewer.request("POST", "/api/devices/3/open")
        assert status == 503 and "busy" in body["error"], body
        began = time.monotonic()
        assert viewer.stop() == 0
        assert time.monotonic() - began < 8, "the end waited for a plug-in call that never returns"
    finally:
        stuck.close()
        viewer.cleanup()


@pytest.mark.skipif(WINDOWS, reason="FIFOs are a POSIX thing")
def test_a_fifo_among_the_stored_images_freezes_nothing(viewer, tmp_path):
    os.mkfifo(tmp_path / "a.png")
    os.mkfifo(tmp_path / "b.pgm")
    (tmp_path / "c.pgm").write_bytes(b"P5\n40 30\n255\n" + bytes(40 * 30))
    viewer.ok("POST", "/api/devices/0/open")
    viewer.ok("POST", "/api/devices/2/open")
    viewer.ok("PUT", f"/api/devices/2/parameters/{STORED_IMAGES_FOLDER}", {"text": str(tmp_path)})
    assert viewer.ok("GET", "/api/devices")["devices"][2]["value1"] == 40
    viewer.ok("POST", "/api/devices/2/close")
    assert (viewer.ok("POST", "/api/devices/2/open")["width"], viewer.ok("GET", "/api/devices/0")["open"]) == (40, True)
    assert {p["name"]: p.get("value") for p in viewer.ok("GET", "/api/devices/2/parameters")["parameters"]}["files"] == 1


@pytest.mark.skipif(WINDOWS, reason="the Windows tool hands a file to the shell")
def test_open_gives_the_browser_a_private_file_not_the_token(tmp_path):
    # A stand-in for the desktop's opener: it records its arguments and the file they name.
    record = tmp_path / "record"
    opener = tmp_path / "xdg-open"
    opener.write_text(f'#!/bin/sh\necho "$@" > {record}.args\nstat -c %a "$1" > {record}.mode\ncat "$1" > {record}.page\n')
    opener.chmod(0o755)
    viewer = Viewer(args=["--open"], env={"PATH": f"{tmp_path}:{os.environ['PATH']}"})
    try:
        viewer.wait_for("the opener's run", lambda: os.path.exists(f"{record}.page") and os.path.getsize(f"{record}.page"))
        args = open(f"{record}.args").read()
        assert viewer.token not in args
        assert open(f"{record}.mode").read().strip() == "600"
        assert viewer.url in open(f"{record}.page").read()
        page = args.strip()
    finally:
        viewer.cleanup()
    assert not os.path.exists(page), "the forwarding page outlived the viewer"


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
    # As the plug-in describes them: short names, ranges, units.
    touch = listed[SIM_TOUCH_FRAMES]
    assert (touch["name"], touch["minimum"], touch["maximum"], touch["type"]) == ("touch-frames", 1, 1000, "integer")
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


def plug(path, *lines):
    """The simulated devices' file, replaced whole: the plug-in never reads half of it."""
    (path.parent / "next").write_text("".join(line + "\n" for line in lines))
    os.replace(path.parent / "next", path)


def next_devices_event(stream, condition):
    """The stream's "devices" events until one whose open states meet condition (the stream's
    read is bounded by the connection's timeout)."""
    while True:
        name, data = stream.next()
        if name == "devices" and condition(data["open"]):
            return data["open"]


def test_the_list_follows_plug_and_unplug_and_the_tile_says_unplugged(tmp_path):
    devices = tmp_path / "devices"
    plug(devices, "256x360 sim-a")
    named = ("Z:" + str(devices).replace("/", "\\")) if WINDOWS else str(devices)
    viewer = Viewer(args=["-d", "sim-a"], env={"QUORLYNCAP_SIMULATED": named})   # a key for -d
    try:
        listed = viewer.ok("GET", "/api/devices")["devices"]
        assert [(d["key"], d["open"]) for d in listed if d["plugin"] == "simulated sensor"] == [("sim-a", True)]
        stream = Stream(viewer, "&device=15")   # the list's events only, not device 0's images
        try:
            next_devices_event(stream, lambda open: True)   # the first one, at the stream's start
            # Plugged in: the stream tells the page at once, without a request of its own.
            plug(devices, "256x360 sim-a", "640x480 sim-b")
            next_devices_event(stream, lambda open: True)
            keys = [d["key"] for d in viewer.ok("GET", "/api/devices")["devices"] if d["plugin"] == "simulated sensor"]
            assert keys == ["sim-a", "sim-b"]
            assert viewer.ok("POST", "/api/devices/1/open")["key"] == "sim-b"
            # Pulled out while open: its tile's state says so; the list no longer has it, and the
            # reader now at its index is not shown open.
            plug(devices, "640x480 sim-b")
            gone = next_devices_event(stream, lambda open: open and open[0]["gone"])
            assert gone[0]["key"] == "sim-a" and gone[0]["open"]
            listed = viewer.ok("GET", "/api/devices")["devices"]
            assert [(d["key"], d["open"]) for d in listed if d["plugin"] == "simulated sensor"] == [("sim-b", False)]
        finally:
            stream.close()
        status, _, body = viewer.request("POST", "/api/devices/0/open")   # never the other reader in its place
        assert status == 409 and "sim-a" in body["error"], (status, body)
        viewer.ok("POST", "/api/devices/0/close")   # closed as always
        # sim-b, now at index 0, is open as device 1: not a second time under another index.
        status, _, body = viewer.request("POST", "/api/devices/0/open")
        assert status == 409 and "open in the viewer as device 1" in body["error"], (status, body)
        viewer.ok("POST", "/api/devices/1/close")
        assert viewer.ok("POST", "/api/devices/0/open")["key"] == "sim-b"
        assert viewer.stop() == 0, viewer.errors()
    finally:
        viewer.cleanup()


@pytest.mark.parametrize("args, words", [
    (["--device", "16"], "device must be 0 to 15"),
    (["-d", "no-such-key"], "no device has the key 'no-such-key'"),
    (["--port", "70000"], "--port must be 0 to 65535"),
    (["--bind", ""], "--bind needs an address"),
    (["--port", "0x50"], "--port must be a decimal number"),   # not port 80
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


# ---- Saving: the resolution, records and series -------------------------------------------

ISO, ANSI = ".fir", ".ansi"
HEADER = {ISO: 32, ANSI: 36}   # the general header; a finger image header of 14 bytes follows


def png_resolution(data):
    """The pHYs chunk's pixels per metre across and down, and its unit; None without one."""
    at = data.find(b"pHYs")
    return struct.unpack(">IIB", data[at + 4:at + 13]) if at >= 0 else None


def record_fields(data, kind):
    """A record's fields, read at the offsets the two standards give (not by our reader)."""
    base = HEADER[kind]
    resolution = struct.unpack(">HHHH", data[base - 12:base - 4])
    finger = data[base:base + 14]
    return {"format": data[:8], "length": int.from_bytes(data[8:14], "big"), "images": data[base - 14],
            "units": data[base - 13], "resolution": resolution, "depth": data[base - 4], "compression": data[base - 3],
            "block": struct.unpack(">I", finger[:4])[0], "finger": finger[4],
            "size": struct.unpack(">HH", finger[9:13]), "pixels": data[base + 14:]}


def image_of(viewer, path):
    """The file a GET of path gives once the device has an image."""
    def get():
        status, response, data = viewer.request("GET", path)
        return (data, response) if status == 200 else None
    return viewer.wait_for(path, get)


def test_images_and_records_carry_the_devices_resolution(viewer):
    state = viewer.ok("POST", "/api/devices/0/open")
    assert state["resolution"] == {"x": 500, "y": 500, "assumed": False}
    stream = Stream(viewer, "&device=0")
    try:
        shown = stream.next_image()
    finally:
        stream.close()
    seq, pixels = shown["seq"], base64.b64decode(shown["pixels"])
    png, response = image_of(viewer, f"/api/devices/0/image.png?seq={seq}")
    assert png_size(png) == (256, 360) and png_resolution(png) == (19685, 19685, 1)
    assert response.getheader("Content-Disposition") == f'attachment; filename="device-0-{seq}.png"'
    for kind, finger in ((ISO, 0), (ANSI, 7)):
        data, response = image_of(viewer, f"/api/devices/0/image{kind}?seq={seq}" + (f"&finger={finger}" if finger else ""))
        assert response.getheader("Content-Type") == "application/octet-stream"
        assert response.getheader("Content-Disposition") == f'attachment; filename="device-0-{seq}{kind}"'
        fields = record_fields(data, kind)
        assert fields == {"format": b"FIR\x00010\x00", "length": len(data), "images": 1, "units": 1,
                          "resolution": (500, 500, 500, 500), "depth": 8, "compression": 0,
                          "block": 14 + 256 * 360, "finger": finger, "size": (256, 360), "pixels": pixels}, kind


def test_a_series_is_served_from_the_images_kept(viewer):
    viewer.ok("POST", "/api/devices/0/open")
    every_capture_a_touch(viewer, 0)
    stream = Stream(viewer, "&device=0")
    try:
        first = stream.next_image()
        images = {first["seq"]: base64.b64decode(first["pixels"])}
        while len(images) < 3:   # the next ones, each as the stream announces it
            shown = stream.next_image()
            data, _ = image_of(viewer, f"/api/devices/0/image.fir?seq={shown['seq']}")
            assert record_fields(data, ISO)["pixels"] == base64.b64decode(shown["pixels"])
            images[shown["seq"]] = data
        # The viewer keeps the last 16: an older one is gone, a later one not there yet.
        while shown["seq"] < first["seq"] + 17:
            shown = stream.next_image()
    finally:
        stream.close()
    status, _, body = viewer.request("GET", f"/api/devices/0/image.png?seq={first['seq']}")
    assert status == 410 and "no longer kept" in body["error"], body
    latest = viewer.ok("GET", "/api/devices/0")["seq"]
    status, _, body = viewer.request("GET", f"/api/devices/0/image.png?seq={latest + 1000}")
    assert status == 404 and "not delivered image" in body["error"], body
    assert viewer.ok("GET", "/api/devices/0")["kept"] >= first["seq"] + 1


@pytest.mark.parametrize("query, words", [
    ("seq=0", "seq must be"), ("seq=", "seq must be"), ("seq=-1", "seq must be"), ("seq=0x10", "seq must be"),
    ("seq=99999999999999999999", "seq must be"), ("finger=11", "finger must be"), ("finger=-1", "finger must be"),
    ("finger=x", "finger must be"),
])
def test_image_query_errors(viewer, query, words):
    viewer.ok("POST", "/api/devices/0/open")
    status, _, body = viewer.request("GET", "/api/devices/0/image.fir?" + query)
    assert status == 400 and words in body["error"], body


def test_image_routes_need_the_token(viewer):
    viewer.ok("POST", "/api/devices/0/open")
    image_of(viewer, "/api/devices/0/image.ansi")
    for headers in ({}, {"Authorization": "Bearer " + "0" * 64}):
        status, _, body = viewer.request("GET", "/api/devices/0/image.ansi", token=False, headers=headers)
        assert status == 403 and "token" in body["error"], body
    status, _, data = viewer.request("GET", "/api/devices/0/image.ansi", token=False,
                                     headers={"Authorization": "Bearer " + viewer.token})
    assert status == 200 and data[:4] == b"FIR\0"


def test_a_plug_in_that_gives_its_size_through_the_ex_call_only(installation):
    # The fixture (device 3) answers codes 1 and 2 through sensorGetParameterEx only (its
    # sensorGetParameter gives code + 1000), describes no parameters and gives no resolution.
    viewer = Viewer(tool=str(installation), env={"QCAP_FIXTURE_VALUES": "width=24,height=10,param=-1,info.count=-1"})
    try:
        state = viewer.ok("POST", "/api/devices/3/open")
        assert (state["width"], state["height"], state["resolution"]) == (24, 10, {"x": 500, "y": 500, "assumed": True})
        listed = {p["name"]: p["value"] for p in viewer.ok("GET", "/api/devices/3/parameters")["parameters"]}
        assert listed == {"width": 24, "height": 10}
        png, _ = image_of(viewer, "/api/devices/3/image.png")
        assert png_size(png) == (24, 10) and png_resolution(png) == (19685, 19685, 1)
        record, _ = image_of(viewer, "/api/devices/3/image.ansi")
        assert record_fields(record, ANSI)["size"] == (24, 10)
    finally:
        viewer.cleanup()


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
            s.response.close()   # the socket itself closes with its last user: a reset, at once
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
