/*
 * Checks path handling done on UTF-8 text: taking names and parents, joining, telling absolute
 * paths and stripping Windows prefixes. Most cases are tables of input and expected answer, with
 * the input printed on failure. The rules for absolute paths are passed in as a value, so one
 * build can test both systems; only the native choice depends on the platform.
 */
#include "common/path_parts.h"

#include <gtest/gtest.h>

namespace quarvel::common {
namespace {

// Non-ASCII names must survive the trip through std::filesystem::path unchanged on every
// system: on Windows its narrow texts would otherwise go through the ANSI code page.
TEST(PathParts, Utf8NamesSurviveThePathType) {
  const std::string name = "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84.txt";  // "résumé 📄.txt"
  EXPECT_EQ(path_file_name("folder/" + name), name);
  EXPECT_EQ(path_parent("folder/" + name + "/"), "folder");
}

TEST(PathParts, NamesParentsAndJoins) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
    std::optional<std::string> parent;
  };
  // An empty parent and a missing one differ: "b.txt" lies in the unnamed current folder, while ""
  // and "/" have nothing above them. "a/.." has a parent but no name.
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

// Both systems' rules are plain text rules: every build checks both tables.
TEST(PathParts, AbsolutePathRulesOfBothSystems) {
  struct Case {
    const char* text;
    PathRules rules;
    bool absolute;
  };
  // Under Windows rules a drive needs a letter, a colon and a separator: "D:work" depends on that
  // drive's current folder and "\work" on the current drive. A share needs exactly two leading
  // separators, so a third one makes the path not absolute. "~" is an ordinary character here, as
  // expanding it is the shell's work.
  const Case cases[] = {
      {"/srv/work", PathRules::posix, true},
      {"work", PathRules::posix, false},
      {"~/work", PathRules::posix, false},
      {"", PathRules::posix, false},
      {R"(C:\work)", PathRules::windows, true},
      {"d:/work", PathRules::windows, true},
      {R"(C:\)", PathRules::windows, true},
      {"C:", PathRules::windows, false},
      {"D:work", PathRules::windows, false},
      {R"(\work)", PathRules::windows, false},
      {"/work", PathRules::windows, false},
      {R"(\\server\share\w)", PathRules::windows, true},
      {"//server/share", PathRules::windows, true},
      {R"(\\?\C:\work)", PathRules::windows, true},
      {R"(\\\server)", PathRules::windows, false},
      {"1:/work", PathRules::windows, false},
      {"work", PathRules::windows, false},
      {"", PathRules::windows, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_absolute_path_text(c.text, c.rules), c.absolute)
        << c.text << (c.rules == PathRules::posix ? " (POSIX)" : " (Windows)");
  // The backslash separates names only under Windows rules, which makes it a test for the build's
  // own system.
  EXPECT_EQ(native_path_rules(), is_separator('\\') ? PathRules::windows : PathRules::posix);
}

TEST(PathParts, ExtendedLengthPrefixesAreTakenOff) {
  struct Case {
    const char* text;
    const char* plain;
  };
  // The UNC form is shortened to two backslashes, not to nothing, so the result still names a
  // share. The device prefix "\\.\" looks alike but must stay.
  const Case cases[] = {
      {R"(\\?\C:\Program Files\Quarvel)", R"(C:\Program Files\Quarvel)"},
      {R"(\\?\UNC\server\share\app)", R"(\\server\share\app)"},
      {R"(\\?\UNC\)", R"(\\)"},
      {R"(\\?\)", ""},
      {R"(C:\plain)", R"(C:\plain)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
      // Only the backslash form is the extended one.
      {"//?/C:/x", "//?/C:/x"},
      {"/usr/lib/quarvel", "/usr/lib/quarvel"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_extended_prefix(c.text), c.plain) << c.text;
}

}  // namespace
}  // namespace quarvel::common
