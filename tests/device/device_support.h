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

// Stops the fixture from delivering further images and waits until no capture call that might
// still deliver one is inside it; an image it delivered is then ready or being copied under the
// handle's lock, which sensorCapture waits for.
inline void freezeImages(const Fixture& fixture) {
    fixture.set("capture", 0);
    ASSERT_TRUE(waitUntil([&] { return fixture.get("inside.now") == 0; }));
}

// Lines of the fixture's log, the capture thread's polling included.
inline std::vector<std::string> logLines(const Fixture& fixture) {
    std::vector<std::string> lines;
    std::string text = fixture.log();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The fixtures of the named plug-in files in the order the library loaded them (the folder
// listing's order, which need not be by name on Windows). Before init: asks for the count with
// every fixture reporting 16, so that only the first one is asked.
inline std::vector<Fixture*> loadOrder(Instance& lib, const std::vector<std::string>& names) {
    // Instance::fixture may move the fixtures it loaded before: load all, then take addresses.
    for (const auto& name : names) lib.fixture(name);
    std::vector<Fixture*> all;
    for (const auto& name : names) all.push_back(&lib.fixture(name));
    std::vector<Fixture*> ordered;
    while (ordered.size() < all.size()) {
        for (Fixture* f : all) {
            f->clearLog();
            bool placed = std::find(ordered.begin(), ordered.end(), f) != ordered.end();
            f->set("count", placed ? 0 : 16);
        }
        lib.api.sensorGetCount();
        size_t before = ordered.size();
        for (Fixture* f : all)
            if (f->calls("sensorGetCount") && f->get("count") == 16) ordered.push_back(f);
        if (ordered.size() != before + 1) break;   // the harness is not what these tests assume
    }
    for (Fixture* f : all) f->reset();
    return ordered;
}

}  // namespace devtest
