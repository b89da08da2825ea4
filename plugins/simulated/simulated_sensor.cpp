// The simulated sensor plug-in: two synthetic devices in a touch cycle, no hardware needed.
#include "simulated_sensor.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "QuorlynSensorPlugin.h"
#include "entry_points.h"
#include "parameter_table.h"
#include "synth.h"
#include "touch_cycle.h"
#include "wipe.h"

namespace {

struct Geometry {
    int32_t width, height;
};
constexpr Geometry kGeometries[] = {{256, 360}, {640, 480}};
constexpr int32_t kDeviceCount = 2;
constexpr int32_t kDpi = 500;
constexpr plugin::Resolution kResolution{kDpi, kDpi, SENSOR_RESOLUTION_OWN};
static_assert(sizeof(SimulatedSensorInfo) == 64, "the record's documented size");

struct Device {
    int32_t index;
    Geometry geometry;
    uint32_t seed;
    plugin::TouchCycle cycle{3, 4};
    int32_t touches = 0;
    sim::Finger finger;         // made at the open, and at the first touch after a change of seed
    std::vector<uint8_t> image; // this touch's image, rendered once at its start
    ~Device() { plugin::wipe(image); }
};

void modelText(int32_t index, char* out, std::size_t size) {
    std::snprintf(out, size, "Simulated sensor %dx%d", static_cast<int>(kGeometries[index].width),
                  static_cast<int>(kGeometries[index].height));
}

// The plug-in's own part; the entry points are plugin::Adapters over it.
struct Simulated : plugin::OwnedDevices<Device> {
    static constexpr char kName[] = "Simulated sensors (synthetic fingerprints)";
    static constexpr char kVersion[] = "1.0.0";

    static int32_t count() { return kDeviceCount; }

    static void* open(int32_t localIndex) {
        if (localIndex < 0 || localIndex >= kDeviceCount) return nullptr;
        std::unique_ptr<Device> d(new (std::nothrow) Device{});
        if (d) {
            d->index = localIndex;
            d->geometry = kGeometries[localIndex];
            d->seed = static_cast<uint32_t>(localIndex) + 1;
            // The finger now, not at the first touch: making it takes several times as long as
            // rendering a touch, and a capture holds the device's lock (a new seed's finger is
            // still made at its first touch).
            try {
                d->finger = sim::makeFinger(d->seed, d->geometry.width, d->geometry.height);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        return hold(std::move(d));
    }

    static int32_t capture(Device& d, uint8_t* buffer, int32_t size) {
        const int32_t result = nextFrame(d, buffer, size);
        d.cycle.captured();
        return result;
    }

    static int32_t attach(Device& d, SensorNotifyFn notify, void* context) { return d.cycle.attach(notify, context); }

    static int32_t read(Device& d, int32_t code, int32_t* value) {
        switch (code) {
            case SIM_PARAM_IMAGE_WIDTH: *value = d.geometry.width; return 0;
            case SIM_PARAM_IMAGE_HEIGHT: *value = d.geometry.height; return 0;
            case SIM_PARAM_FINGER_SEED: *value = static_cast<int32_t>(d.seed); return 0;
            case SIM_PARAM_TOUCH_FRAMES: *value = d.cycle.touchFrames(); return 0;
            case SIM_PARAM_PAUSE_FRAMES: *value = d.cycle.pauseFrames(); return 0;
            case SIM_PARAM_TOUCH_COUNT: *value = d.touches; return 0;
            default: return plugin::readResolution(kResolution, code, value) ? 0 : SENSOR_ERR_INVALID_PARAM;
        }
    }

    static int32_t write(Device& d, int32_t code, int32_t value) {
        switch (code) {
            case SIM_PARAM_FINGER_SEED:
                if (value < 0) return SENSOR_ERR_INVALID_PARAM;
                d.seed = static_cast<uint32_t>(value);
                d.cycle.restart();   // the new finger is placed at the next capture
                return 0;
            case SIM_PARAM_TOUCH_FRAMES: return d.cycle.setTouchFrames(value);
            case SIM_PARAM_PAUSE_FRAMES: return d.cycle.setPauseFrames(value);
            default: return SENSOR_ERR_INVALID_PARAM;
        }
    }

    static int32_t describe(Device& d, int32_t position, SensorParameterInfo* info) {
        const int32_t w = d.geometry.width, h = d.geometry.height;
        plugin::Parameter table[] = {
            {SIM_PARAM_IMAGE_WIDTH, "width", SENSOR_PARAM_TYPE_INTEGER, true, w, w, w, "pixels", "", "image width"},
            {SIM_PARAM_IMAGE_HEIGHT, "height", SENSOR_PARAM_TYPE_INTEGER, true, h, h, h, "pixels", "", "image height"},
            {SIM_PARAM_FINGER_SEED, "finger-seed", SENSOR_PARAM_TYPE_INTEGER, false, 0, INT32_MAX, d.index + 1, "", "",
             "which synthetic finger the device shows; a change begins a new touch at once"},
            {SIM_PARAM_TOUCH_FRAMES, "touch-frames", SENSOR_PARAM_TYPE_INTEGER, false, 1, 1000, 3, "captures", "",
             "captures a finger stays placed, each delivering the same touch (1: one image per touch)"},
            {SIM_PARAM_PAUSE_FRAMES, "pause-frames", SENSOR_PARAM_TYPE_INTEGER, false, 0, 1000, 4, "captures", "",
             "captures with no finger between two touches"},
            {SIM_PARAM_TOUCH_COUNT, "touch-count", SENSOR_PARAM_TYPE_INTEGER, true, 0, INT32_MAX, 0, "touches", "",
             "touches begun since the open"},
            {}, {}, {},
        };
        plugin::resolutionRows(kResolution, "pixels per inch: the simulated sensor's own 500", table + 6);
        return plugin::describe(table, position, info);
    }

    static int32_t info(int32_t localIndex, void* info) {
        if (localIndex >= kDeviceCount) return SENSOR_ERR_INVALID_PARAM;
        SimulatedSensorInfo record{};
        record.magic = SIM_INFO_MAGIC;
        record.size = sizeof record;
        record.width = kGeometries[localIndex].width;
        record.height = kGeometries[localIndex].height;
        record.dpi = kDpi;
        modelText(localIndex, record.model, sizeof record.model);
        std::memcpy(info, &record, sizeof record);
        return 0;
    }

    static int32_t list(int32_t maxCount, DeviceListEntry* entries) {
        const int32_t n = std::min(maxCount, kDeviceCount);
        for (int32_t i = 0; i < n; ++i) {
            std::memset(&entries[i], 0, sizeof entries[i]);
            entries[i].index = i;
            entries[i].driverValue1 = kGeometries[i].width;
            entries[i].driverValue2 = kGeometries[i].height;
            modelText(i, entries[i].text, sizeof entries[i].text);
        }
        return n;
    }

private:
    // One capture: this touch's image while the finger is placed, 0 while it is lifted.
    static int32_t nextFrame(Device& d, uint8_t* buffer, int32_t size) {
        const int32_t length = d.geometry.width * d.geometry.height;
        if (!buffer || size < length) return SENSOR_ERR_BUFFER_TOO_SMALL;
        const plugin::TouchCycle::Frame frame = d.cycle.next();
        if (!frame.placed) return 0;   // lifted
        if (frame.newTouch) {
            if (d.finger.ridges.empty() || d.finger.seed != d.seed)
                d.finger = sim::makeFinger(d.seed, d.geometry.width, d.geometry.height);
            d.image.resize(static_cast<std::size_t>(length));
            sim::renderTouch(d.finger, static_cast<uint32_t>(d.touches), d.image.data(), d.geometry.width,
                             d.geometry.height);
            ++d.touches;
        }
        std::memcpy(buffer, d.image.data(), static_cast<std::size_t>(length));
        return length;
    }
};

}  // namespace

PLUGIN_EXPORT_ENTRY_POINTS(Simulated)
