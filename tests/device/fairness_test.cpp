// A device under steady use by several threads at once, as an application uses it: each of the
// library's capture thread, parameter calls, sensorCapture, sensorGetStatus and the close gets its
// turn at the device's lock while the others keep calling.
#include <atomic>
#include <thread>
#include <vector>

#include "capture/capture_support.h"
#include "device/device_support.h"

using namespace devtest;

namespace {

constexpr int kGenerousMs = 20000;

// Pollers of a parameter whose plug-in call takes 2 ms (a USB round trip), one or two of them, as
// an application watching a "finger present" flag polls it. Images keep coming from the capture
// thread, and the other callers get through.
TEST(BusyDevice, PollingAParameterStopsNoOtherCaller) {
    for (int pollers : {1, 2}) {
        SCOPED_TRACE(std::to_string(pollers) + " poller(s)");
        Instance lib({"alpha"});
        auto& alpha = lib.fixture("alpha");
        alpha.set("param.sleep", 2);
        ASSERT_EQ(lib.api.sensorInit(), 0);
        void* handle = lib.api.sensorOpen(0);
        ASSERT_NE(handle, nullptr);
        capturetest::Recorder images;
        ASSERT_EQ(capturetest::link(lib.api, handle, images), 0);

        std::atomic<int> captures{0}, statuses{0}, wrong{0};
        std::vector<std::atomic<int>> polls(pollers);
        std::vector<std::thread> threads;
        for (int p = 0; p < pollers; ++p)
            threads.emplace_back([&, p] {
                for (;;) {
                    const int32_t r = lib.api.sensorGetParameter(handle, 5);
                    if (r == SENSOR_ERR_INVALID_HANDLE) break;   // closed
                    if (r != 1005) ++wrong;
                    ++polls[p];
                }
            });
        threads.emplace_back([&] {
            uint8_t image[SENSOR_IMAGE_BUFFER_SIZE];
            for (;;) {
                const int32_t r = lib.api.sensorCapture(handle, image, sizeof image);
                if (r == SENSOR_ERR_INVALID_HANDLE) break;
                if (r != 16 * 8 && r != SENSOR_ERR_NO_IMAGE) ++wrong;
                ++captures;
            }
        });
        threads.emplace_back([&] {
            for (;;) {
                const int32_t r = lib.api.sensorGetStatus(handle);
                if (r == SENSOR_ERR_INVALID_HANDLE || r == SENSOR_ERR_FAILED) break;   // closing
                if (r != 0) ++wrong;
                ++statuses;
            }
        });

        // Five periods of the capture thread's poll give five images; an unfair lock gives none.
        const bool served = waitUntil(
            [&] {
                for (auto& p : polls)
                    if (p.load() < 10) return false;
                return images.size() >= 5 && captures.load() >= 10 && statuses.load() >= 3;
            },
            kGenerousMs);
        EXPECT_TRUE(served) << "images " << images.size() << ", sensorCapture " << captures.load()
                            << ", sensorGetStatus " << statuses.load() << ", first poller " << polls[0].load();
        // The close gets its turn too, well within its own bound.
        const auto closing = qctest::Clock::now();
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
        EXPECT_LT(msSince(closing), kCloseBoundMs) << "the close waited out its bound";
        // Every caller sees the close and returns.
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(alpha.calls("sensorClose"), 1);
        EXPECT_EQ(lib.api.sensorFree(), 0);
    }
}

}   // namespace
