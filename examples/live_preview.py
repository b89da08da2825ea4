#!/usr/bin/env python3
"""Live preview of a fingerprint sensor in the terminal: each image as it arrives, drawn with
half-block characters in the terminal's 24 grey levels. Ctrl-C ends it.

    PYTHONPATH=bindings/python QUORLYNCAP_LIBRARY=build/linux/lib/libQuorlynCap.so \\
        /usr/bin/python3 examples/live_preview.py [-d N]
"""
import argparse
import shutil
import sys

import numpy as np

import quorlyncap


def render(image: np.ndarray, columns: int, rows: int) -> str:
    """The image scaled into columns x (2 * rows) cells: each character shows two pixels, the
    upper one as the foreground colour of "▀" and the lower one as its background."""
    height, width = image.shape
    scale = max(width / columns, height / (2 * rows), 1e-9)
    xs = (np.arange(int(width / scale)) * scale).astype(int)
    ys = (np.arange(int(height / scale) // 2 * 2) * scale).astype(int)
    small = image[np.ix_(ys, xs)]
    grey = 232 + small.astype(np.uint16) * 24 // 256        # the 256-colour palette's grey ramp
    lines = []
    for top, bottom in zip(grey[0::2], grey[1::2]):
        lines.append("".join(f"\x1b[38;5;{t}m\x1b[48;5;{b}m▀" for t, b in zip(top, bottom)) + "\x1b[0m")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-d", "--device", type=int, default=0, help="device index (default 0)")
    args = parser.parse_args()
    size = shutil.get_terminal_size((80, 24))
    with quorlyncap.Library() as lib, lib.open(args.device) as device:
        sys.stdout.write("\x1b[2J")
        try:
            for count, image in enumerate(device.images(), 1):
                picture = render(image, size.columns, size.lines - 2)
                sys.stdout.write(f"\x1b[H{picture}\ndevice {args.device}: image {count}, "
                                 f"{device.width} x {device.height}  (Ctrl-C ends)\x1b[K")
                sys.stdout.flush()
        except KeyboardInterrupt:   # the package has closed the device already
            print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
