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

_WINDOWS = sys.platform == "win32"
if _WINDOWS:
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

RECORD_INFO_VERSION = 1


class SensorRecordInfo(ctypes.Structure):
    """What a finger image record holds besides its pixels: 224 bytes, as in QuorlynCapTypes.h."""
    _fields_ = [("version", ctypes.c_int32), ("format", ctypes.c_int32), ("width", ctypes.c_int32),
                ("height", ctypes.c_int32), ("resolutionX", ctypes.c_int32), ("resolutionY", ctypes.c_int32),
                ("images", ctypes.c_int32), ("finger", ctypes.c_int32), ("viewNumber", ctypes.c_int32),
                ("viewCount", ctypes.c_int32), ("quality", ctypes.c_int32), ("impression", ctypes.c_int32),
                ("acquisitionLevel", ctypes.c_int32), ("captureDeviceId", ctypes.c_int32),
                ("productOwner", ctypes.c_int32), ("productType", ctypes.c_int32),
                ("reserved", ctypes.c_int32 * 8), ("reason", ctypes.c_char * 128)]


assert ctypes.sizeof(SensorRecordInfo) == 224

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
    "sensorEncodeRecord": (_i32, [ctypes.POINTER(SensorRecordInfo), _u8p, _u8p, _i32]),
    "sensorDecodeRecord": (_i32, [_u8p, _i32, _i32, ctypes.POINTER(SensorRecordInfo), _u8p, _i32]),
    "sensorGetDeviceKey": (_i32, [_i32, ctypes.c_char_p, _i32]),
    "sensorFindDevice": (_i32, [ctypes.c_char_p]),
    "sensorLinkDeviceListCallback": (_i32, [DeviceListChangedFn, ctypes.c_size_t]),
    "sensorResultName": (ctypes.c_char_p, [_i32]),
}


# Windows: the architectures of a DLL (its PE header's machine) and their names.
_MACHINES = {0x14C: "x86", 0x8664: "x64"}
ARCHITECTURE_NAMES = {"x86": "32-bit (x86)", "x64": "64-bit (x64)"}
# The release's folders of each architecture under the root of a Windows zip or installation
# (docs/INSTALL.md): the installer's win32\bin and win64\bin, a zip's bin.
_WINDOWS_FOLDERS = {"x86": "win32", "x64": "win64"}


def process_architecture() -> str:
    """The architecture a DLL must have to load into this interpreter."""
    return "x64" if ctypes.sizeof(ctypes.c_void_p) == 8 else "x86"


def pe_machine(path: str) -> Optional[str]:
    """"x86" or "x64" for a Windows DLL of that architecture, "machine 0x..." for another, None
    for a file that is no Windows DLL (or cannot be read)."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 64 or head[:2] != b"MZ":
                return None
            f.seek(int.from_bytes(head[60:64], "little"))
            pe = f.read(6)
    except OSError:
        return None
    if len(pe) < 6 or pe[:4] != b"PE\0\0":
        return None
    machine = int.from_bytes(pe[4:6], "little")
    return _MACHINES.get(machine, f"machine 0x{machine:04x}")


def candidates() -> List[str]:
    r"""The places searched for the library, in order: where the library's installation put it, in
    this folder (a wheel's bundled copy), on Windows the release's folders around this package
    (<root>\python\quorlyncap: <root>\win64\bin or win32\bin, this interpreter's first, then
    <root>\bin), the file named by QUORLYNCAP_LIBRARY, the system loader's search by name. With
    QUORLYNCAP_USE_SYSTEM_LIBRARY=1 the release's places are passed over. On Windows a DLL of the
    other architecture is passed over (and named if nothing loads)."""
    here = os.path.dirname(os.path.abspath(__file__))
    places = []
    if os.environ.get(SYSTEM_LIBRARY_VARIABLE) != "1":
        try:
            from . import _location  # written by the library's own installation
            places.append(os.path.normpath(os.path.join(here, _location.LIBRARY)))
        except ImportError:
            pass
        places.append(os.path.join(here, LIBRARY_NAME))
        if _WINDOWS:
            root = os.path.dirname(os.path.dirname(here))
            mine = process_architecture()
            other = "x86" if mine == "x64" else "x64"
            for folder in (_WINDOWS_FOLDERS[mine], _WINDOWS_FOLDERS[other]):
                places.append(os.path.join(root, folder, "bin", LIBRARY_NAME))
            places.append(os.path.join(root, "bin", LIBRARY_NAME))
    variable = os.environ.get(ENVIRONMENT_VARIABLE)
    if variable:
        places.append(variable)
    places.append(LIBRARY_NAME)
    return places


def _load() -> ctypes.CDLL:
    tried = []
    mine = process_architecture()
    others = []   # files of the other architecture, passed over
    for place in candidates():
        # A path that is not there is passed over; a bare name goes to the system loader.
        if os.path.dirname(place) and not os.path.exists(place):
            tried.append(f"{place} (no such file)")
            continue
        machine = pe_machine(place) if os.path.dirname(place) else None
        if machine is not None and (not _WINDOWS or machine != mine):
            what = ARCHITECTURE_NAMES.get(machine, machine)
            if _WINDOWS:
                tried.append(f"{place} (the {what} library; this Python is {ARCHITECTURE_NAMES[mine]})")
                others.append(place)
            else:
                tried.append(f"{place} (a {what} Windows DLL, not a library of this system)")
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
    raise LibraryNotFoundError(tried, _other_architecture(mine, others))


def _other_architecture(mine: str, others: List[str]) -> str:
    """The error's first sentence when only libraries of the other architecture were found."""
    if not others:
        return ""
    other = "x86" if mine == "x64" else "x64"
    return (f"Only the {ARCHITECTURE_NAMES[other]} QuorlynCap.dll is there ({', '.join(others)}); this "
            f"{ARCHITECTURE_NAMES[mine]} Python needs the {ARCHITECTURE_NAMES[mine]} one (QuorlynCap-V-"
            f"{_WINDOWS_FOLDERS[mine]}.zip, or the installer's {_WINDOWS_FOLDERS[mine]}\\bin on a "
            f"{'64' if mine == 'x64' else '32 or 64'}-bit Windows).")


_library: Optional[ctypes.CDLL] = None
_loading = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded library, loaded at the first call."""
    global _library
    with _loading:
        if _library is None:
            _library = _load()
        return _library


def record_function(name: str):
    """The library's record writer or reader; OperationFailedError from a library without them."""
    function = getattr(library(), name, None)
    if function is None:
        from .errors import OperationFailedError
        raise OperationFailedError(f"this QuorlynCap library has no finger image records ({name})", -1)
    return function
