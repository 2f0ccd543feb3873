#include <gtest/gtest.h>
#include "libpart/libpart.h"
TEST(PartSmoke, Builds) { EXPECT_STREQ(libpart_type_name(9), "UNKOWN"); }
