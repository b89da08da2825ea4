"""8-bit grey PNG files (written with the standard library's zlib) and binary PGM files."""
from __future__ import annotations

import os
import struct
import zlib
from typing import Union

import numpy as np


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def encode_png(image: np.ndarray, resolution=None) -> bytes:
    """The PNG file of a 2-D uint8 array (grey, 8 bits a pixel). resolution (pixels per inch, as
    (x, y); default: the image's own, as a FingerprintImage carries it) goes into a pHYs chunk,
    which counts pixels per metre (19685 at 500 ppi)."""
    _grey(image, "PNG")
    height, width = image.shape
    # Each row starts with filter type 0 (none).
    rows = np.zeros((height, width + 1), dtype=np.uint8)
    rows[:, 1:] = image
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    if resolution is None:
        resolution = getattr(image, "resolution", None)
    physical = b""
    if resolution is not None and resolution[0] > 0 and resolution[1] > 0:
        physical = _chunk(b"pHYs", struct.pack(">IIB", round(resolution[0] / 0.0254), round(resolution[1] / 0.0254), 1))
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + physical
            + _chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) + _chunk(b"IEND", b""))


def write_png(path: Union[str, "os.PathLike[str]"], image: np.ndarray, resolution=None) -> None:
    """Writes image (2-D uint8) to path as a grey PNG, with its resolution as encode_png says."""
    data = encode_png(image, resolution)
    with open(path, "wb") as file:
        file.write(data)


def _grey(image: np.ndarray, kind: str) -> None:
    if image.ndim != 2 or image.dtype != np.uint8:
        raise ValueError(f"a {kind} is made from a 2-D uint8 array")
    if image.shape[0] == 0 or image.shape[1] == 0:
        raise ValueError(f"a {kind} needs at least one pixel")


def encode_pgm(image: np.ndarray) -> bytes:
    """The binary PGM file ("P5", 8 bits a pixel) of a 2-D uint8 array."""
    _grey(image, "PGM")
    height, width = image.shape
    return b"P5\n%d %d\n255\n" % (width, height) + np.ascontiguousarray(image).tobytes()


def write_pgm(path: Union[str, "os.PathLike[str]"], image: np.ndarray) -> None:
    """Writes image (2-D uint8) to path as a binary grey PGM."""
    data = encode_pgm(image)
    with open(path, "wb") as file:
        file.write(data)
