// Helpers shared by the device tests: waiting for a condition, taking images, plug-in load order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/instance.h"

namespace devtest {

using qctest::Api;
using qctest::Fixture;
using qctest::Instance;
using qctest::Layout;

using qctest::msSince;
using qctest::waitUntil;

// Long enough for a running capture thread to reach its plug-in (its wait is 200 ms): used only
// to show that something does NOT happen.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }

using qctest::Background;
using qctest::kCapturePeriodMs;
using qctest::kCloseBoundMs;
using qctest::onTestVariant;
using qctest::openStuckDevice;
using qctest::runBounded;
using qctest::VirtualClock;

// Shows on the virtual clock that no capture thread runs: two periods pass, and no thread comes
// to wait for the next one within a moment of real time.
inline void settle(const VirtualClock& clock) {
    clock.advance(2 * kCapturePeriodMs);
    EXPECT_FALSE(clock.capturing(1, 100)) << "a capture thread runs";
}

// Stops the fixture from delivering further images and waits until no capture call that might
// still deliver one is inside it; an image it delivered is then ready or being copied under the
// handle's lock, which sensorCapture waits for.
inline void freezeImages(const Fixture& fixture) {
    fixture.set("capture", 0);
    ASSERT_TRUE(waitUntil([&] { return fixture.get("inside.now") == 0; }));
}

inline std::vector<Fixture*> loadOrder(Instance& lib, const std::vector<std::string>& names) {
    return qctest::pluginsInLoadOrder(lib, names);
}

}   // namespace devtest
