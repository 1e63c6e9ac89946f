/*
 * Checks version parsing, printing and ordering: valid texts must print back unchanged, malformed
 * ones must be refused, and a ranked list fixes the precedence.
 */
#include "common/semver.h"

#include <gtest/gtest.h>

namespace quarvel::common {
namespace {

TEST(SemVer, ParsesAndPrintsTheStandardForm) {
  for (std::string_view text : {"0.1.4", "10.20.30", "1.0.0-alpha.1", "1.0.0-rc.1+build.5",
                                "1.0.0+20130313144700", "1.0.0-x-y-z.--"}) {
    auto v = parse_semver(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->to_string(), text);
  }
  auto v = parse_semver("0.1.4");
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 4u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
}

// Leading zeros are refused in the numbers and in numeric pre-release parts, and so is a number
// beyond 64 bits.
TEST(SemVer, RefusesMalformedVersions) {
  for (std::string_view text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", " 1.2.3", "1.2.3-", "1.2.3-01",
        "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", "99999999999999999999.0.0", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
}

// Numeric parts compare as numbers, so beta.2 ranks below beta.11, and they rank below words. A
// pre-release ranks below its release.
TEST(SemVer, OrdersByPrecedence) {
  // Each version ranks below the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_LT(*parse_semver(ordered[i]), *parse_semver(ordered[i + 1])) << ordered[i];
  // Build metadata takes no part in equality.
  EXPECT_EQ(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b"));
}

}  // namespace
}  // namespace quarvel::common
