"""The library's result codes as exceptions."""
from __future__ import annotations

from typing import Dict, List, Optional, Type

FAILED = -1
INVALID_PARAM = -2
BUFFER_TOO_SMALL = -3
INVALID_HANDLE = -110
NO_IMAGE = -111
DEVICE_GONE = -112
BAD_RECORD = -113
ALREADY_INIT = -1001


def code_name(code: int) -> str:
    """The name of a result code as the library gives it (sensorResultName), e.g.
    "SENSOR_ERR_INVALID_PARAM"; the number for a plug-in's own value (or from a library too old
    to name its codes)."""
    from . import _native   # which imports this module
    try:
        function = getattr(_native.library(), "sensorResultName", None)
    except QuorlynCapError:
        function = None
    name = function(code) if function is not None else None
    if name is not None and name.startswith(b"SENSOR_"):
        return name.decode("ascii")
    return str(code)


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


def error_for(function: str, code: int, detail: str = "") -> QuorlynCapError:
    """The exception for a negative result of a library function; detail, when given, says more
    (e.g. what a refused parameter accepts)."""
    cls = _CLASSES.get(code, QuorlynCapError)
    return cls(f"{function} failed: {code_name(code)} ({code})" + (f": {detail}" if detail else ""), code)


def check(function: str, result: int) -> int:
    """result when it is 0 or above; otherwise raises the exception for it."""
    if result < 0:
        raise error_for(function, result)
    return result
