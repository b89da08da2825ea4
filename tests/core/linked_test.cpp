// A program linked against the library itself (not loading it at run time): the library finds the
// bundled plug-ins beside its build-tree file, and a plug-in's calls of its own entry points stay
// inside the plug-in although the library's functions of the same names are in the global scope.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

#include "QuorlynCap.h"
#include "support/instance.h"
#include "quorlyncap_version.h"

namespace fs = std::filesystem;

TEST(Linked, BundledPluginsServeADevice) {
    ASSERT_EQ(sensorInit(), 0);
    EXPECT_EQ(sensorInit(), -1001);
    int32_t count = sensorGetCount();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 16);
    void* handle = sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(sensorOpen(0), handle);
    EXPECT_EQ(sensorClose(handle), 0);
    EXPECT_EQ(sensorClose(handle), 0);
    EXPECT_EQ(sensorClose(handle), -110);
    EXPECT_EQ(sensorFree(), 0);
    EXPECT_EQ(sensorOpen(0), nullptr);
    char version[20];
    EXPECT_EQ(sensorGetVersion(version, sizeof version), 0);
    EXPECT_STREQ(version, QCAP_VERSION_TEXT);
}

TEST(Linked, PluginCallsOfItsOwnEntryPointsDoNotBindToTheLibrary) {
    using OpenFn = void* (*)(int32_t);
    using CloseFn = int32_t (*)(void*);
    // The premise: a lookup in the global scope finds the library's function.
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "sensorGetVersion"), reinterpret_cast<void*>(&sensorGetVersion));

    fs::path folder = fs::temp_directory_path() / ("qcap-linked-" + std::to_string(getpid()));
    fs::create_directories(folder);
    fs::path copy = folder / "alpha.so";
    fs::copy_file(qctest::builtFixture("fixture"), copy, fs::copy_options::overwrite_existing);
    {
        void* plugin = qctest::loadModule(copy);   // RTLD_NOW | RTLD_LOCAL, as the library does
        ASSERT_NE(plugin, nullptr);
        qctest::Fixture control(copy);
        auto open = reinterpret_cast<OpenFn>(qctest::moduleSymbol(plugin, "sensorOpen"));
        auto close = reinterpret_cast<CloseFn>(qctest::moduleSymbol(plugin, "sensorClose"));
        ASSERT_NE(open, nullptr);
        ASSERT_NE(close, nullptr);
        void* device = open(0);
        ASSERT_NE(device, nullptr);
        // The fixture's sensorOpen calls sensorGetVersion by name: its own one logs.
        EXPECT_EQ(control.calls(), (std::vector<std::string>{"sensorOpen 0", "sensorGetVersion"}));
        EXPECT_EQ(close(device), 0);
        qctest::unloadModule(plugin);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
