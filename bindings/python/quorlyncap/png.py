"""8-bit grey PNG files, written with the standard library's zlib."""
from __future__ import annotations

import os
import struct
import zlib
from typing import Union

import numpy as np


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def encode_png(image: np.ndarray) -> bytes:
    """The PNG file of a 2-D uint8 array (grey, 8 bits a pixel)."""
    if image.ndim != 2 or image.dtype != np.uint8:
        raise ValueError("a PNG is made from a 2-D uint8 array")
    height, width = image.shape
    if width == 0 or height == 0:
        raise ValueError("a PNG needs at least one pixel")
    # Each row starts with filter type 0 (none).
    rows = np.zeros((height, width + 1), dtype=np.uint8)
    rows[:, 1:] = image
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) + _chunk(b"IEND", b""))


def write_png(path: Union[str, "os.PathLike[str]"], image: np.ndarray) -> None:
    """Writes image (2-D uint8) to path as a grey PNG."""
    data = encode_png(image)
    with open(path, "wb") as file:
        file.write(data)



