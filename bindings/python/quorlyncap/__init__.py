"""Fingerprint sensors through the QuorlynCap library.

    import quorlyncap
    with quorlyncap.Library() as lib, lib.open(0) as device:
        image = device.capture(timeout=10)      # numpy uint8 array, (height, width)
"""
from .core import Device, DeviceEntry, Library, ParameterInfo
from .errors import (AlreadyInitialisedError, BufferTooSmallError, CaptureTimeoutError,
                     InvalidHandleError, InvalidParameterError, LibraryNotFoundError, NoImageError,
                     OperationFailedError, QuorlynCapError)
from .image import FingerprintImage, Resolution, decode_record, encode_record, write_record
from .png import write_pgm, write_png

__all__ = ["Library", "Device", "DeviceEntry", "ParameterInfo", "QuorlynCapError", "OperationFailedError",
           "InvalidParameterError", "BufferTooSmallError", "InvalidHandleError", "NoImageError",
           "CaptureTimeoutError", "AlreadyInitialisedError", "LibraryNotFoundError", "write_png",
           "write_pgm", "FingerprintImage", "Resolution", "encode_record", "decode_record", "write_record"]
try:
    from ._version import VERSION as __version__   # written by the build from the project's version
except ImportError:   # this folder of the source tree, not a built or installed copy
    __version__ = "0+unknown"
