"""quorlyn-cap view's figures: 4 devices streamed at once without images dropped at the server,
the server's CPU while streaming beside the capture alone, and (from the browser run's
latency.json) image ready -> drawn in the page. Prints rows of scripts/bench's table.

    python3 viewer_bench.py TOOL LIBRARY SIMULATED_PLUGIN [LATENCY_JSON] [--seconds S]
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SIM_TOUCH_FRAMES, SIM_PAUSE_FRAMES = 0x101, 0x102


def cpu_seconds(pid):
    # utime + stime of the process, all its threads, in clock ticks (fields 14 and 15).
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Viewer:
    def __init__(self, tool):
        self.process = subprocess.Popen([tool, "view"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        match = re.match(r"Viewer: http://([^:]+):(\d+)/#token=(\w+)", line)
        if not match:
            raise SystemExit("viewer bench: no 'Viewer:' line: " + line)
        self.address, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)

    def call(self, method, path, body=None):
        c = http.client.HTTPConnection(self.address, self.port, timeout=30)
        c.request(method, path + "?token=" + self.token, body=json.dumps(body) if body is not None else None)
        r = c.getresponse()
        data = json.loads(r.read())
        c.close()
        if r.status != 200:
            raise SystemExit(f"viewer bench: {method} {path}: {r.status} {data}")
        return data

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(30)


def stream_for(viewer, seconds):
    """One client reading every device's images for seconds: the images it saw and missed."""
    c = http.client.HTTPConnection(viewer.address, viewer.port, timeout=30)
    c.request("GET", "/api/stream?token=" + viewer.token)
    r = c.getresponse()
    last, seen, missed = {}, 0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        line = r.readline()
        if line.startswith(b"data: {\"device\""):
            event = json.loads(line[6:])
            d, seq = event["device"], event["seq"]
            if d in last and seq > last[d] + 1:
                missed += seq - last[d] - 1
            last[d] = seq
            seen += 1
    c.close()
    return seen, missed


def main():
    args = sys.argv[1:]
    seconds = 10.0
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    tool, library, simulated = args[:3]
    latency = args[3] if len(args) > 3 else None
    rows = []

    if latency and os.path.exists(latency):
        l = json.load(open(latency))
        rows.append((f"viewer: image ready -> drawn in the page, 1 device at {l['rate']:.1f} images/s (median; p90 "
                     f"{l['p90Ms']} ms)", f"{l['medianMs']} ms", "-", "-", "<= 50 ms", l["medianMs"] <= 50))
    else:
        rows.append(("viewer: image ready -> drawn in the page", "-", "-", "-", "skipped: no browser run", None))

    # Two copies of the simulated plug-in are two plug-ins: devices 0 to 3, each at 10 images/s.
    root = tempfile.mkdtemp(prefix="qcap-viewer-bench-")
    try:
        os.makedirs(os.path.join(root, "bin"))
        plugins = os.path.join(root, "lib", "QuorlynSensors")
        os.makedirs(plugins)
        shutil.copy(tool, os.path.join(root, "bin"))
        shutil.copy(library, os.path.join(root, "lib"))
        for name in ("a-simulated.so", "b-simulated.so"):
            shutil.copy(simulated, os.path.join(plugins, name))
        viewer = Viewer(os.path.join(root, "bin", os.path.basename(tool)))
        try:
            for d in range(4):
                viewer.call("POST", f"/api/devices/{d}/open")
                for code, value in ((SIM_TOUCH_FRAMES, 1), (SIM_PAUSE_FRAMES, 0)):
                    viewer.call("PUT", f"/api/devices/{d}/parameters/{code}", {"value": value})
            time.sleep(1)
            pid = viewer.process.pid
            before = cpu_seconds(pid)
            time.sleep(seconds)
            alone = (cpu_seconds(pid) - before) / seconds * 100
            start_images = sum(s["images"] for s in viewer.call("GET", "/api/status")["open"])
            start_dropped = sum(s["dropped"] for s in viewer.call("GET", "/api/status")["open"])
            before = cpu_seconds(pid)
            seen, missed = stream_for(viewer, seconds)
            streaming = (cpu_seconds(pid) - before) / seconds * 100
            states = viewer.call("GET", "/api/status")["open"]
            images = sum(s["images"] for s in states) - start_images
            dropped = sum(s["dropped"] for s in states) - start_dropped
        finally:
            viewer.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    rate = images / seconds
    rows.append((f"viewer: 4 devices streamed to one client, {rate:.1f} images/s in all: dropped at the server",
                 str(dropped), f"{images} images", f"{dropped / images:.4f}" if images else "-", "0", dropped == 0))
    rows.append(("  the same: images the client missed (a newer one came first)", str(missed), f"{seen} seen",
                 f"{missed / seen:.4f}" if seen else "-", "(report)", None))
    rows.append(("viewer: server CPU, 4 devices streamed to one client", f"{streaming:.2f} %",
                 f"capture alone {alone:.2f} %", f"{streaming / alone:.2f}" if alone > 0 else "-", "(report)", None))
    for figure, lib, limit, ratio, goal, met in rows:
        print(json.dumps([figure, lib, limit, ratio, goal, "-" if met is None else "yes" if met else "NO"]))


if __name__ == "__main__":
    main()
