// The capture folder: the capture thread of an open device, and handing its images to the
// application (sensorCapture, the status wait, pre-close, suspend, resume, the callback link).
#pragma once

#include <cstdint>

#include "QuorlynCapTypes.h"
#include "platform/platform.h"

namespace qc {

// Every capture period the thread asks the plug-in for an image, unless the device is suspended.
constexpr uint32_t kCapturePeriodMs = 200;

// The routine of a device's capture thread; its argument is the device's SensorHandle. Its result
// is the event its close waits for, set as the thread's last act; it ends otherwise when stranded.
platform::Event* captureWorker(void* argument);

// The function a plug-in calls when it has an image for a device (its sensorSetNotify); the
// context is the device's SensorHandle. From any thread, at any rate, until the plug-in's detach
// returns; it never blocks. Calls made until the capture thread wakes merge into one capture;
// calls while the device is suspended are dropped.
void QCAP_CALL notifyImage(void* context);

}  // namespace qc
