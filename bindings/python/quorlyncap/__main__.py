"""python3 -m quorlyncap list | capture [-d N] [-o FILE] [--timeout S]"""
from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import Library, QuorlynCapError, write_png


def _list(lib: Library, _args: argparse.Namespace) -> int:
    entries = lib.devices()
    print(f"{len(entries)} device{'' if len(entries) == 1 else 's'}")
    if entries:
        print("index  value1  value2  text")
        for entry in entries:
            print(f"{entry.index:5d}  {entry.value1:6d}  {entry.value2:6d}  {entry.text}")
    return 0


def _capture(lib: Library, args: argparse.Namespace) -> int:
    with lib.open(args.device) as device:
        image = device.capture(timeout=args.timeout or None)
    write_png(args.output, image)
    print(f"{args.output}: {image.shape[1]} x {image.shape[0]} from device {args.device}")
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m quorlyncap",
                                     description="Fingerprint sensors through the QuorlynCap library.")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list", help="list the devices of all plug-ins").set_defaults(run=_list)
    capture = commands.add_parser("capture", help="take one image and write it as a PNG file")
    capture.add_argument("-d", "--device", type=int, default=0, help="device index (default 0)")
    capture.add_argument("-o", "--output", default="fingerprint.png", help="PNG file (default fingerprint.png)")
    capture.add_argument("--timeout", type=float, default=30.0,
                         help="seconds to wait for the image (default 30, 0 for ever)")
    capture.set_defaults(run=_capture)
    args = parser.parse_args(argv)
    try:
        with Library() as lib:
            return args.run(lib, args)
    except QuorlynCapError as error:
        print(f"quorlyncap: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("quorlyncap: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
