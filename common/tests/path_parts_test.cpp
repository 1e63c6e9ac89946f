#include "common/path_parts.h"

#include <gtest/gtest.h>

namespace quarvel::common {
namespace {

// Non-ASCII names must survive the trip through std::filesystem::path unchanged on every
// system: on Windows its narrow texts would otherwise go through the ANSI code page.
TEST(PathParts, Utf8NamesSurviveThePathType) {
  const std::string name = "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84.txt";  // "résumé 📄.txt"
  const auto path = path_from_utf8("folder/" + name);
  EXPECT_EQ(path_to_utf8(path.filename()), name);
  EXPECT_EQ(path_file_name("folder/" + name), name);
  EXPECT_EQ(path_parent("folder/" + name + "/"), "folder");
  EXPECT_EQ(path_to_utf8(path_from_utf8("")), "");
}

TEST(PathParts, NamesParentsAndJoins) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"a/b.txt", "b.txt", "a"},
      {"a/b/", "b", "a"},
      {"a/b/.", "b", "a"},
      {"b.txt", "b.txt", ""},
      {"a/..", std::nullopt, "a"},
      {"", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
  }
  EXPECT_EQ(path_join("", "n"), "n");
  EXPECT_EQ(path_join("d/", "n"), "d/n");
}

}  // namespace
}  // namespace quarvel::common
