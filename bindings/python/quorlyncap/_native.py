"""Finding and loading the QuorlynCap library, and the C declarations of its functions."""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import List, Optional

from .errors import LibraryNotFoundError

ENVIRONMENT_VARIABLE = "QUORLYNCAP_LIBRARY"
# "1": pass over the library bundled in a wheel or installed with the package, for the one named by
# QUORLYNCAP_LIBRARY or the system's.
SYSTEM_LIBRARY_VARIABLE = "QUORLYNCAP_USE_SYSTEM_LIBRARY"

if sys.platform == "win32":
    LIBRARY_NAME = "QuorlynCap.dll"
    # The 32-bit DLL exports its functions with the system interfaces' convention (stdcall).
    _Loader = ctypes.WinDLL  # type: ignore[attr-defined]
else:
    # The name programs load (the soname), which the runtime package and a wheel both carry.
    LIBRARY_NAME = "libQuorlynCap.so.5"
    _Loader = ctypes.CDLL

IMAGE_BUFFER_SIZE = 307200
MAX_DEVICES = 16


class DeviceListEntry(ctypes.Structure):
    _fields_ = [("index", ctypes.c_int32), ("driverValue1", ctypes.c_int32),
                ("driverValue2", ctypes.c_int32), ("text", ctypes.c_char * 64)]


class CaptureEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("length", ctypes.c_int32), ("data", ctypes.c_void_p)]


# The callback uses the platform's default convention for ordinary functions (cdecl on win32).
CaptureEventFn = ctypes.CFUNCTYPE(None, ctypes.POINTER(CaptureEvent), ctypes.c_size_t)


class CaptureCallback(ctypes.Structure):
    _fields_ = [("onEvent", CaptureEventFn), ("reserved", ctypes.c_uint32 * 8)]


class SensorParameterInfo(ctypes.Structure):
    """One parameter of a device as its plug-in describes it: 320 bytes, as in QuorlynCapTypes.h."""
    _fields_ = [("version", ctypes.c_int32), ("code", ctypes.c_int32), ("type", ctypes.c_int32),
                ("flags", ctypes.c_int32), ("minimum", ctypes.c_int32), ("maximum", ctypes.c_int32),
                ("defaultValue", ctypes.c_int32), ("name", ctypes.c_char * 32), ("unit", ctypes.c_char * 16),
                ("defaultText", ctypes.c_char * 64), ("description", ctypes.c_char * 160),
                ("reserved", ctypes.c_int32 * 5)]


assert ctypes.sizeof(SensorParameterInfo) == 320

_i32 = ctypes.c_int32
_vp = ctypes.c_void_p
_u8p = ctypes.POINTER(ctypes.c_uint8)
_PROTOTYPES = {
    "sensorInit": (_i32, []),
    "sensorInitEx": (_i32, []),
    "sensorFree": (_i32, []),
    "sensorFreeEx": (_i32, []),
    "sensorGetCount": (_i32, []),
    "sensorGetVersion": (_i32, [ctypes.c_char_p, _i32]),
    "sensorGetDevInfo": (_i32, [_i32, _vp]),
    "sensorGetDevList": (_i32, [_i32, ctypes.POINTER(DeviceListEntry)]),
    "sensorOpen": (_vp, [_i32]),
    "sensorClose": (_i32, [_vp]),
    "sensorGetParameter": (_i32, [_vp, _i32]),
    "sensorSetParameter": (_i32, [_vp, _i32, _i32]),
    "sensorGetParameterEx": (_i32, [_vp, _i32, _vp, ctypes.POINTER(_i32)]),
    "sensorSetParameterEx": (_i32, [_vp, _i32, _vp, _i32]),
    "sensorCallbackLink": (_i32, [_vp, ctypes.POINTER(CaptureCallback), ctypes.c_size_t]),
    "sensorCapture": (_i32, [_vp, _vp, _i32]),
    "sensorGetStatus": (_i32, [_vp]),
    "sensorPreClose": (_i32, [_vp]),
    "sensorSuspend": (None, [_vp]),
    "sensorResume": (None, [_vp]),
}
# Functions of later releases: declared when the library has them.
DeviceListChangedFn = ctypes.CFUNCTYPE(None, ctypes.c_size_t)
DEVICE_KEY_SIZE = 256
_OPTIONAL_PROTOTYPES = {
    "sensorGetParameterInfo": (_i32, [_vp, _i32, ctypes.POINTER(SensorParameterInfo)]),
    "sensorGetDeviceKey": (_i32, [_i32, ctypes.c_char_p, _i32]),
    "sensorFindDevice": (_i32, [ctypes.c_char_p]),
    "sensorLinkDeviceListCallback": (_i32, [DeviceListChangedFn, ctypes.c_size_t]),
}


def candidates() -> List[str]:
    """The places searched for the library, in order: where the library's installation put it, in
    this folder (a wheel's bundled copy), the file named by QUORLYNCAP_LIBRARY, the system
    loader's search by name. With QUORLYNCAP_USE_SYSTEM_LIBRARY=1 the first two are passed over."""
    here = os.path.dirname(os.path.abspath(__file__))
    places = []
    if os.environ.get(SYSTEM_LIBRARY_VARIABLE) != "1":
        try:
            from . import _location  # written by the library's own installation
            places.append(os.path.normpath(os.path.join(here, _location.LIBRARY)))
        except ImportError:
            pass
        places.append(os.path.join(here, LIBRARY_NAME))
    variable = os.environ.get(ENVIRONMENT_VARIABLE)
    if variable:
        places.append(variable)
    places.append(LIBRARY_NAME)
    return places


def _load() -> ctypes.CDLL:
    tried = []
    for place in candidates():
        # A path that is not there is passed over; a bare name goes to the system loader.
        if os.path.dirname(place) and not os.path.exists(place):
            tried.append(f"{place} (no such file)")
            continue
        try:
            library = _Loader(place)
        except OSError as error:
            tried.append(f"{place} ({error})")
            continue
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(library, name)
            function.restype = restype
            function.argtypes = argtypes
        for name, (restype, argtypes) in _OPTIONAL_PROTOTYPES.items():
            function = getattr(library, name, None)
            if function is not None:
                function.restype = restype
                function.argtypes = argtypes
        return library
    raise LibraryNotFoundError(tried)


_library: Optional[ctypes.CDLL] = None
_loading = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded library, loaded at the first call."""
    global _library
    with _loading:
        if _library is None:
            _library = _load()
        return _library
