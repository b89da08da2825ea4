// Helpers of the registry and lifecycle tests: who got a sensorOpen, a second load of a library copy.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/instance.h"

namespace coretest {

using qctest::Instance;
using qctest::Layout;

// The fixtures' "sensorOpen <local>" lines as "<fixture> <local>", joined by ", ".
inline std::string openedBy(Instance& lib, const std::vector<std::string>& names) {
    std::string seen;
    for (const auto& name : names)
        for (const auto& line : lib.fixture(name).calls())
            if (line.rfind("sensorOpen ", 0) == 0) {
                if (!seen.empty()) seen += ", ";
                seen += name + line.substr(10);
            }
    return seen;
}

// Opens global index, reports which fixture served it, closes the handle again.
inline std::string openAndClose(Instance& lib, const std::vector<std::string>& names, int32_t index) {
    for (const auto& name : names) lib.fixture(name).clearLog();
    void* handle = lib.api.sensorOpen(index);
    std::string seen = openedBy(lib, names);
    if (handle) {
        EXPECT_EQ(lib.api.sensorClose(handle), 0);
    }
    for (const auto& name : names) lib.fixture(name).clearLog();
    if (handle) return seen;
    return seen.empty() ? "null" : seen + " (null)";
}

// The instance's library file loaded once more (after Instance::unload): a fresh module entry.
class Reloaded {
public:
    explicit Reloaded(const Instance& lib, const std::string& target = "QuorlynCap")
        : module_(qctest::loadModule(lib.folder() / qctest::builtLibrary(target).filename())) {
        if (!module_) return;
        sensorInit = reinterpret_cast<decltype(sensorInit)>(qctest::moduleSymbol(module_, "sensorInit"));
        sensorFree = reinterpret_cast<decltype(sensorFree)>(qctest::moduleSymbol(module_, "sensorFree"));
        sensorGetCount = reinterpret_cast<decltype(sensorGetCount)>(qctest::moduleSymbol(module_, "sensorGetCount"));
    }
    ~Reloaded() { qctest::unloadModule(module_); }
    Reloaded(const Reloaded&) = delete;
    Reloaded& operator=(const Reloaded&) = delete;
    bool loaded() const { return module_ && sensorInit && sensorFree && sensorGetCount; }

    int32_t(QCAP_CALL* sensorInit)() = nullptr;
    int32_t(QCAP_CALL* sensorFree)() = nullptr;
    int32_t(QCAP_CALL* sensorGetCount)() = nullptr;

private:
    void* module_;
};

}   // namespace coretest
