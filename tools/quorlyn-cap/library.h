// quorlyn-cap: the library, loaded at run time by the commands that use it.
//
// The tool does not link the library: loading it runs the plug-ins' code (their sensorGetName,
// their own start-up), and a plug-in that crashes there would take every command down before
// main. --help, --version, check-plugin and doctor therefore never load it (doctor examines the
// plug-in files in child processes first); the other commands load it at their first call of
// one of the functions below, which stand in for the library's exports of the same names within
// namespace cli. The tool's files include this header, never QuorlynCap.h.
#pragma once

#include <cstdint>
#include <string>

#include "QuorlynCapTypes.h"

namespace cli {

// Each exported function as X(result, name, parameters, arguments).
#define QCAP_TOOL_LIBRARY_FUNCTIONS(X)                                                                               \
    X(int32_t, sensorInit, (void), ())                                                                               \
    X(int32_t, sensorInitEx, (void), ())                                                                             \
    X(int32_t, sensorFree, (void), ())                                                                               \
    X(int32_t, sensorFreeEx, (void), ())                                                                             \
    X(int32_t, sensorGetCount, (void), ())                                                                           \
    X(int32_t, sensorGetVersion, (char* buffer, int32_t size), (buffer, size))                                       \
    X(int32_t, sensorGetDevInfo, (int32_t index, void* info), (index, info))                                         \
    X(int32_t, sensorGetDevList, (int32_t maxCount, DeviceListEntry * entries), (maxCount, entries))                 \
    X(void*, sensorOpen, (int32_t index), (index))                                                                   \
    X(void*, sensorOpenExt, (const void* descriptor), (descriptor))                                                  \
    X(int32_t, sensorClose, (void* handle), (handle))                                                                \
    X(int32_t, sensorGetParameter, (void* handle, int32_t code), (handle, code))                                     \
    X(int32_t, sensorSetParameter, (void* handle, int32_t code, int32_t value), (handle, code, value))               \
    X(int32_t, sensorGetParameterEx, (void* handle, int32_t code, uint8_t* buffer, int32_t* length),                 \
      (handle, code, buffer, length))                                                                                \
    X(int32_t, sensorSetParameterEx, (void* handle, int32_t code, const uint8_t* buffer, int32_t length),            \
      (handle, code, buffer, length))                                                                                \
    X(int32_t, sensorGetParameterInfo, (void* handle, int32_t position, SensorParameterInfo* info),                  \
      (handle, position, info))                                                                                      \
    X(int32_t, sensorCallbackLink, (void* handle, const CaptureCallback* callback, uintptr_t context),               \
      (handle, callback, context))                                                                                   \
    X(int32_t, sensorCapture, (void* handle, uint8_t* buffer, int32_t size), (handle, buffer, size))                 \
    X(int32_t, sensorGetStatus, (void* handle), (handle))                                                            \
    X(int32_t, sensorPreClose, (void* handle), (handle))                                                             \
    X(void, sensorSuspend, (void* handle), (handle))                                                                 \
    X(void, sensorResume, (void* handle), (handle))                                                                  \
    X(int32_t, sensorEncodeRecord,                                                                                   \
      (const SensorRecordInfo* info, const uint8_t* pixels, uint8_t* buffer, int32_t size),                          \
      (info, pixels, buffer, size))                                                                                  \
    X(int32_t, sensorDecodeRecord,                                                                                   \
      (const uint8_t* record, int32_t length, int32_t position, SensorRecordInfo* info, uint8_t* pixels,             \
       int32_t size),                                                                                                \
      (record, length, position, info, pixels, size))                                                                \
    X(int32_t, sensorGetDeviceKey, (int32_t index, char* buffer, int32_t size), (index, buffer, size))               \
    X(int32_t, sensorFindDevice, (const char* key), (key))                                                           \
    X(int32_t, sensorLinkDeviceListCallback, (DeviceListChangedFn callback, uintptr_t context), (callback, context)) \
    X(const char*, sensorResultName, (int32_t code), (code))

// The first call loads the library; when it cannot be loaded (or lacks one of these), the
// message is printed and the tool ends with kExitFailed.
#define QCAP_TOOL_DECLARE_FUNCTION(result, name, parameters, arguments) result name parameters;
QCAP_TOOL_LIBRARY_FUNCTIONS(QCAP_TOOL_DECLARE_FUNCTION)
#undef QCAP_TOOL_DECLARE_FUNCTION

// The library's file as the system's loader would find it for this program, found without
// loading it (doctor's way to its plug-in folder); "" when it is nowhere to be found.
std::string libraryPath();

}   // namespace cli
