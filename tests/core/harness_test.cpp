// The harness itself: an instance loads, its fixture answers, and the library sees the fixture.
#include <gtest/gtest.h>

#include "support/instance.h"

using qctest::Instance;

TEST(Harness, FixtureSeesTheLibrarysCalls) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("count", 3);
    EXPECT_EQ(lib.api.sensorGetCount(), 3);
    EXPECT_EQ(alpha.calls("sensorGetCount"), 1);
    char version[32] = {};
    EXPECT_EQ(lib.api.sensorGetVersion(version, sizeof version), 0);
    EXPECT_STREQ(version, "5.0.0.1");
}
