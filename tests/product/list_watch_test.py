"""quorlyn-cap list --watch, as text and as --json, while the simulated plug-in's devices file
plugs readers in and pulls them out.

usage: list_watch_test.py TOOL [EMULATOR]

Each change is made only once the listing before it was printed, so the listings come in one
order; every wait is bounded (TIMEOUT) and none is a measurement.
"""
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading

TIMEOUT = 30   # seconds any single wait may take
TOOL = sys.argv[1]
EMULATOR = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else ""
WINDOWS = bool(EMULATOR)


def plug(path, *lines):
    """The devices file, replaced whole: the plug-in never reads half of it."""
    with open(path + ".next", "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.replace(path + ".next", path)


class Watcher:
    def __init__(self, devices, json_output):
        named = "Z:" + devices.replace("/", "\\") if WINDOWS else devices
        command = ([EMULATOR] if EMULATOR else []) + [TOOL, "list", "--watch"] + (["--json"] if json_output else [])
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, WINEDEBUG="-all", QUORLYNCAP_SIMULATED=named))
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode(errors="replace").rstrip("\r\n"))
        self.lines.put(None)

    def line(self):
        try:
            line = self.lines.get(timeout=TIMEOUT)
        except queue.Empty:
            raise AssertionError(f"no output within {TIMEOUT} s")
        if line is None:
            raise AssertionError("the tool ended: " + self.process.stderr.read().decode(errors="replace"))
        return line

    def stop(self):
        """Ctrl-C; its exit code (on Linux; under Wine the signal's way in differs, so it is ended)."""
        if WINDOWS:
            self.process.kill()
            self.process.wait(TIMEOUT)
            return 0
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(TIMEOUT)


def simulated_of_text(watcher):
    """The next text listing's simulated devices as (index, key)."""
    head = watcher.line()
    assert re.fullmatch(r"\d+ devices?", head), head
    count = int(head.split()[0])
    devices = []
    if count:
        assert watcher.line().split() == ["index", "value1", "value2", "text", "[key]"]
        for _ in range(count):
            row = watcher.line()
            match = re.fullmatch(r" *(\d+) +\d+ +\d+ +(.*?) +\[(.*)\]", row)
            assert match, row
            if match.group(2).startswith("Simulated sensor"):
                devices.append((int(match.group(1)), match.group(3)))
    return devices


def simulated_of_json(watcher):
    document = json.loads(watcher.line())   # one document a line
    assert document["count"] == len(document["devices"]), document
    return [(d["index"], d["key"]) for d in document["devices"] if d["text"].startswith("Simulated sensor")]


def run(json_output, folder):
    devices = os.path.join(folder, "devices-json" if json_output else "devices-text")
    plug(devices, "256x360 sim-a")
    watcher = Watcher(devices, json_output)
    listing = simulated_of_json if json_output else simulated_of_text
    try:
        assert listing(watcher) == [(0, "sim-a")]
        plug(devices, "256x360 sim-a", "640x480 sim-b")            # plugged in
        assert listing(watcher) == [(0, "sim-a"), (1, "sim-b")]
        plug(devices, "640x480 sim-b")                              # the first one pulled out
        assert listing(watcher) == [(0, "sim-b")]
        plug(devices, "# none attached")                            # none left
        assert listing(watcher) == []
        plug(devices, "256x360 sim-a")                              # back again, under its key
        assert listing(watcher) == [(0, "sim-a")]
        code = watcher.stop()
        assert code == 0, code
    finally:
        if watcher.process.poll() is None:
            watcher.process.kill()
            watcher.process.wait()


def main():
    with tempfile.TemporaryDirectory() as folder:
        for json_output in (False, True):
            run(json_output, folder)
            print("list --watch" + (" --json" if json_output else "") + ": ok")


if __name__ == "__main__":
    main()
