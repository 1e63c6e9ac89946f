// The facts of this machine that name the system the tests run on.

#include <gtest/gtest.h>

#include "plugins/misc/src/system_info.h"

namespace quarvel::misc {
namespace {

TEST(CollectSystemInfo, NamesThisSystemLinux) {
  EXPECT_EQ(collect_system_info().platform, "linux");
}

}  // namespace
}  // namespace quarvel::misc
