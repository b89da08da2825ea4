// The capture folder: the capture thread of an open device, and handing its images to the
// application (sensorCapture, the status wait, pre-close, suspend, resume, the callback link).
#pragma once

#include <cstdint>

namespace qc {

// Every capture period the thread asks the plug-in for an image, unless the device is suspended.
constexpr uint32_t kCapturePeriodMs = 200;

// The routine of a device's capture thread; its argument is the device's SensorHandle.
void captureWorker(void* argument);

}  // namespace qc
