// A plug-in's answers (count, device list and its texts, device info, dimensions) come from the
// input; the library's count, list, info and open must keep to their documented results.
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Target& t = fuzz::target();
    const qctest::Api& api = t.lib.api;
    fuzz::Reader in(data, size);
    const int32_t maxCount = in.take<int8_t>();
    const int32_t infoIndex = in.take<int8_t>();
    const int32_t openIndex = in.take<int8_t>();
    t.script(in.rest(), in.left());
    int32_t script[6];   // count, list result, info result, width, height, capture result
    std::memset(script, 0, sizeof script);
    std::memcpy(script, in.rest(), in.left() < sizeof script ? in.left() : sizeof script);
    const int32_t count = script[0], listed = script[1], width = script[3], height = script[4];

    const int32_t total = api.sensorGetCount();
    FUZZ_CHECK(total == (count >= 16 ? 16 : count));

    DeviceListEntry entries[130];
    std::memset(entries, 0x7E, sizeof entries);
    const int32_t room = maxCount > 128 ? 128 : maxCount;
    const int32_t n = api.sensorGetDevList(room, entries);
    if (room <= 0) {
        FUZZ_CHECK(n == SENSOR_ERR_INVALID_PARAM);
    } else {
        // Entries whose index would fall outside 0 to 15 are left out: at most what was listed.
        const int32_t taken = listed <= 0 ? 0 : listed > 16 ? 16 : listed;
        FUZZ_CHECK(n >= 0 && n <= (taken < room ? taken : room));
        for (int32_t i = 0; i < n; ++i) {
            FUZZ_CHECK(std::memchr(entries[i].text, '\0', 64) != nullptr);
            FUZZ_CHECK(entries[i].index >= 0 && entries[i].index < SENSOR_MAX_DEVICES);
        }
        for (int32_t i = n < 0 ? 0 : n; i < 130; ++i) FUZZ_CHECK(entries[i].index == 0x7E7E7E7E);
    }

    uint8_t info[64];
    const int32_t r = api.sensorGetDevInfo(infoIndex, info);
    if (infoIndex < 0) FUZZ_CHECK(r == SENSOR_ERR_INVALID_PARAM);
    else if (infoIndex >= count || infoIndex >= SENSOR_MAX_DEVICES) FUZZ_CHECK(r == SENSOR_ERR_FAILED);
    else FUZZ_CHECK(r == script[2]);

    FUZZ_CHECK(api.sensorInit() == 0);
    void* handle = api.sensorOpen(openIndex);
    const bool fits = width >= 0 && height >= 0 && static_cast<int64_t>(width) * height <= SENSOR_IMAGE_BUFFER_SIZE;
    const bool served = openIndex >= 0 && openIndex < 16 && openIndex < count;
    FUZZ_CHECK((handle != nullptr) == (served && fits));
    if (handle) {
        static uint8_t image[SENSOR_IMAGE_BUFFER_SIZE];
        const int32_t got = api.sensorCapture(handle, image, sizeof image);
        FUZZ_CHECK(got == SENSOR_ERR_NO_IMAGE || got == width * height);
        FUZZ_CHECK(api.sensorClose(handle) == 0);
    }
    FUZZ_CHECK(api.sensorFree() == 0);
    FUZZ_CHECK(t.openDevices() == 0);
    return 0;
}
