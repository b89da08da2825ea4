// The harness itself: an instance loads, its fixture answers, and the library sees the fixture.
#include <gtest/gtest.h>

#include "support/instance.h"
#include "quorlyncap_version.h"

using qctest::Instance;

TEST(Harness, FixtureSeesTheLibrarysCalls) {
    Instance lib({"alpha"});
    auto& alpha = lib.fixture("alpha");
    alpha.set("count", 3);
    EXPECT_EQ(lib.api.sensorGetCount(), 3);
    EXPECT_EQ(alpha.calls("sensorGetCount"), 1);
    char version[32] = {};
    EXPECT_EQ(lib.api.sensorGetVersion(version, sizeof version), 0);
    EXPECT_STREQ(version, QCAP_VERSION_TEXT);
}

// The test hooks exist only in the test variant of the library; the product exports none of them.
TEST(Harness, TestHooksAreExportedByTheTestVariantOnly) {
    Instance product;
    Instance variant(qctest::Layout{.plugins = {{"alpha"}}, .library = "QuorlynCapFaults"});
    for (const char* hook :
         {"qcapInjectFailure", "qcapClockVirtual", "qcapClockAdvance", "qcapClockNow", "qcapClockWaiting"}) {
        EXPECT_EQ(product.symbol(hook), nullptr) << hook;
        EXPECT_NE(variant.symbol(hook), nullptr) << hook;
    }
}
