// Path parts where "/" is the only separator.

#include <gtest/gtest.h>

#include "common/path_parts.h"

namespace quarvel::common {
namespace {

// A trailing "/" or "." is passed over when the last name is sought, but ".." is no name. The
// parent of "c" is empty, while "/" has none at all. Joining adds a slash only where one is
// needed.
TEST(PathParts, SlashSeparatedNamesParentsAndJoins) {
  EXPECT_EQ(path_file_name("a/b/report.txt"), "report.txt");
  EXPECT_EQ(path_file_name("a/b/"), "b");
  EXPECT_EQ(path_file_name("a/b/."), "b");
  EXPECT_EQ(path_file_name("a/.."), std::nullopt);
  EXPECT_EQ(path_file_name("/"), std::nullopt);
  EXPECT_EQ(path_file_name(""), std::nullopt);
  EXPECT_EQ(path_parent("a/b/c"), "a/b");
  EXPECT_EQ(path_parent("c"), "");
  EXPECT_EQ(path_parent("/c"), "/");
  EXPECT_EQ(path_parent("/"), std::nullopt);
  EXPECT_EQ(path_join("/out", "r.txt"), "/out/r.txt");
  EXPECT_EQ(path_join("/out/", "r.txt"), "/out/r.txt");
  EXPECT_EQ(path_join("", "r.txt"), "r.txt");
}

}  // namespace
}  // namespace quarvel::common
