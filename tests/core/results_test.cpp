// sensorResultName: a name for every result code of the public header, a fixed text for the rest.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/instance.h"

using qctest::Instance;

namespace {

struct Code {
    const char* name;
    int32_t value;
};

// Generated from QuorlynCapTypes.h's #define lines.
const Code kHeaderCodes[] = {
#include "result_codes.inc"
};

}   // namespace

TEST(ResultName, NamesEveryCodeOfTheHeader) {
    Instance lib(std::vector<std::string>{});   // no plug-in, no initialisation
    bool sawGone = false;
    for (const Code& c : kHeaderCodes) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(lib.api.sensorResultName(c.value), c.name);
        sawGone = sawGone || std::strcmp(c.name, "SENSOR_ERR_DEVICE_GONE") == 0;
    }
    EXPECT_TRUE(sawGone) << "the header's codes were not read";
}

TEST(ResultName, AnyOtherValueIsUnknownAndNeverNull) {
    Instance lib(std::vector<std::string>{});
    for (int32_t value : {1, 16, -4, -109, -114, -1000, -1002, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(value);
        const char* name = lib.api.sensorResultName(value);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "unknown result");
    }
}
