"""quorlyn-cap view's messages where it cannot do what was asked: a port another program holds
(the reason the system gives), and --open where no browser can be started (the address to open).

usage: view_messages_test.py TOOL [EMULATOR]

The port is held by this script's own listening socket before the tool starts, so the refusal
does not depend on timing; every wait is bounded (TIMEOUT) and none is a measurement.
"""
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading

TIMEOUT = 60   # seconds any single wait may take
TOOL = sys.argv[1]
EMULATOR = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else ""
WINDOWS = bool(EMULATOR)
ENV = dict(os.environ, WINEDEBUG="-all")


def command(*args):
    return ([EMULATOR] if EMULATOR else []) + [TOOL, "view", *args]


def port_in_use():
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        done = subprocess.run(command("--port", str(port)), stdin=subprocess.DEVNULL, capture_output=True,
                              env=ENV, timeout=TIMEOUT)
    finally:
        holder.close()
    stderr = done.stderr.decode(errors="replace")
    assert done.returncode == 1, (done.returncode, stderr)
    # One line with the reason after the address and port, not the bare refusal.
    assert re.search(rf"^quorlyn-cap view: cannot serve on 127\.0\.0\.1 port {port}: the address is already in use "
                     r"\(another program listens there\)\r?$", stderr, re.M), stderr
    assert "Viewer:" not in done.stdout.decode(errors="replace")


class Lines:
    """A stream's lines, read on a thread of their own, each wait bounded."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            self.queue.put(line.decode(errors="replace").rstrip("\r\n"))
        self.queue.put(None)

    def next(self):
        try:
            line = self.queue.get(timeout=TIMEOUT)
        except queue.Empty:
            raise AssertionError(f"no output within {TIMEOUT} s")
        assert line is not None, "the tool ended"
        return line


def open_without_browser():
    with tempfile.TemporaryDirectory() as empty:
        # No xdg-open on the search path: the browser cannot be started.
        process = subprocess.Popen(command("--open"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=dict(ENV, PATH=empty))
        try:
            address = Lines(process.stdout).next()
            assert address.startswith("Viewer: http://127.0.0.1:"), address
            errors = Lines(process.stderr)
            line = errors.next()
            assert line == "quorlyn-cap view: no browser was found: open " + address[len("Viewer: "):] + " yourself", line
            process.send_signal(signal.SIGINT)
            assert process.wait(TIMEOUT) == 0
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


def main():
    cases = [("port in use", port_in_use)]
    # Under Wine the system's shell opens the page with the host's programs: not a missing browser.
    if not WINDOWS:
        cases.append(("--open without a browser", open_without_browser))
    for name, case in cases:
        case()
        print("view, " + name + ": ok")


if __name__ == "__main__":
    main()
