"""The library's result codes as exceptions."""
from __future__ import annotations

from typing import Dict, List, Optional, Type

FAILED = -1
INVALID_PARAM = -2
BUFFER_TOO_SMALL = -3
INVALID_HANDLE = -110
NO_IMAGE = -111
BAD_RECORD = -113
ALREADY_INIT = -1001

_NAMES = {
    FAILED: "SENSOR_ERR_FAILED",
    INVALID_PARAM: "SENSOR_ERR_INVALID_PARAM",
    BUFFER_TOO_SMALL: "SENSOR_ERR_BUFFER_TOO_SMALL",
    INVALID_HANDLE: "SENSOR_ERR_INVALID_HANDLE",
    NO_IMAGE: "SENSOR_ERR_NO_IMAGE",
    BAD_RECORD: "SENSOR_ERR_BAD_RECORD",
    ALREADY_INIT: "SENSOR_ERR_ALREADY_INIT",
}


def code_name(code: int) -> str:
    """The name of a result code, or the number for a plug-in's own value."""
    return _NAMES.get(code, str(code))


class QuorlynCapError(Exception):
    """A call failed; code is the library's (or the plug-in's) negative result, None when the
    library itself could not be loaded."""

    def __init__(self, message: str, code: Optional[int] = None):
        super().__init__(message)
        self.code = code


class OperationFailedError(QuorlynCapError):
    """-1: no plug-in initialised or serving the index, or the device is stopping."""


class InvalidParameterError(QuorlynCapError, ValueError):
    """-2: a value is out of range (or a plug-in refused a parameter)."""


class BufferTooSmallError(QuorlynCapError):
    """-3: a buffer was too short."""


class InvalidHandleError(QuorlynCapError):
    """-110: the device is no longer open (closed here, or by a release of the library)."""


class NoImageError(QuorlynCapError):
    """-111: no new image since the last one was taken."""


class CaptureTimeoutError(NoImageError, TimeoutError):
    """No image arrived within the time given to capture() or images()."""


class AlreadyInitialisedError(QuorlynCapError):
    """-1001: the plain (not reference-counted) initialisation found the library initialised."""


class LibraryNotFoundError(QuorlynCapError):
    """The library file could not be loaded from any of the places in tried."""

    def __init__(self, tried: List[str], other_architecture: str = ""):
        first = other_architecture + " " if other_architecture else ""
        super().__init__(first + "cannot load the QuorlynCap library; tried: " + "; ".join(tried)
                         + ". Set QUORLYNCAP_LIBRARY to the library file's full path.")
        self.tried = tried


_CLASSES: Dict[int, Type[QuorlynCapError]] = {
    FAILED: OperationFailedError,
    INVALID_PARAM: InvalidParameterError,
    BUFFER_TOO_SMALL: BufferTooSmallError,
    INVALID_HANDLE: InvalidHandleError,
    NO_IMAGE: NoImageError,
    ALREADY_INIT: AlreadyInitialisedError,
}


def error_for(function: str, code: int) -> QuorlynCapError:
    """The exception for a negative result of a library function."""
    cls = _CLASSES.get(code, QuorlynCapError)
    return cls(f"{function} failed: {code_name(code)} ({code})", code)


def check(function: str, result: int) -> int:
    """result when it is 0 or above; otherwise raises the exception for it."""
    if result < 0:
        raise error_for(function, result)
    return result
