/* QuorlynCap plug-in contract: what a sensor driver plug-in exports and what the library relies on.
 *
 * A plug-in is a dynamic library in the folder "QuorlynSensors" beside the library (*.dll on
 * Windows, *.so on Linux). It exports the entry points below under these exact, undecorated names
 * (on 32-bit Windows: stdcall, exported without the @n suffix, e.g. with a .def file or
 * -Wl,--kill-at). Thirteen of the eighteen are required: all but the five optional ones,
 * sensorSetParameter, sensorSetNotify, sensorGetParameterInfo, sensorGetDeviceKey and
 * sensorSetListNotify; a file that lacks a required one is not loaded. A "device" is the
 * plug-in's own opaque non-null pointer; a "local index" is its own device number from 0.
 *
 * Name clashes: the library exports the same names. On Linux a plug-in must not let its own calls
 * of these names bind to the library's exports: call internal functions, or link with
 * -Wl,-Bsymbolic-functions (the bundled plug-ins do).
 *
 * Local indexes: sensorGetCount takes the plug-in's list of devices as it stands; until the next
 * sensorGetCount, a local index given to sensorOpen, sensorGetDevInfo, sensorGetDevList's entries
 * and sensorGetDeviceKey means the device that count listed at that place, whatever was plugged
 * or unplugged since. sensorOpen of a local index whose device is gone returns null: it never
 * opens another device that now stands at that place.
 *
 * Order of calls: sensorGetName once at load; then pairs of sensorInit and sensorFree (sensorFree
 * also after a failed or missing sensorInit); sensorGetCount at any time; sensorOpen at a
 * device's first open, followed by sensorGetParameterEx for codes 1 and 2 and, when exported,
 * sensorSetNotify; sensorClose once, after the device's capture thread has stopped (and after
 * sensorSetNotify with a null notify, for a device it attached). A capture that has not returned
 * 2000 ms after the application's last close is waited for no longer: that device's sensorClose
 * then comes from its capture thread once the capture returns, possibly after sensorFree, and the
 * plug-in file stays loaded meanwhile.
 *
 * Each entry point's comment says what the library expects of it, its parameters and results,
 * and last the lock the library holds while it runs. Threads: sensorInit, sensorFree,
 * sensorGetCount, sensorOpen with its two reads, sensorGetDevInfo, sensorGetDevList,
 * sensorGetDeviceKey, sensorSetNotify, sensorSetListNotify and sensorClose run one at a time
 * under the library's global lock. sensorCapture (on the device's capture thread) and the
 * parameter calls run under that device's own lock: one at a time per device, alongside calls
 * for other devices. */
#ifndef QUORLYN_SENSOR_PLUGIN_H
#define QUORLYN_SENSOR_PLUGIN_H

#include "QuorlynCapTypes.h"

#ifdef __cplusplus
#define QCAP_PLUGIN_EXTERN_C extern "C"
#else
#define QCAP_PLUGIN_EXTERN_C
#endif

/* Put before each entry point a plug-in defines. */
#if defined(_WIN32)
#define QCAP_PLUGIN_EXPORT QCAP_PLUGIN_EXTERN_C __declspec(dllexport)
#else
#define QCAP_PLUGIN_EXPORT QCAP_PLUGIN_EXTERN_C __attribute__((visibility("default")))
#endif

#define SENSOR_PLUGIN_NAME_SIZE 128    /* bytes of the buffer given to sensorGetName */
#define SENSOR_PLUGIN_LIST_SIZE 16     /* entries of the array given to sensorGetDevList */

#ifdef __cplusplus
extern "C" {
#endif

/* Readies the plug-in. Returns 0: ready; anything else: failed (the plug-in stays loaded and is
 * asked again next time). Global lock. */
typedef int32_t (QCAP_CALL *SensorInitFn)(void);
/* Releases what sensorInit made; result ignored. Global lock. */
typedef int32_t (QCAP_CALL *SensorFreeFn)(void);
/* Opens the device at localIndex. Returns a non-null device, or null on failure. Global lock. */
typedef void* (QCAP_CALL *SensorOpenFn)(int32_t localIndex);
/* Closes a device that sensorOpen returned; result ignored. Global lock (the late close of a
 * capture that outlived the application's close: its capture thread, see above). */
typedef int32_t (QCAP_CALL *SensorCloseFn)(void* device);
/* Counts the devices as they stand now. Returns their number; local indexes 0 to count - 1.
 * Global lock. */
typedef int32_t (QCAP_CALL *SensorGetCountFn)(void);
/* Writes the plug-in's version text into buffer (size bytes). Must be exported; the library never
 * calls it. */
typedef int32_t (QCAP_CALL *SensorGetVersionFn)(char* buffer, int32_t size);
/* Delivers the device's next image, if there is one: called by the capture thread at most every
 * 200 ms (and, for a plug-in that notifies, once more at once after its notifications) with a
 * buffer of SENSOR_IMAGE_BUFFER_SIZE (size) bytes. Returns above 0: an image of width x height
 * bytes (codes 1 and 2) now stands at the buffer's start; 0 or below: no image (no finger),
 * which is no error; SENSOR_ERR_DEVICE_GONE: the device's reader was unplugged, and the library
 * calls sensorCapture for it no more (only its sensorClose). The device's lock: return within a
 * capture period, as a close waits at most 2000 ms for it. */
typedef int32_t (QCAP_CALL *SensorCaptureFn)(void* device, uint8_t* buffer, int32_t size);
/* Reads parameter code. Codes 3 to 0xFF have one meaning on every device (QuorlynCapTypes.h: the
 * resolution, SENSOR_PARAM_RESOLUTION_*, which a plug-in that knows it answers); give codes of
 * your own from 0x100. Returns a result passed to the application unchanged. The device's lock. */
typedef int32_t (QCAP_CALL *SensorGetParameterFn)(void* device, int32_t code);
/* Optional. Sets parameter code to value; result passed on unchanged. The device's lock. */
typedef int32_t (QCAP_CALL *SensorSetParameterFn)(void* device, int32_t code, int32_t value);
/* Reads parameter code as bytes into buffer, of *length bytes. For SENSOR_PARAM_IMAGE_WIDTH and
 * SENSOR_PARAM_IMAGE_HEIGHT: a 32-bit integer at the buffer's start. At open the library passes a
 * zeroed 64-byte buffer with *length 64 and does not examine the result; width x height must not
 * exceed SENSOR_IMAGE_BUFFER_SIZE and neither may be negative, or the device is refused.
 * Returns 0: success, *length then counts the bytes written; else passed on. The device's lock
 * (at open: the global lock). */
typedef int32_t (QCAP_CALL *SensorGetParameterExFn)(void* device, int32_t code, uint8_t* buffer, int32_t* length);
/* Sets parameter code to length bytes of buffer; result passed on unchanged. The device's lock. */
typedef int32_t (QCAP_CALL *SensorSetParameterExFn)(void* device, int32_t code, const uint8_t* buffer, int32_t length);
/* Writes a zero-terminated name into SENSOR_PLUGIN_NAME_SIZE zero bytes; result ignored. Called
 * once, inside the library's load notification. */
typedef int32_t (QCAP_CALL *SensorGetNameFn)(char* name);
/* Fills the plug-in's own information record for localIndex; result passed on unchanged. Global
 * lock. */
typedef int32_t (QCAP_CALL *SensorGetDevInfoFn)(int32_t localIndex, void* info);
/* Fills entries from the first on, index local, text zero-terminated; maxCount is 16.
 * Returns how many it filled; 0 or below: none. Global lock. */
typedef int32_t (QCAP_CALL *SensorGetDevListFn)(int32_t maxCount, DeviceListEntry* entries);

/* The library's function that a plug-in calls, from any thread, when it has a new image for a
 * device; context is the value sensorSetNotify was given with it. It never blocks and may be
 * called at any rate: calls made while a capture runs merge into one further sensorCapture.
 * Calls while the application has suspended the device are dropped (its polls resume with it). */
typedef void (QCAP_CALL *SensorNotifyFn)(void* context);
/* Optional. Called for each opened device after its two reads at open and before its capture
 * thread starts. 0: the plug-in will call notify(context) each time it has a new image for this
 * device, and the library then calls sensorCapture at once, on the capture thread under the
 * device's lock, besides the 200 ms poll, which goes on; anything else: it will not, and the
 * device is polled only. After a 0 the library calls it once more, with a null notify and a null
 * context, before the device's sensorClose (also the late one of a capture that outlived its
 * close, then on the thread that finishes the close). Once that call returns, the plug-in calls
 * notify for the device no more; a call that races it is safe, as context stays valid until it
 * returns. Not exported: the device is polled only, and the plug-in sees no other call than
 * without it. Global lock. */
typedef int32_t (QCAP_CALL *SensorSetNotifyFn)(void* device, SensorNotifyFn notify, void* context);

/* Optional. Describes the device's parameter at position (0, 1, ...; any order of codes): fills
 * info and returns the number of parameters the device describes (0 or more). A position at or
 * beyond that number leaves info as it is and returns the same number; SENSOR_ERR_INVALID_PARAM
 * for a device the plug-in did not hand out, a null info or a negative position. The library
 * passes a record of its own, zeroed, with version set to SENSOR_PARAM_INFO_VERSION; the
 * plug-in leaves version as it is (or lowers it to the version it filled) and writes every text
 * zero-terminated (the library cuts one without terminator). Called under the device's lock, as
 * the parameter calls are. Describe every code the device accepts, 1 and 2 included, as its
 * sensorGetParameter, sensorGetParameterEx and set calls treat it (`quorlyn-cap check-plugin`
 * tries each). Not exported: the library answers SENSOR_ERR_FAILED to the application. */
typedef int32_t (QCAP_CALL *SensorGetParameterInfoFn)(void* device, int32_t position, SensorParameterInfo* info);

/* Optional. Writes the key of local index, zero-terminated, into buffer (size bytes, at least
 * SENSOR_DEVICE_KEY_SIZE): a text that names the same reader after a replug (and, where the
 * stack allows, a reboot), and differs for two readers of one model where the stack tells them
 * apart. 0: written; anything else: no key (the library then makes one of the file's name, the
 * local index and the list text, which is not stable). Not exported: the same. Global lock. */
typedef int32_t (QCAP_CALL *SensorGetDeviceKeyFn)(int32_t localIndex, char* buffer, int32_t size);

/* The library's function that a plug-in calls, from any thread, when its list of devices changed
 * (one was plugged in or unplugged); context is the value sensorSetListNotify was given. It never
 * blocks, calls the plug-in back never, and may be called at any rate: calls merge. */
typedef void (QCAP_CALL *SensorListNotifyFn)(void* context);
/* Optional. Called after a sensorInit that returned 0; 0: the plug-in will call notify(context)
 * each time its devices change, until it is called again with a null notify and a null context
 * before its sensorFree (once that returns it calls notify no more); anything else: it will not.
 * The library answers a notification on a thread of its own; the plug-in's list is read again
 * only when the application counts. Global lock. */
typedef int32_t (QCAP_CALL *SensorSetListNotifyFn)(SensorListNotifyFn notify, void* context);

#ifdef __cplusplus
}
#endif

/* The debug switch: the level of the debug log that a value of the environment variable
 * QUORLYNCAP_DEBUG means (value null: the variable is unset). "1" to "4" are that level, "5" to
 * "9" level 4; any other value, "0", "" and "10" included, is 0: off. The library reads the
 * variable once, when it is loaded, and writes errors at 1, refused plug-in files at 2, the folder
 * scan, opens and closes at 3 and every plug-in call at 4; a plug-in that writes lines of its own
 * (to stderr) reads it with this function too and writes them at 3 or more. */
#define SENSOR_DEBUG_VARIABLE "QUORLYNCAP_DEBUG"
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
static inline int sensorDebugLevel(const char* value) {
#elif defined(_MSC_VER)
static __inline int sensorDebugLevel(const char* value) {
#else
static int sensorDebugLevel(const char* value) {
#endif
    if (!value || value[0] < '1' || value[0] > '9' || value[1] != '\0') return 0;
    return value[0] > '4' ? 4 : value[0] - '0';
}

/* Every entry point, in the order the library looks them up when it loads a plug-in, as rows
 * ROW(X, name, function type, required, stdcall bytes): required is 1 for an entry point a file
 * must export to be loaded, 0 for an optional one; stdcall bytes is the size of its arguments on
 * 32-bit Windows, the n of the name "_name@n" a linker gives it when nothing undecorates it. Read
 * it through one of the two views below. */
#define SENSOR_PLUGIN_ENTRY_POINT_ROWS(ROW, X)                        \
    ROW(X, sensorInit, SensorInitFn, 1, 0)                            \
    ROW(X, sensorFree, SensorFreeFn, 1, 0)                            \
    ROW(X, sensorOpen, SensorOpenFn, 1, 4)                            \
    ROW(X, sensorClose, SensorCloseFn, 1, 4)                          \
    ROW(X, sensorGetCount, SensorGetCountFn, 1, 0)                    \
    ROW(X, sensorGetVersion, SensorGetVersionFn, 1, 8)                \
    ROW(X, sensorCapture, SensorCaptureFn, 1, 12)                     \
    ROW(X, sensorGetParameter, SensorGetParameterFn, 1, 8)            \
    ROW(X, sensorSetParameter, SensorSetParameterFn, 0, 12)           \
    ROW(X, sensorGetParameterEx, SensorGetParameterExFn, 1, 16)       \
    ROW(X, sensorSetParameterEx, SensorSetParameterExFn, 1, 16)       \
    ROW(X, sensorGetName, SensorGetNameFn, 1, 4)                      \
    ROW(X, sensorGetDevInfo, SensorGetDevInfoFn, 1, 8)                \
    ROW(X, sensorGetDevList, SensorGetDevListFn, 1, 8)                \
    ROW(X, sensorSetNotify, SensorSetNotifyFn, 0, 12)                 \
    ROW(X, sensorGetParameterInfo, SensorGetParameterInfoFn, 0, 12)   \
    ROW(X, sensorGetDeviceKey, SensorGetDeviceKeyFn, 0, 12)           \
    ROW(X, sensorSetListNotify, SensorSetListNotifyFn, 0, 8)

/* The entry points' prototypes, as a plug-in defines them. Write
 *   SENSOR_PLUGIN_PROTOTYPES;
 * after this header's #include in the file that defines them: a definition whose result or
 * parameters differ, or that names another calling convention, then does not compile, in C and
 * C++ alike; in C one that leaves out QCAP_CALL does not compile either (in C++ it takes the
 * prototype's). Declaring the optional entry points obliges nothing: one that a plug-in does not
 * define is not exported. (On 32-bit Windows a definition without QCAP_CALL and without these
 * prototypes compiles, and corrupts the caller's stack at every call that has arguments.) */
#define SENSOR_PLUGIN_PROTOTYPES                                                                              \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorInit(void);                                                    \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorFree(void);                                                    \
    QCAP_PLUGIN_EXPORT void* QCAP_CALL sensorOpen(int32_t localIndex);                                        \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorClose(void* device);                                           \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetCount(void);                                                \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetVersion(char* buffer, int32_t size);                        \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorCapture(void* device, uint8_t* buffer, int32_t size);          \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameter(void* device, int32_t code);                      \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameter(void* device, int32_t code, int32_t value);       \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterEx(void* device, int32_t code, uint8_t* buffer,    \
                                                              int32_t* length);                               \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetParameterEx(void* device, int32_t code,                     \
                                                              const uint8_t* buffer, int32_t length);         \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetName(char* name);                                           \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevInfo(int32_t localIndex, void* info);                    \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDevList(int32_t maxCount, DeviceListEntry* entries);        \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetNotify(void* device, SensorNotifyFn notify, void* context); \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetParameterInfo(void* device, int32_t position,               \
                                                                SensorParameterInfo* info);                   \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorGetDeviceKey(int32_t localIndex, char* buffer, int32_t size);  \
    QCAP_PLUGIN_EXPORT int32_t QCAP_CALL sensorSetListNotify(SensorListNotifyFn notify, void* context)

#define SENSOR_PLUGIN_ROW_3_(X, name, type, required, bytes) X(name, type, required)
#define SENSOR_PLUGIN_ROW_4_(X, name, type, required, bytes) X(name, type, required, bytes)

/* The entry points as X(name, function type, required). A file lacking a required one is not
 * loaded; the library and `quorlyn-cap check-plugin` both read this list, e.g.
 *   #define NAME_OF(name, type, required) #name,
 *   const char* const names[] = { SENSOR_PLUGIN_ENTRY_POINTS(NAME_OF) };  */
#define SENSOR_PLUGIN_ENTRY_POINTS(X) SENSOR_PLUGIN_ENTRY_POINT_ROWS(SENSOR_PLUGIN_ROW_3_, X)
/* The same as X(name, function type, required, stdcall bytes). */
#define SENSOR_PLUGIN_ENTRY_POINTS_STDCALL(X) SENSOR_PLUGIN_ENTRY_POINT_ROWS(SENSOR_PLUGIN_ROW_4_, X)

#endif
