// Parameter codes, buffers and lengths from the input, through an open device: results and
// lengths pass through unchanged, and nothing is read or written beyond what the caller gave.
#include <vector>

#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Target& t = fuzz::target();
    const qctest::Api& api = t.lib.api;
    static void* handle = nullptr;
    if (!handle) {
        int32_t script[8] = {1, 0, 0, 16, 8, 0, 0, 0};   // one device of 16 x 8, no images
        t.script(script, sizeof script);
        if (api.sensorInit() != 0) std::abort();
        handle = api.sensorOpen(0);
        if (!handle) std::abort();
    }
    fuzz::Reader in(data, size);
    const int32_t code = in.take<int32_t>();
    const int32_t result = in.take<int32_t>();
    const int32_t reported = in.take<int32_t>();
    const uint16_t capacity = in.take<uint16_t>() % 4096;
    int32_t script[8] = {1, 0, 0, 16, 8, 0, result, reported};
    t.script(script, sizeof script);

    FUZZ_CHECK(api.sensorGetParameter(handle, code) == result);
    FUZZ_CHECK(api.sensorSetParameter(handle, code, reported) == result);
    // The plug-in fills the capacity it is told; the buffer is exactly that large.
    std::vector<uint8_t> buffer(capacity);
    int32_t length = capacity;
    const int32_t r = api.sensorGetParameterEx(handle, code, buffer.data(), &length);
    if (code == SENSOR_PARAM_IMAGE_WIDTH || code == SENSOR_PARAM_IMAGE_HEIGHT) {
        FUZZ_CHECK(capacity >= 4 ? (r == 0 && length == 4) : (r == -1 && length == capacity));
    } else {
        FUZZ_CHECK(r == result && length == reported);
    }
    std::vector<uint8_t> value(in.rest(), in.rest() + in.left());
    FUZZ_CHECK(api.sensorSetParameterEx(handle, code, value.data(), static_cast<int32_t>(value.size())) == result);
    FUZZ_CHECK(api.sensorSetParameterEx(handle, code, nullptr, 0) == result);
    return 0;
}
