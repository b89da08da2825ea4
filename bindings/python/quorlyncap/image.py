"""Images that know their resolution, and finger image records (ISO/IEC 19794-4:2005,
ANSI/INCITS 381-2004) written and read by the library's own record writer and reader."""
from __future__ import annotations

import ctypes
import os
from typing import List, NamedTuple, Optional, Sequence, Union

import numpy as np

from . import _native
from .errors import BAD_RECORD, error_for

RECORD_FORMATS = {"iso19794-4": 1, "ansi381": 2}
_FORMAT_NAMES = {code: name for name, code in RECORD_FORMATS.items()}


class Resolution(NamedTuple):
    """Pixels per inch across (x) and down (y); assumed: the reader gave none and 500 is taken."""
    x: int
    y: int
    assumed: bool = False


ASSUMED_RESOLUTION = Resolution(500, 500, True)


class FingerprintImage(np.ndarray):
    """A 2-D uint8 array (height, width) that carries its resolution: image.resolution. Slices
    and copies keep it."""

    resolution: Resolution

    def __new__(cls, pixels: np.ndarray, resolution: Resolution = ASSUMED_RESOLUTION) -> "FingerprintImage":
        image = np.asarray(pixels).view(cls)
        image.resolution = resolution
        return image

    def __array_finalize__(self, source) -> None:
        self.resolution = getattr(source, "resolution", ASSUMED_RESOLUTION)

    def to_record(self, format: str = "iso19794-4", finger: int = 0) -> bytes:
        """This image as a finger image record: format "iso19794-4" or "ansi381"; finger: the
        finger position, 0 unknown, 1 right thumb ... 10 left little."""
        return encode_record([self], format, finger=finger)

    def to_png(self) -> bytes:
        """This image as a PNG file's bytes, its resolution in the pHYs chunk."""
        from .png import encode_png
        return encode_png(self, self.resolution)


def _grey(image: np.ndarray) -> np.ndarray:
    if image.ndim != 2 or image.dtype != np.uint8 or image.shape[0] == 0 or image.shape[1] == 0:
        raise ValueError("a record is made of 2-D uint8 arrays of at least one pixel")
    return np.ascontiguousarray(image)


def _info() -> _native.SensorRecordInfo:
    info = _native.SensorRecordInfo()
    info.version = _native.RECORD_INFO_VERSION
    return info


def encode_record(images: Sequence[np.ndarray], format: str = "iso19794-4", finger: int = 0,
                  resolution: Optional[Resolution] = None) -> bytes:
    """One finger image record of the images as views 1, 2, ... of one finger (all of one size).
    resolution: the images' (default: the first image's own, else 500 ppi)."""
    if format not in RECORD_FORMATS:
        raise ValueError(f"format must be one of {', '.join(RECORD_FORMATS)}; not {format!r}")
    if not images:
        raise ValueError("a record needs at least one image")
    views = [_grey(image) for image in images]
    if any(view.shape != views[0].shape for view in views):
        raise ValueError("the images of one record have one size")
    if resolution is None:
        resolution = getattr(images[0], "resolution", ASSUMED_RESOLUTION)
    info = _info()
    info.format = RECORD_FORMATS[format]
    info.height, info.width = views[0].shape
    info.resolutionX, info.resolutionY = resolution.x, resolution.y
    info.images = len(views)
    info.finger = finger
    pixels = np.concatenate([view.reshape(-1) for view in views])
    function = _native.record_function("sensorEncodeRecord")
    source = pixels.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))
    length = function(ctypes.byref(info), source, None, 0)
    if length < 0:
        raise error_for("sensorEncodeRecord", length)
    record = (ctypes.c_uint8 * length)()
    written = function(ctypes.byref(info), source, record, length)
    if written != length:
        raise error_for("sensorEncodeRecord", written)
    return bytes(record)


def decode_record(record: bytes) -> List[FingerprintImage]:
    """Every image of a finger image record (either format), each with the record's resolution.
    ValueError, with the reader's reason, for a record the library does not read."""
    function = _native.record_function("sensorDecodeRecord")
    data = (ctypes.c_uint8 * len(record)).from_buffer_copy(record)
    images: List[FingerprintImage] = []
    position = 0
    while True:
        info = _info()
        count = function(data, len(record), position, ctypes.byref(info), None, 0)
        if count == BAD_RECORD or (count < 0 and position == 0):
            raise ValueError(f"not a finger image record the library reads: {info.reason.decode(errors='replace')}")
        if count < 0:
            raise error_for("sensorDecodeRecord", count)
        pixels = np.empty((info.height, info.width), dtype=np.uint8)
        got = function(data, len(record), position, ctypes.byref(info),
                       pixels.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)), pixels.nbytes)
        if got != pixels.nbytes:
            raise error_for("sensorDecodeRecord", got)
        images.append(FingerprintImage(pixels, Resolution(info.resolutionX, info.resolutionY)))
        position += 1
        if position >= info.images:
            return images


def write_record(path: Union[str, "os.PathLike[str]"], images: Union[np.ndarray, Sequence[np.ndarray]],
                 format: Optional[str] = None, finger: int = 0) -> None:
    """Writes an image, or a list of views of one finger, as a record to path; format by default
    from the suffix: .fir for iso19794-4, .ansi for ansi381."""
    if format is None:
        suffix = os.path.splitext(os.fspath(path))[1].lower()
        format = {".fir": "iso19794-4", ".ansi": "ansi381"}.get(suffix)
        if format is None:
            raise ValueError(f"cannot tell the record format of '{os.fspath(path)}' (use .fir or .ansi, or format=)")
    views = [images] if isinstance(images, np.ndarray) and images.ndim == 2 else list(images)
    data = encode_record(views, format, finger=finger)
    with open(path, "wb") as file:
        file.write(data)
