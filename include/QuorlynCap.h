/* QuorlynCap: one interface to the fingerprint sensors of every installed plug-in.
 *
 * The library loads every plug-in in the folder "QuorlynSensors" beside its own file when the
 * process loads it, numbers their devices 0 to 15 in load order, runs one capture thread per open
 * device that keeps the latest image, and reports each image through a callback. The capture
 * thread asks the plug-in for an image every 200 ms, and at once when a plug-in that can tell
 * (one exporting sensorSetNotify) says it has one.
 *
 * Typical use: sensorInit, sensorGetCount, sensorOpen(i), sensorCallbackLink, sensorCapture as
 * images arrive (and, to follow readers plugged in and out, sensorLinkDeviceListCallback and the
 * keys of sensorGetDeviceKey); to finish: sensorPreClose (if a thread waits in sensorGetStatus),
 * let those threads return, sensorClose, sensorFree.
 *
 * Each function's comment says what it does, then its parameters, then what it returns (each
 * result code by name), and last, under "Threads", the lock it takes. Every function may be
 * called from any thread. There are two re-entrant locks: the global lock (initialisation,
 * counting, enumeration, open and close) and one per open device (its image, its plug-in calls).
 * The capture callback runs with its device's lock held and must not call a function that takes
 * the global lock, nor sensorGetStatus on its own handle.
 *
 * Indexes: a device index is a place in the device list as the library last counted it: at
 * sensorInit (and sensorInitEx), sensorGetCount and sensorOpenExt. Nothing else renumbers; in
 * particular a reader plugged in or unplugged changes no index until the application counts
 * again. Until then an index names the reader that count listed there: sensorOpen of it opens
 * that reader, or fails (null) once it is gone; it never opens another one that now stands at
 * that place. sensorGetDevInfo, sensorGetDevList and sensorGetDeviceKey describe that same list.
 * After a count, an index may name another reader (the readers before it in the list changed):
 * a caller that holds an index across a count looks its reader up again with sensorFindDevice
 * and the key it took before. A handle always means the reader it was opened on, for its whole
 * life, whatever the list does; when that reader is unplugged the handle reports
 * CAPTURE_EVENT_DEVICE_GONE once and SENSOR_ERR_DEVICE_GONE afterwards, and is closed as always.
 * To follow the readers: link a callback with sensorLinkDeviceListCallback; when it is called,
 * call sensorGetCount and read the list and the keys again.
 *
 * Handles: a handle is opaque. A value that the library did not hand out gives
 * SENSOR_ERR_INVALID_HANDLE and is never read. A value that it has closed gives
 * SENSOR_ERR_INVALID_HANDLE for at least the next 1,000 opens of any device, also across
 * sensorFree and sensorInit: only then may a new open return the same value. A call that overlaps
 * the last sensorClose of its handle (or the sensorFree that closes it) gets either its normal
 * result or SENSOR_ERR_INVALID_HANDLE; the close waits, within its 2000 ms, for calls already
 * inside the device, and the device is closed in its plug-in only once none is left. */
#ifndef QUORLYNCAP_H
#define QUORLYNCAP_H

#include "QuorlynCapTypes.h"

#if defined(_WIN32)
#  if defined(QCAP_BUILDING_LIBRARY)
#    define QCAP_API   /* exported by name through QuorlynCap.def */
#  else
#    define QCAP_API
#  endif
#elif defined(QCAP_BUILDING_LIBRARY)
#  define QCAP_API __attribute__((visibility("default")))
#else
#  define QCAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Initialisation and release ---------------------------------------------------------- */

/* Initialises every plug-in and creates the table of open devices; keeps no reference count.
 * Returns 0: initialised; SENSOR_ERR_FAILED: no plug-in's sensorInit returned 0 (or none is
 * installed); SENSOR_ERR_ALREADY_INIT: already initialised, nothing changes.
 * Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorInit(void);

/* Initialises as sensorInit, with a reference count, for several users in one process.
 * Returns 0: this call initialised the library (the count becomes 1); 2, 3, ...: it was
 * initialised, the new count; SENSOR_ERR_FAILED: as sensorInit. Never SENSOR_ERR_ALREADY_INIT.
 * Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorInitEx(void);

/* Releases the library whatever the reference count: closes every open device completely, then
 * calls every plug-in's sensorFree (also of plug-ins whose sensorInit failed).
 * Returns 0, always. Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorFree(void);

/* Gives back one sensorInitEx reference; the last one releases the library as sensorFree does.
 * Returns 0: this call released the library; above 0: the references left; -1, -2, ...: there
 * was none to give back, nothing is released (these are counts, not result codes).
 * Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorFreeEx(void);

/* Asks every plug-in afresh for its device count, in load order, and stores the answers, which
 * number the devices from then on (plug-ins after the one that reaches 16 are not asked).
 * Returns the total, 0 to 16; needs no initialisation. Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorGetCount(void);

/* Writes the version text "5.0.0.1" and its terminator into buffer, of size bytes.
 * Returns 0: written; SENSOR_ERR_INVALID_PARAM: buffer is null (tested first);
 * SENSOR_ERR_BUFFER_TOO_SMALL: size is below 20, nothing is written.
 * Threads: takes no lock. */
QCAP_API int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size);

/* The symbolic name of a result code as this header defines it, e.g. "SENSOR_ERR_DEVICE_GONE"
 * for -112, "SENSOR_OK" for 0: every such name begins with "SENSOR_". Any other value (a count,
 * a plug-in's own code) gives the text "unknown result". code: the value a function returned.
 * Returns a static text, never null, that the caller must not free or change.
 * Threads: takes no lock; any thread, also before sensorInit and after sensorFree. */
QCAP_API const char* QCAP_CALL sensorResultName(int32_t code);

/* ---- Enumeration (no initialisation needed) -------------------------------------------- */

/* Passes info to the sensorGetDevInfo of the plug-in that serves global index, with the
 * plug-in's own index, as the last count mapped them (plug-ins that counted 0 or below are
 * passed over). info: the plug-in's record, in the plug-in's layout.
 * Returns the plug-in's result, unchanged; SENSOR_ERR_FAILED: no plug-in serves index, or index
 * is above 15 (as for sensorOpen); SENSOR_ERR_INVALID_PARAM: info is null or index negative.
 * Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorGetDevInfo(int32_t index, void* info);

/* Gathers the device lists of all plug-ins in load order, each index rebased by the number of
 * entries taken from the plug-ins before its own: at most 16 from one plug-in and 16 in all, as
 * the list names global indexes 0 to 15 only (an entry rebased outside them is left out; once
 * the list is full later plug-ins are not asked). A text without terminator is cut to 63 bytes.
 * entries: room for maxCount entries.
 * Returns the number written, 0 to maxCount or 16, whichever is less; SENSOR_ERR_INVALID_PARAM:
 * maxCount is not above 0 or entries is null. Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries);

/* Writes the key of the device at index: a text naming the same reader after a replug (and,
 * where its plug-in can tell, a reboot), different for two readers of one model where their
 * plug-in tells them apart. For a plug-in that gives no keys, one made of its file's name, the
 * local index and the list text, which is stable only as long as the plug-in's list is.
 * buffer: size bytes; SENSOR_DEVICE_KEY_SIZE always hold the key and its terminator.
 * Returns 0: written; SENSOR_ERR_INVALID_PARAM: buffer is null or index negative (tested first);
 * SENSOR_ERR_FAILED: no device at index in the last count; SENSOR_ERR_BUFFER_TOO_SMALL: the key
 * and its terminator do not fit size, nothing is written. Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorGetDeviceKey(int32_t index, char* buffer, int32_t size);

/* Finds the device whose key is key (as sensorGetDeviceKey writes it) in the last count; it does
 * not count: call sensorGetCount first for the readers attached now.
 * Returns its index; SENSOR_ERR_FAILED: no device has that key; SENSOR_ERR_INVALID_PARAM: key is
 * null. Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorFindDevice(const char* key);

/* Links the device-list callback: fn(context) is called on a thread of the library's own, with
 * no lock of the library held, each time a plug-in reported a change of its devices while the
 * library is initialised (several changes may give one call). fn may call any function; it
 * should call sensorGetCount and read the list again. Plug-ins that cannot report changes never
 * cause a call; the list still follows them at each count. fn: null unlinks.
 * Returns 0, always. Threads: a lock of its own. Once it returns, the previous fn is not called
 * again (a call under way on another thread is waited for, unless this is called from it). */
QCAP_API int32_t QCAP_CALL sensorLinkDeviceListCallback(DeviceListChangedFn fn, uintptr_t context);

/* ---- Opening and closing --------------------------------------------------------------- */

/* Opens the device at global index 0 to 15 and starts its capture thread (about 10 ms at a
 * first open); a reader already open gives the same handle with one more reference (also under
 * another index after a count, for plug-ins that give keys), unless it was unplugged.
 * Returns the handle; null: not initialised, index out of range, no plug-in serves it, its
 * reader is gone, the plug-in's open failed, its dimensions are negative or exceed
 * SENSOR_IMAGE_BUFFER_SIZE, or memory ran out. Threads: the global lock. */
QCAP_API void* QCAP_CALL sensorOpen(int32_t index);

/* Counts the devices afresh, then opens as sensorOpen the device that descriptor names.
 * descriptor: a record whose first field is a 32-bit global index, such as a DeviceListEntry.
 * Returns the handle; null as sensorOpen, and for a null descriptor, a negative index or one not
 * below the fresh count, and when the fresh count moved another reader to that index (for
 * plug-ins that give keys). Threads: the global lock. */
QCAP_API void* QCAP_CALL sensorOpenExt(const void* descriptor);

/* Gives back one open. The last one stops the capture thread (waiting up to 2000 ms for it and
 * for the other calls inside the device), closes the device in its plug-in and destroys the
 * handle; a thread that waits in sensorGetStatus then returns SENSOR_ERR_FAILED. When the capture
 * thread or a call is still inside the plug-in after the 2000 ms, the last of them to leave
 * finishes the close; the handle is dead at once.
 * Returns 0 (also for a handle in no slot); SENSOR_ERR_INVALID_PARAM: handle is null;
 * SENSOR_ERR_INVALID_HANDLE: not a live handle. Threads: the global lock. */
QCAP_API int32_t QCAP_CALL sensorClose(void* handle);

/* ---- Parameters (passed to the device's plug-in; threads: the device's lock) --------------- */

/* Reads parameter code of the device through its plug-in's sensorGetParameter.
 * Returns the plug-in's result, unchanged; SENSOR_ERR_INVALID_PARAM: null handle;
 * SENSOR_ERR_INVALID_HANDLE: not a live handle. */
QCAP_API int32_t QCAP_CALL sensorGetParameter(void* handle, int32_t code);
/* Sets parameter code to value. Returns as sensorGetParameter, and SENSOR_ERR_FAILED when the
 * plug-in has no sensorSetParameter. */
QCAP_API int32_t QCAP_CALL sensorSetParameter(void* handle, int32_t code, int32_t value);
/* Reads parameter code as bytes. length: buffer's capacity on entry, what the plug-in leaves in
 * it on return; the library examines neither pointer. Returns as sensorGetParameter. */
QCAP_API int32_t QCAP_CALL sensorGetParameterEx(void* handle, int32_t code, uint8_t* buffer, int32_t* length);
/* Sets parameter code to length bytes of buffer. Returns as sensorGetParameter. */
QCAP_API int32_t QCAP_CALL sensorSetParameterEx(void* handle, int32_t code, const uint8_t* buffer, int32_t length);

/* Describes the device's parameter at position as its plug-in does (layout and fields:
 * SensorParameterInfo in QuorlynCapTypes.h). To list them all: ask for position 0, then 1 up to
 * the count less one. position: 0, 1, ...; info: filled when position is below the count only.
 * Returns the number of parameters the device describes, 0 or more (a count above
 * SENSOR_MAX_PARAMETER_INFOS is given as that); SENSOR_ERR_FAILED: the plug-in does not describe
 * its parameters, or it described this one with an unknown type, a minimum above its maximum or
 * no name (*info is not written); SENSOR_ERR_INVALID_PARAM: null handle, null info or negative
 * position; SENSOR_ERR_INVALID_HANDLE: not a live handle; another negative value: the plug-in's
 * result. */
QCAP_API int32_t QCAP_CALL sensorGetParameterInfo(void* handle, int32_t position, SensorParameterInfo* info);

/* ---- Capture --------------------------------------------------------------------------- */

/* Links the device's capture callback; a later link replaces it. callback: copied whole (the
 * caller may discard it at once); a null onEvent stops the calls. context: handed back with
 * every event. Returns 0: linked; SENSOR_ERR_INVALID_PARAM: handle or callback is null;
 * SENSOR_ERR_INVALID_HANDLE: not a live handle; SENSOR_ERR_FAILED: no memory for the copy.
 * Threads: the device's lock, which onEvent then holds on the capture thread. */
QCAP_API int32_t QCAP_CALL sensorCallbackLink(void* handle, const CaptureCallback* callback, uintptr_t context);

/* Hands out the latest image once: width x height bytes at buffer's start (size: its bytes).
 * Returns that count; SENSOR_ERR_NO_IMAGE: none since the last one was taken or discarded;
 * SENSOR_ERR_DEVICE_GONE: none, and the reader was unplugged (an image taken before it went is
 * still handed out once); SENSOR_ERR_INVALID_PARAM: null handle or buffer;
 * SENSOR_ERR_BUFFER_TOO_SMALL: size below width x height (in both cases nothing is written and
 * the image stays ready); SENSOR_ERR_INVALID_HANDLE: not a live handle.
 * Threads: the device's lock. */
QCAP_API int32_t QCAP_CALL sensorCapture(void* handle, uint8_t* buffer, int32_t size);

/* Blocks, without a time limit, until an image has been taken with sensorCapture since the last
 * 0, or the device is stopping or gone.
 * Returns 0: an image was taken (several takes give one 0); SENSOR_ERR_FAILED: the device is
 * stopping (sensorPreClose or the last close), also at once on every later call;
 * SENSOR_ERR_DEVICE_GONE: its reader was unplugged, also at once on every later call;
 * SENSOR_ERR_INVALID_PARAM: null handle; SENSOR_ERR_INVALID_HANDLE: not a live handle.
 * Threads: takes no lock; call it on a thread of its own, never from the same handle's capture
 * callback. */
QCAP_API int32_t QCAP_CALL sensorGetStatus(void* handle);

/* Marks the device as stopping ahead of its close: the capture thread ends after at most one
 * more plug-in capture, and every sensorGetStatus on the handle returns SENSOR_ERR_FAILED. The
 * handle stays open until its last sensorClose; a ready image can still be taken.
 * Returns 0; SENSOR_ERR_INVALID_PARAM: null handle; SENSOR_ERR_INVALID_HANDLE: not a live
 * handle. Threads: the device's lock. */
QCAP_API int32_t QCAP_CALL sensorPreClose(void* handle);

/* Pauses capture and discards a ready image (at most one image of a cycle already under way
 * may still arrive); does nothing for a null or unknown handle. Threads: the device's lock. */
QCAP_API void QCAP_CALL sensorSuspend(void* handle);

/* Resumes capture from the end of the capture thread's current wait (at most 200 ms); does
 * nothing for a null or unknown handle. Threads: the device's lock. */
QCAP_API void QCAP_CALL sensorResume(void* handle);

/* ---- Finger image records (no initialisation needed; threads: take no lock) -------------- */

/* Writes info->images images of info->width x info->height bytes each, back to back at pixels,
 * as one finger image record of info->format (ISO/IEC 19794-4:2005 or ANSI/INCITS 381-2004; the
 * fields and their layout: SensorRecordInfo in QuorlynCapTypes.h) into buffer, of size bytes.
 * buffer: null asks for the length only (nothing is written).
 * Returns the record's length in bytes; SENSOR_ERR_INVALID_PARAM: null info or pixels, another
 * version or format, or a field outside its range (also a record above 2^31-1 bytes);
 * SENSOR_ERR_BUFFER_TOO_SMALL: size below the length, nothing is written. */
QCAP_API int32_t QCAP_CALL sensorEncodeRecord(const SensorRecordInfo* info, const uint8_t* pixels, uint8_t* buffer,
                                              int32_t size);

/* Reads image `position` (0 for the first) of the finger image record of length bytes at record:
 * fills *info with the record's and the image's fields and copies its width x height pixels to
 * pixels (size bytes). Every length is checked: the record length must be length, and the finger
 * records must fill it exactly, each with exactly its 8-bit pixels. info: version must be
 * SENSOR_RECORD_INFO_VERSION, format the record's format or 0 for either. pixels: null fills
 * *info only. Returns width x height; SENSOR_ERR_BAD_RECORD: not such a record, or one this
 * library does not read (compressed, a depth other than 8, the 2011 edition), info->reason says
 * why; SENSOR_ERR_INVALID_PARAM: null record or info, a negative length or position, another
 * version or format, or position beyond the record's images (info->reason says so);
 * SENSOR_ERR_BUFFER_TOO_SMALL: size below width x height, *info is filled, nothing copied. */
QCAP_API int32_t QCAP_CALL sensorDecodeRecord(const uint8_t* record, int32_t length, int32_t position,
                                              SensorRecordInfo* info, uint8_t* pixels, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
