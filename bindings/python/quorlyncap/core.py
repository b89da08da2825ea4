"""Library and Device: the library's functions as Python objects."""
from __future__ import annotations

import atexit
import collections
import ctypes
import itertools
import logging
import os
import threading
import time
import weakref
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Set, Tuple, Union

import numpy as np

from . import _native
from .image import ASSUMED_RESOLUTION, FingerprintImage, Resolution
from .errors import (CaptureTimeoutError, InvalidHandleError, InvalidParameterError, NoImageError,
                     OperationFailedError, QuorlynCapError, check, error_for, NO_IMAGE, BUFFER_TOO_SMALL)

_log = logging.getLogger("quorlyncap")

ImageListener = Callable[[np.ndarray], None]

# Waits are cut into slices this long, so that Ctrl-C (KeyboardInterrupt) is seen promptly.
_SLICE = 0.1
_CAPTURE_EVENT_IMAGE = 1
_PARAM_WIDTH, _PARAM_HEIGHT = 1, 2
_PARAM_RESOLUTION_X, _PARAM_RESOLUTION_Y, _PARAM_RESOLUTION_SOURCE = 0x10, 0x11, 0x12
_RESOLUTION_OWN = 1


class DeviceEntry(NamedTuple):
    """One device of the library's list: its global index, the two values its plug-in gives it
    (for the simulated sensor: width and height), the plug-in's text for it, and its key: a text
    that names the same reader after it is plugged in again (Library.find turns it back into
    an index)."""
    index: int
    value1: int
    value2: int
    text: str
    key: str = ""


# ---- Readers plugged in and out: one native link for the process, any number of listeners ----

DevicesListener = Callable[[], None]
_list_lock = threading.Lock()
_list_listeners: List[DevicesListener] = []
_list_callback = None   # the ctypes thunk, kept alive while linked


@_native.DeviceListChangedFn
def _on_devices_changed(context):
    with _list_lock:
        listeners = list(_list_listeners)
    for listener in listeners:
        try:
            listener()
        except Exception:   # a listener's fault must not unwind into the library's thread
            import traceback
            traceback.print_exc()


def _key_of(lib: ctypes.CDLL, index: int) -> str:
    function = getattr(lib, "sensorGetDeviceKey", None)
    if function is None:
        return ""
    buffer = ctypes.create_string_buffer(_native.DEVICE_KEY_SIZE)
    if function(index, buffer, len(buffer)) != 0:
        return ""
    return buffer.value.decode("utf-8", "replace")


class ParameterInfo(NamedTuple):
    """One parameter of a device, as its plug-in describes it (Device.parameters()). The fields
    are named as in the parameters of 'quorlyn-cap params --json': code, name, type, readOnly,
    minimum and maximum (integers) or maxLength (text, bytes), default, unit, description.
    read_only is the older name of readOnly, kept for the programs that use it."""
    code: int
    name: str            # short: lower-case letters, digits and '-', e.g. "touch-frames"
    type: str            # "integer", "text" or "bytes"
    readOnly: bool
    minimum: int         # integer: the least value; text, bytes: 0
    maximum: int         # integer: the greatest value; text, bytes: the most bytes (as maxLength)
    default: Union[int, str]   # integer: the value after an open; text: the default text
    unit: str
    description: str

    @property
    def maxLength(self) -> Optional[int]:
        """Text, bytes: the most bytes a set takes (a text's terminator not counted); None for
        an integer."""
        return None if self.type == "integer" else self.maximum

    @property
    def read_only(self) -> bool:
        """The older name of readOnly."""
        return self.readOnly

    def _accepted(self) -> str:
        """What a set may give it, as a refusal says it: "touch-frames must be 1 to 1000",
        "folder must be at most 259 bytes", "width is read-only"."""
        if self.readOnly:
            return f"{self.name} is read-only"
        if self.type != "integer":
            return f"{self.name} must be at most {self.maximum} bytes"
        if self.minimum == self.maximum:
            return f"{self.name} must be {self.minimum}"
        top = "2^31-1" if self.maximum == 2 ** 31 - 1 else str(self.maximum)
        return f"{self.name} must be {self.minimum} to {top}"


_PARAMETER_TYPES = {1: "integer", 2: "text", 3: "bytes"}


def _parameter_info(record: _native.SensorParameterInfo) -> ParameterInfo:
    def text(raw: bytes) -> str:
        return raw.decode("utf-8", "replace")
    kind = _PARAMETER_TYPES.get(record.type, f"type {record.type}")
    return ParameterInfo(record.code, text(record.name), kind, bool(record.flags & 1), record.minimum, record.maximum,
                         record.defaultValue if kind == "integer" else text(record.defaultText), text(record.unit),
                         text(record.description))


# ---- The capture callback ---------------------------------------------------------------------
# One callback function serves every device, and it is never freed: a capture thread that is
# still running after a close (a plug-in stuck in its capture) can still call it safely. The
# context is a number that is looked up, never a pointer to a Python object.

def _read_dimension(lib: ctypes.CDLL, handle: int, code: int) -> int:
    """The image width (code 1) or height (code 2) as the library reads it at an open: the first
    4 bytes that sensorGetParameterEx leaves in a zeroed buffer of 64, whatever its result (a
    plug-in may answer the codes only there)."""
    buffer = (ctypes.c_uint8 * 64)()
    length = ctypes.c_int32(64)
    result = lib.sensorGetParameterEx(handle, code, buffer, ctypes.byref(length))
    if result == -110:
        raise error_for("sensorGetParameterEx", result)
    return int.from_bytes(bytes(buffer[:4]), "little", signed=True)


class _Waiter:
    """A capture() that waits for the next image: the capture thread takes the image into it."""
    __slots__ = ("image", "result")

    def __init__(self, image: np.ndarray):
        self.image = image
        self.result: Optional[int] = None


class _Channel:
    """What the open handle of one device holds on the Python side, shared by every Device
    object opened on the same index. Each of them holds one library reference of the handle."""

    def __init__(self, lib: ctypes.CDLL, handle: int):
        self.lib = lib
        self.handle = handle
        self.width = 0
        self.height = 0
        self.id = next(_ids)
        self.users = 0              # under _registry
        self.linked = threading.Event()
        self.failure: Optional[Tuple[str, int]] = None   # the call that failed in _link, its result
        # The hand-off of images, under arrived. A capture() never calls sensorCapture itself: it
        # would wait for the device's lock, which the capture thread holds for as long as its
        # plug-in's capture takes (a plug-in that waits for a finger: seconds). It takes the copy
        # of an image that arrived before it came (fresh), or queues and is served, in the order
        # the captures came, by the capture thread, which takes the image into it at the image's
        # event, where it holds the lock already.
        self.arrived = threading.Condition()
        self.generation = 0         # images delivered
        self.fresh: Optional[np.ndarray] = None
        self.waiters: "collections.deque[_Waiter]" = collections.deque()
        self.taken = 0              # images handed out, and their count at the last status() True
        self.status_seen = 0
        self.closed = False
        self.set_since_open = False  # a parameter was set after the library read the size
        # Weak: a Device that is garbage (listeners that refer to it included) is collected.
        self.devices: "weakref.WeakSet[Device]" = weakref.WeakSet()

    def resolution(self) -> Resolution:
        """The device's resolution now: its own figure, or 500 ppi assumed when it gives none."""
        x = self.lib.sensorGetParameter(self.handle, _PARAM_RESOLUTION_X)
        y = self.lib.sensorGetParameter(self.handle, _PARAM_RESOLUTION_Y)
        if not (0 < x <= 65535 and 0 < y <= 65535):
            return ASSUMED_RESOLUTION
        own = self.lib.sensorGetParameter(self.handle, _PARAM_RESOLUTION_SOURCE) == _RESOLUTION_OWN
        return Resolution(x, y, not own)

    def _link(self) -> None:
        """The first user's part: the image size and the callback link. Not under _registry:
        these calls wait for the device's lock, which its capture thread holds for a whole
        plug-in capture and its callbacks, and opens and closes of other devices go on meanwhile."""
        call = "sensorGetParameterEx"
        try:
            self.width = _read_dimension(self.lib, self.handle, _PARAM_WIDTH)
            self.height = _read_dimension(self.lib, self.handle, _PARAM_HEIGHT)
            with _registry:
                _by_id[self.id] = self
            call = "sensorCallbackLink"
            check(call, self.lib.sensorCallbackLink(self.handle, ctypes.byref(_callback_record), self.id))
        except BaseException as error:
            self.failure = (call, error.code if isinstance(error, QuorlynCapError) and error.code else -1)
            with _registry:
                _by_id.pop(self.id, None)
            raise
        finally:
            self.linked.set()

    def join(self, first: bool) -> None:
        """Returns once the channel is linked; raises what its link failed with (then this user's
        share and library reference are given back)."""
        try:
            if first:
                self._link()
            else:
                self.linked.wait()
        except BaseException:
            _leave(self)
            raise
        if self.failure is not None:
            _leave(self)
            raise error_for(*self.failure)


_ids = itertools.count(1)
_registry = threading.Lock()
_by_handle: Dict[int, _Channel] = {}
_by_id: Dict[int, _Channel] = {}
_on_capture_thread = threading.local()


def _copy_of(channel: _Channel, event: _native.CaptureEvent) -> Optional[np.ndarray]:
    if event.length != channel.width * channel.height or channel.width <= 0 or channel.height <= 0:
        return None
    pixels = (ctypes.c_uint8 * event.length).from_address(event.data)
    return np.frombuffer(pixels, dtype=np.uint8).reshape(channel.height, channel.width).copy()


def _deliver(channel: _Channel, event: _native.CaptureEvent) -> None:
    image = None
    # The capture thread holds the device's lock, which lets the same thread in again.
    resolution = channel.resolution()
    with channel.arrived:
        channel.generation += 1
        if channel.waiters:
            # The first capture() that waits takes the image, as the library hands it out: the
            # device's lock is this thread's already, so the call does not wait.
            waiter = channel.waiters.popleft()
            waiter.result = channel.lib.sensorCapture(channel.handle, waiter.image.ctypes.data, waiter.image.nbytes)
            waiter.image = FingerprintImage(waiter.image, resolution)
            channel.fresh = None
            if waiter.result > 0:
                channel.taken += 1
        else:
            image = _copy_of(channel, event)
            channel.fresh = image = None if image is None else FingerprintImage(image, resolution)
        channel.arrived.notify_all()
    devices = [d for d in list(channel.devices) if d._listeners and not d._state.closed]
    if not devices or event.length != channel.width * channel.height:
        return
    if image is None:
        image = _copy_of(channel, event)
    if image is None:
        image = np.empty((channel.height, channel.width), dtype=np.uint8)
    else:
        image = image.copy()
    image = FingerprintImage(image, resolution)
    for device in devices:
        for listener in list(device._listeners):
            try:
                listener(image)
            except Exception:
                _log.exception("an on_image callback of device %d raised; capture goes on", device.index)


def _on_event(event_pointer, context):
    _on_capture_thread.active = True
    try:
        event = event_pointer.contents
        channel = _by_id.get(context)
        if channel is not None and event.type == _CAPTURE_EVENT_IMAGE:
            _deliver(channel, event)
    except BaseException:
        _log.exception("the capture callback failed")
    finally:
        _on_capture_thread.active = False


_callback_function = _native.CaptureEventFn(_on_event)
_callback_record = _native.CaptureCallback(_callback_function)
_no_callback_record = _native.CaptureCallback()


def _in_callback() -> bool:
    return getattr(_on_capture_thread, "active", False)


# ---- Devices ----------------------------------------------------------------------------------

class _DeviceState:
    """Everything a Device's close needs, without the Device itself (so that a Device that is
    garbage can be closed by its finaliser)."""

    def __init__(self, lib: ctypes.CDLL, channel: _Channel, index: int):
        self.lib = lib
        self.channel = channel
        self.index = index
        self.closed = False
        self.lock = threading.Lock()
        self.status_waiting = 0     # threads in status(), under the channel's arrived
        self.owner: Optional[_LibraryState] = None


def _release_device(state: _DeviceState) -> None:
    with state.lock:
        if state.closed:
            return
        state.closed = True
    with state.channel.arrived:
        state.channel.arrived.notify_all()   # its waits end now
    if state.owner is not None:
        with state.owner.lock:
            state.owner.devices.discard(state)
    if _in_callback():
        # A capture thread must not close a device (its own would wait for itself); another
        # thread does it.
        threading.Thread(target=_leave, args=(state.channel,), daemon=True, name="quorlyncap-close").start()
    else:
        _leave(state.channel)


def _collected(state: _DeviceState) -> None:
    """The finaliser of a Device that became garbage. The collector runs wherever a thread
    allocates, also while it holds a lock of the package that the close takes: another thread
    closes the device."""
    if state.closed:
        return
    threading.Thread(target=_release_device, args=(state,), daemon=True, name="quorlyncap-close").start()


def _leave(channel: _Channel) -> None:
    """Gives back one Device's share of channel, then that Device's library reference. No
    pre-close: it would stop the capture of the handle for every user, also of one that opens the
    index meanwhile and receives this very handle; the last sensorClose of the library stops the
    capture, ends its status waits and is bounded (2 s), which a pre-close, waiting for the
    device's lock, is not."""
    with _registry:
        channel.users -= 1
        last = channel.users == 0
        if last:
            _by_handle.pop(channel.handle, None)
            _by_id.pop(channel.id, None)
    if not last:
        channel.lib.sensorClose(channel.handle)
        return
    with channel.arrived:
        channel.closed = True
        channel.arrived.notify_all()
    # The callback is unlinked before the last close. The library's close gives up on a capture
    # thread that its plug-in holds (after 2 s), and that thread calls the linked callback when
    # the plug-in lets it go: into this interpreter, also once it has been finalised, which
    # crashes the process. The unlink waits for the device's lock, so for the plug-in's capture:
    # on a thread of its own, waited for as long as the library's close would wait. When it is not
    # done by then, that thread gives back the last reference once it is, and the interpreter's
    # exit waits for it (_finish_unlinks).
    done = threading.Event()

    def unlink() -> None:
        channel.lib.sensorCallbackLink(channel.handle, ctypes.byref(_no_callback_record), 0)
        done.set()
        with _unlinks_lock:
            handed_over = _unlinks.pop(done, None) is not None
        if handed_over:
            channel.lib.sensorClose(channel.handle)

    with _unlinks_lock:
        _unlinks[done] = None
    threading.Thread(target=unlink, daemon=True, name="quorlyncap-unlink").start()
    if done.wait(_CLOSE_BOUND):
        with _unlinks_lock:
            _unlinks.pop(done, None)
        channel.lib.sensorClose(channel.handle)
    else:
        with _unlinks_lock:
            if done in _unlinks:
                _unlinks[done] = True   # handed over: the unlinking thread closes
                return
        channel.lib.sensorClose(channel.handle)


# The unlinks still waiting for their device (a plug-in that holds its capture), by their event;
# True once the close was handed over to the unlinking thread.
_unlinks: Dict[threading.Event, Optional[bool]] = {}
_unlinks_lock = threading.Lock()
_CLOSE_BOUND = 2.0
_EXIT_BOUND = 5.0


def _finish_unlinks() -> None:
    """At the interpreter's exit, before it is finalised: waits (at most 5 s, the library's own
    grace for such threads at its unload) for the unlinks of devices whose plug-in still holds a
    capture, so that no capture thread calls into a finalised interpreter."""
    # The libraries still open are closed first (with their devices), here rather than by their
    # finalisers, whose turn at the exit may come after this one.
    for state in list(_open_libraries):
        _release_library(state)
    deadline = time.monotonic() + _EXIT_BOUND
    with _unlinks_lock:
        pending = list(_unlinks)
    for done in pending:
        done.wait(max(0.0, deadline - time.monotonic()))


atexit.register(_finish_unlinks)


class Device:
    """An open device. Close it with close() or a with block; a Device that becomes garbage is
    closed too. Every method may be called from any thread, except as on_image says."""

    def __init__(self, library: "Library", state: _DeviceState):
        self._library = library     # keeps the library initialised while the device is open
        self._state = state
        self._listeners: List[ImageListener] = []
        self._finalizer = weakref.finalize(self, _collected, state)
        # At the exit the close of its Library closes it.
        self._finalizer.atexit = False

    # -- what it is
    @property
    def index(self) -> int:
        return self._state.index

    @property
    def width(self) -> int:
        return self._state.channel.width

    @property
    def height(self) -> int:
        return self._state.channel.height

    @property
    def resolution(self) -> Resolution:
        """Pixels per inch across and down, as the device says (SENSOR_PARAM_RESOLUTION_X and
        _Y), with assumed True where it says none and 500 is taken."""
        self._handle()
        return self._state.channel.resolution()

    @property
    def closed(self) -> bool:
        return self._state.closed

    def _handle(self) -> int:
        if self._state.closed:
            raise InvalidHandleError(f"device {self.index} is closed", -110)
        return self._state.channel.handle

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.width}x{self.height}"
        return f"<quorlyncap.Device {self.index} {state}>"

    # -- parameters (the plug-in's own codes; negative results are raised as errors)
    def _code(self, code: Union[int, str]) -> int:
        """A parameter's code: code itself, or the code of the described parameter of that short
        name (KeyError naming the ones there are)."""
        if isinstance(code, str):
            return self.parameter(code).code
        if isinstance(code, bool) or not isinstance(code, int):
            raise TypeError(f"a parameter is named by its code (an int) or its short name (a str), "
                            f"not {type(code).__name__} {code!r}")
        return code

    def get(self, code: Union[int, str]) -> int:
        """The integer parameter code (or short name, as parameters() gives it), as the device's
        plug-in answers it."""
        return check("sensorGetParameter", self._state.lib.sensorGetParameter(self._handle(), self._code(code)))

    def set(self, code: Union[int, str], value: int) -> int:
        """Sets the integer parameter code (or short name); the plug-in's result (0 and above).
        A refusal's message says what the parameter's description allows."""
        code = self._code(code)
        result = self._state.lib.sensorSetParameter(self._handle(), code, value)
        if result < 0:
            raise error_for("sensorSetParameter", result, self._accepted(code))
        self._state.channel.set_since_open = True
        return result

    def _accepted(self, code: int) -> str:
        """What the description of parameter code allows ("" when the device does not describe it)."""
        try:
            for info in self.parameters():
                if info.code == code:
                    return info._accepted()
        except QuorlynCapError:
            pass
        return ""

    def get_bytes(self, code: Union[int, str], size: int = 256) -> bytes:
        """The parameter code (or short name) as bytes. size bytes are offered first; when the plug-in asks for
        more (BufferTooSmallError with the length it needs), the call is made once more."""
        code = self._code(code)
        for _ in range(2):
            buffer = ctypes.create_string_buffer(max(size, 1))
            length = ctypes.c_int32(size)
            result = self._state.lib.sensorGetParameterEx(self._handle(), code, buffer, ctypes.byref(length))
            if result == BUFFER_TOO_SMALL and size < length.value <= (1 << 24):
                size = length.value
                continue
            check("sensorGetParameterEx", result)
            return buffer.raw[:max(0, min(length.value, size))]
        raise error_for("sensorGetParameterEx", BUFFER_TOO_SMALL)

    def set_bytes(self, code: Union[int, str], data: Union[bytes, bytearray, memoryview]) -> int:
        """Sets the parameter code (or short name) to the bytes of data; the plug-in's result (0
        and above). A refusal's message says what the parameter's description allows."""
        code = self._code(code)
        raw = bytes(data)
        buffer = ctypes.create_string_buffer(raw, max(len(raw), 1))
        result = self._state.lib.sensorSetParameterEx(self._handle(), code, buffer, len(raw))
        if result < 0:
            raise error_for("sensorSetParameterEx", result, self._accepted(code))
        self._state.channel.set_since_open = True
        return result

    def parameters(self) -> List[ParameterInfo]:
        """The parameters the device's plug-in describes, in its order. OperationFailedError
        when the plug-in (or an older library) does not describe them."""
        function = getattr(self._state.lib, "sensorGetParameterInfo", None)
        if function is None:
            raise OperationFailedError("this QuorlynCap library cannot describe parameters (sensorGetParameterInfo)", -1)
        record = _native.SensorParameterInfo()
        described: List[ParameterInfo] = []
        count = check("sensorGetParameterInfo", function(self._handle(), 0, ctypes.byref(record)))
        position = 0
        while position < count:
            if position:
                count = check("sensorGetParameterInfo", function(self._handle(), position, ctypes.byref(record)))
                if position >= count:
                    break
            described.append(_parameter_info(record))
            position += 1
        return described

    def parameter(self, name: str) -> ParameterInfo:
        """The described parameter of that short name; KeyError naming the ones there are."""
        described = self.parameters()
        for info in described:
            if info.name == name:
                return info
        raise KeyError(f"device {self.index} has no parameter {name!r} "
                       f"(it has {', '.join(p.name for p in described) or 'none'})")

    # -- images
    def _no_size_reason(self) -> str:
        """Why a device of 0 x 0 has no image to hand out, as far as its described parameters tell."""
        reopen = ("; the library reads a device's size once, when it is opened: after setting what it serves "
                  "(such as the stored-images folder, code 0x200), close the device and open it again "
                  "(the folder setting holds across the new open)")
        try:
            described = {p.name: p for p in self.parameters()}
            folder = described.get("folder")
            if folder is None or folder.type != "text":
                return reopen if self._state.channel.set_since_open else ""
            where = self.get_bytes(folder.code).split(b"\0", 1)[0].decode("utf-8", "replace")
            files = described.get("files")
            count = self.get(files.code) if files is not None and files.type == "integer" else -1
        except QuorlynCapError:
            return reopen if self._state.channel.set_since_open else ""
        if not os.path.isdir(where):
            return f": the folder {where} does not exist"
        if count == 0:
            return f": the folder {where} holds no *.png, *.pgm, *.fir or *.ansi file"
        if self._state.channel.set_since_open:
            return f": the folder is now {where}" + reopen
        return f": no image in the folder {where} reads (QUORLYNCAP_DEBUG=3 names each file and why)"

    def capture(self, timeout: Optional[float] = None) -> FingerprintImage:
        """Waits for the next image (one that was not handed out yet) and returns it as an array
        of shape (height, width), dtype uint8, that carries the device's resolution
        (image.resolution; image.to_record(), image.to_png()). timeout: seconds, None for no limit.
        CaptureTimeoutError when none came in time. Ctrl-C ends the wait and closes the device."""
        if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout >= 0):
            raise ValueError(f"timeout must be seconds, 0 or more, or None for no limit; not {timeout!r}")
        channel = self._state.channel
        if channel.width <= 0 or channel.height <= 0:
            self._handle()
            raise OperationFailedError(f"device {self.index} reports no usable image size "
                                       f"({channel.width} x {channel.height}){self._no_size_reason()}", -1)
        deadline = None if timeout is None else time.monotonic() + timeout
        waiter = _Waiter(np.empty((channel.height, channel.width), dtype=np.uint8))
        try:
            with channel.arrived:
                if channel.fresh is not None:
                    image, channel.fresh = channel.fresh, None
                    channel.taken += 1
                    return image
                if _in_callback():
                    # This thread is a capture thread: no image can arrive while it waits.
                    raise NoImageError("no image ready (capture() in a capture callback does not wait)", NO_IMAGE)
                channel.waiters.append(waiter)
                try:
                    while waiter.result is None:
                        self._handle()
                        if channel.closed:
                            raise InvalidHandleError(f"device {self.index} was closed during the capture", -110)
                        remaining = _SLICE if deadline is None else deadline - time.monotonic()
                        if remaining <= 0:
                            raise CaptureTimeoutError(f"no image from device {self.index} within {timeout} s", NO_IMAGE)
                        channel.arrived.wait(min(remaining, _SLICE))
                finally:
                    if waiter.result is None:
                        channel.waiters.remove(waiter)
        except KeyboardInterrupt:
            self.close()
            raise
        check("sensorCapture", waiter.result)
        return waiter.image

    def images(self, timeout: Optional[float] = None) -> Iterator[np.ndarray]:
        """The images as they arrive, each as capture(timeout) gives it. Ends when the device
        is closed (by another thread, or by Library.close())."""
        while not self._state.closed:
            try:
                yield self.capture(timeout)
            except InvalidHandleError:
                if self._state.closed:
                    return
                raise

    def on_image(self, listener: ImageListener) -> ImageListener:
        """Calls listener(image) for every image the device delivers, on the library's capture
        thread of the device, with the device's lock held: keep it short. The image is a copy of
        its own; it stays ready for capture() too. An exception in listener is logged (logger
        "quorlyncap") and capture goes on. The listener may call capture() (the image is ready
        then), get/set, suspend/resume and close() of this device; it must not wait for other
        threads that use the device. Usable as a decorator; returns listener."""
        self._handle()
        self._listeners.append(listener)
        return listener

    def remove_listener(self, listener: ImageListener) -> None:
        """Stops the calls of a listener given to on_image."""
        self._listeners.remove(listener)

    def suspend(self) -> None:
        """Pauses capture and discards an image that is ready."""
        self._state.lib.sensorSuspend(self._handle())
        with self._state.channel.arrived:
            self._state.channel.fresh = None

    def resume(self) -> None:
        """Resumes capture (the next image comes within about 200 ms)."""
        self._state.lib.sensorResume(self._handle())

    def status(self, timeout: Optional[float] = None) -> bool:
        """Waits until an image has been taken from the device (by any user of it in this
        package) since the last status() that returned True. True then; False when the device is
        closed (the close of this Device, or the last close of its index, ends the wait at once).
        TimeoutError after timeout seconds. Ctrl-C ends the wait and closes the device."""
        if _in_callback():
            raise RuntimeError("status() cannot wait on a capture thread")
        state = self._state
        channel = state.channel
        self._handle()
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            with channel.arrived:
                state.status_waiting += 1
                try:
                    while channel.taken == channel.status_seen:
                        if state.closed or channel.closed:
                            return False
                        remaining = _SLICE if deadline is None else deadline - time.monotonic()
                        if remaining <= 0:
                            raise TimeoutError(f"no image taken from device {self.index} within {timeout} s")
                        channel.arrived.wait(min(remaining, _SLICE))
                    if state.closed:
                        return False
                    channel.status_seen = channel.taken
                    return True
                finally:
                    state.status_waiting -= 1
        except KeyboardInterrupt:
            self.close()
            raise

    # -- closing
    def close(self) -> None:
        """Closes this Device (its wait in status() returns False). Other Devices of the same
        index go on capturing; the last one's close stops the capture, within the library's bound
        of 2 s even while a listener or the plug-in is stuck. Idempotent."""
        self._finalizer.detach()
        _release_device(self._state)

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# ---- The library -----------------------------------------------------------------------------

class _LibraryState:
    def __init__(self, lib: ctypes.CDLL):
        self.lib = lib
        self.closed = False
        self.lock = threading.Lock()
        self.devices: Set[_DeviceState] = set()


_open_libraries: Set[_LibraryState] = set()


def _release_library(state: _LibraryState) -> None:
    with state.lock:
        if state.closed:
            return
        state.closed = True
        devices = list(state.devices)
        state.devices.clear()
    _open_libraries.discard(state)
    for device in devices:
        _release_device(device)
    state.lib.sensorFreeEx()


class Library:
    """One reference to the initialised library (init and release are reference-counted, so
    several Library objects, also of other users in the process, share it). Use it in a with
    block or call close(); close() also closes the devices opened through it."""

    def __init__(self) -> None:
        lib = _native.library()
        result = lib.sensorInitEx()
        if result < 0:
            raise OperationFailedError(
                f"sensorInitEx failed ({result}): no plug-in could be initialised; plug-ins are "
                f"loaded from the folder QuorlynSensors beside {getattr(lib, '_name', 'the library')}", result)
        self._state = _LibraryState(lib)
        _open_libraries.add(self._state)
        self._finalizer = weakref.finalize(self, _release_library, self._state)
        self._finalizer.atexit = False   # _finish_unlinks closes it at the exit

    @property
    def path(self) -> str:
        """The library file in use."""
        return str(self._state.lib._name)

    @property
    def version(self) -> str:
        buffer = ctypes.create_string_buffer(32)
        check("sensorGetVersion", self._state.lib.sensorGetVersion(buffer, len(buffer)))
        return buffer.value.decode("ascii", "replace")

    def _lib(self) -> ctypes.CDLL:
        if self._state.closed:
            raise OperationFailedError("the Library is closed", -1)
        return self._state.lib

    def count(self) -> int:
        """The number of devices over all plug-ins (0 to 16), counted afresh."""
        return check("sensorGetCount", self._lib().sensorGetCount())

    def devices(self) -> List[DeviceEntry]:
        """The devices of all plug-ins, counted afresh."""
        lib = self._lib()
        lib.sensorGetCount()
        entries = (_native.DeviceListEntry * _native.MAX_DEVICES)()
        listed = check("sensorGetDevList", lib.sensorGetDevList(_native.MAX_DEVICES, entries))
        return [DeviceEntry(e.index, e.driverValue1, e.driverValue2, e.text.decode("utf-8", "replace"),
                            _key_of(lib, e.index))
                for e in entries[:listed]]

    def key(self, index: int) -> str:
        """The key of device index in the last count ("" when it has none)."""
        return _key_of(self._lib(), index)

    def find(self, key: str) -> Optional[int]:
        """The index of the device with this key, counted afresh; None when no device has it."""
        lib = self._lib()
        lib.sensorGetCount()
        index = lib.sensorFindDevice(key.encode("utf-8"))
        return index if index >= 0 else None

    def on_devices_changed(self, listener: DevicesListener) -> DevicesListener:
        """Calls listener() (on a thread of the library's own) each time a plug-in reports that
        its readers changed; it should read devices() again. Returns listener, so that it serves
        as a decorator."""
        global _list_callback
        lib = self._lib()
        with _list_lock:
            _list_listeners.append(listener)
            first = _list_callback is None
            if first:
                _list_callback = _on_devices_changed
        if first:
            lib.sensorLinkDeviceListCallback(_list_callback, 0)
            # Unlinked before the interpreter goes: the library's thread must not call into it then.
            atexit.register(lib.sensorLinkDeviceListCallback, _native.DeviceListChangedFn(), 0)
        return listener

    def remove_devices_listener(self, listener: DevicesListener) -> None:
        """Stops the calls of a listener given to on_devices_changed (one call under way may end)."""
        with _list_lock:
            if listener in _list_listeners:
                _list_listeners.remove(listener)

    def info(self, index: int, size: int = 4096) -> bytes:
        """The information record the plug-in writes for device index, as size bytes (the
        record's layout is the plug-in's; the rest is zero)."""
        lib = self._lib()
        lib.sensorGetCount()
        buffer = ctypes.create_string_buffer(size)
        check("sensorGetDevInfo", lib.sensorGetDevInfo(index, buffer))
        return buffer.raw

    def open(self, index: int) -> Device:
        """Opens device index (0 to 15) and starts its capture. Opening an index that is open
        already shares its capture; each Device is closed on its own."""
        # bool is an int, a str such as '0' is not: both are refused before the library sees them.
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError(f"open() takes the device's index as an int, not {type(index).__name__} {index!r}")
        if not 0 <= index < _native.MAX_DEVICES:
            raise InvalidParameterError(f"device index {index} is not 0 to {_native.MAX_DEVICES - 1}", -2)
        lib = self._lib()
        handle = lib.sensorOpen(index)
        if not handle:
            raise OperationFailedError(f"sensorOpen({index}) failed: no such device, or it cannot be opened", -1)
        with _registry:
            channel = _by_handle.get(handle)
            first = channel is None
            if first:
                channel = _Channel(lib, handle)
                _by_handle[handle] = channel
            channel.users += 1
        channel.join(first)
        state = _DeviceState(lib, channel, index)
        device = Device(self, state)
        channel.devices.add(device)
        state.owner = self._state
        with self._state.lock:
            self._state.devices.add(state)
        return device

    def close(self) -> None:
        """Closes the devices opened through this object and gives back its reference."""
        self._finalizer()

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
