"""python3 -m quorlyncap list | capture [-d N] [-o FILE.png|FILE.pgm|FILE.fir|FILE.ansi] [--timeout S]"""
from __future__ import annotations

import argparse
import os
import sys
from typing import Callable, Dict, List, Optional

from . import Library, QuorlynCapError, write_pgm, write_png, write_record

_WRITERS: Dict[str, Callable] = {".png": write_png, ".pgm": write_pgm, ".fir": write_record, ".ansi": write_record}


class _OutputError(Exception):
    pass


def _writer_for(path: str) -> Callable:
    """The writer of path's image type, after checking that path can be written; before the
    capture, so that a wrong path costs no finger."""
    if os.path.isdir(path):
        raise _OutputError(f"cannot write {path}: it is a folder")
    writer = _WRITERS.get(os.path.splitext(path)[1].lower())
    if writer is None:
        raise _OutputError(f"cannot tell the image type of '{path}' (use .png, .pgm, .fir or .ansi)")
    existed = os.path.exists(path)
    try:
        # Appending changes nothing in a file that is there; one made here is removed again.
        with open(path, "ab"):
            pass
    except OSError as error:
        folder = os.path.dirname(path) or "."
        why = "the folder " + folder + " does not exist" if not os.path.isdir(folder) else error.strerror
        raise _OutputError(f"cannot write {path}: {why}") from None
    if not existed:
        os.remove(path)
    return writer


def _list(lib: Library, _args: argparse.Namespace) -> int:
    entries = lib.devices()
    print(f"{len(entries)} device{'' if len(entries) == 1 else 's'}")
    if entries:
        print("index  value1  value2  text")
        for entry in entries:
            print(f"{entry.index:5d}  {entry.value1:6d}  {entry.value2:6d}  {entry.text}")
    return 0


def _capture(lib: Library, args: argparse.Namespace) -> int:
    writer = _writer_for(args.output)
    with lib.open(args.device) as device:
        image = device.capture(timeout=args.timeout or None)
    writer(args.output, image)
    resolution = f"{image.resolution.x} ppi" + (" (assumed)" if image.resolution.assumed else "")
    print(f"{args.output}: {image.shape[1]} x {image.shape[0]} at {resolution} from device {args.device}")
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m quorlyncap",
                                     description="Fingerprint sensors through the QuorlynCap library.")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list", help="list the devices of all plug-ins").set_defaults(run=_list)
    capture = commands.add_parser("capture", help="take one image and write it as a PNG or PGM file or a finger image record")
    capture.add_argument("-d", "--device", type=int, default=0, help="device index (default 0)")
    capture.add_argument("-o", "--output", default="fingerprint.png", help="image file: .png, .pgm, .fir (ISO/IEC 19794-4:2005) or .ansi (ANSI/INCITS 381-2004); default fingerprint.png")
    capture.add_argument("--timeout", type=float, default=30.0,
                         help="seconds to wait for the image (default 30, 0 for ever)")
    capture.set_defaults(run=_capture)
    args = parser.parse_args(argv)
    try:
        with Library() as lib:
            return args.run(lib, args)
    except (QuorlynCapError, _OutputError) as error:
        print(f"quorlyncap: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("quorlyncap: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
