// Random sequences of API calls with random handle values (live, closed, zeroed blocks, plain
// integers), indexes, sizes and buffers. Every result must be one the API documents; buffers
// handed to the library are always at least as large as the size claimed.
#include <vector>

#include "fuzz/fuzz_common.h"

namespace {

bool oneOf(int32_t r, std::initializer_list<int32_t> allowed) {
    for (int32_t a : allowed)
        if (r == a) return true;
    return false;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Target& t = fuzz::target();
    const qctest::Api& api = t.lib.api;
    fuzz::Reader in(data, size);
    int32_t script[8] = {in.take<int8_t>() % 20, 2, 0, 16, 8, 1, 7, 4};
    t.script(script, sizeof script);

    static uint8_t zeroed[4096];   // a block of zeros, never a handle
    std::vector<void*> seen;       // handles handed out in this run, perhaps closed since
    std::vector<void*> live;       // opened and not yet closed by this run
    static uint8_t buffer[SENSOR_IMAGE_BUFFER_SIZE + 64];
    for (int step = 0; step < 64 && in.left() > 0; ++step) {
        const uint8_t op = in.take<uint8_t>() % 14;
        const uint8_t pick = in.take<uint8_t>();
        void* handle;
        switch (pick % 5) {
            case 0: handle = live.empty() ? nullptr : live[pick % live.size()]; break;
            case 1: handle = seen.empty() ? nullptr : seen[pick % seen.size()]; break;
            case 2: handle = zeroed + (pick % 64) * 64; break;
            case 3: handle = reinterpret_cast<void*>(static_cast<uintptr_t>(in.take<uint32_t>())); break;
            default: handle = nullptr; break;
        }
        // A handle value this run may use as live: one it holds open.
        bool isLive = false;
        for (void* h : live) isLive |= h == handle && handle;
        const bool dead = !handle ? false : !isLive;
        auto handleResult = [&](int32_t r, std::initializer_list<int32_t> whenLive) {
            if (!handle) FUZZ_CHECK(r == SENSOR_ERR_INVALID_PARAM);
            else if (dead && pick % 5 != 1) FUZZ_CHECK(r == SENSOR_ERR_INVALID_HANDLE);
            else if (isLive) FUZZ_CHECK(oneOf(r, whenLive));
        };
        switch (op) {
            case 0: FUZZ_CHECK(oneOf(api.sensorInit(), {0, SENSOR_ERR_ALREADY_INIT})); break;
            case 1: {
                const int32_t r = api.sensorFree();
                FUZZ_CHECK(r == 0);
                live.clear();
                break;
            }
            case 2: {
                const int32_t c = api.sensorGetCount();
                FUZZ_CHECK(c <= 16);
                break;
            }
            case 3: {
                const int32_t index = in.take<int8_t>();
                void* h = api.sensorOpen(index);
                if (h) {
                    FUZZ_CHECK(index >= 0 && index < 16);
                    live.push_back(h);
                    seen.push_back(h);
                }
                break;
            }
            case 4: {
                if (isLive) {
                    handleResult(api.sensorClose(handle), {0});
                    for (size_t i = 0; i < live.size(); ++i)
                        if (live[i] == handle) {
                            live.erase(live.begin() + static_cast<long>(i));
                            break;
                        }
                } else if (pick % 5 != 1 || !handle) {
                    // A value that never was a handle of this library, or null.
                    handleResult(api.sensorClose(handle), {0});
                } else {
                    // A handle this run closed (or a release closed): dead unless reopened at the same address.
                    bool reopened = false;
                    for (void* h : live) reopened |= h == handle;
                    if (!reopened) FUZZ_CHECK(api.sensorClose(handle) == SENSOR_ERR_INVALID_HANDLE);
                }
                break;
            }
            case 5: {
                const int32_t claimed = static_cast<int32_t>(in.take<uint32_t>() % (sizeof buffer + 1));
                const int32_t r = api.sensorCapture(handle, buffer, claimed);
                handleResult(r, {SENSOR_ERR_NO_IMAGE, SENSOR_ERR_BUFFER_TOO_SMALL, 128});
                break;
            }
            case 6: {
                CaptureCallback callback{};
                handleResult(api.sensorCallbackLink(handle, &callback, 0), {0});
                FUZZ_CHECK(oneOf(api.sensorCallbackLink(handle, nullptr, 0),
                                 {SENSOR_ERR_INVALID_PARAM, SENSOR_ERR_INVALID_HANDLE}));
                break;
            }
            case 7: handleResult(api.sensorPreClose(handle), {0}); break;
            case 8:
                // sensorGetStatus blocks on a live handle until a take: only pre-closed ones, or dead values.
                if (!isLive) handleResult(api.sensorGetStatus(handle), {});
                else if (api.sensorPreClose(handle) == 0) FUZZ_CHECK(api.sensorGetStatus(handle) == SENSOR_ERR_FAILED);
                break;
            case 9:
                api.sensorSuspend(handle);
                api.sensorResume(handle);
                break;
            case 10: handleResult(api.sensorGetParameter(handle, in.take<int32_t>()), {7}); break;
            case 11: {
                int32_t length = static_cast<int32_t>(in.take<uint8_t>());
                handleResult(api.sensorGetParameterEx(handle, 9, buffer, &length), {7});
                break;
            }
            case 12: {
                DeviceListEntry entries[20];
                const int32_t max = in.take<int8_t>() % 21;
                const int32_t r = api.sensorGetDevList(max, entries);
                FUZZ_CHECK(max <= 0 ? r == SENSOR_ERR_INVALID_PARAM : (r >= 0 && r <= max));
                break;
            }
            case 13: {
                uint8_t info[16];
                const int32_t index = in.take<int8_t>();
                const int32_t r = api.sensorGetDevInfo(index, info);
                FUZZ_CHECK(index < 0 ? r == SENSOR_ERR_INVALID_PARAM : oneOf(r, {0, SENSOR_ERR_FAILED}));
                break;
            }
        }
    }
    // Leave the library as found: everything closed and released.
    FUZZ_CHECK(api.sensorFree() == 0);
    FUZZ_CHECK(t.openDevices() == 0);
    return 0;
}
