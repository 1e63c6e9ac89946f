// Paths made from UTF-8 text name the same entries the rest of the platform layer names with
// that text, and come back as the same text.

#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.h"
#include "platform/file_system.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathText, NamesOutsideAsciiRoundTripAndNameTheSameEntries) {
  common::testing::TempDir dir("qv-path-text");
  const std::string base = utf8_from_path(dir.path());
  for (const std::string name :
       {"na\xC3\xAFve", "caf\xC3\xA9", "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84.txt",
        "\xE6\x97\xA5\xE6\x9C\xAC"}) {
    std::string text = base;
    text += '/';
    text += name;
    const fs::path path = path_from_utf8(text);
    EXPECT_EQ(utf8_from_path(path.filename()), name);
    std::ofstream(path) << "x";
    // The file layer widens the text itself on Windows: both must land on one entry.
    auto info = file_info(text);
    ASSERT_TRUE(info.has_value()) << name << ": " << info.error().message();
    EXPECT_EQ(info->kind, FileKind::regular);
  }
  auto listed = list_directory(base);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 4U);
  for (const auto& entry : *listed)
    EXPECT_TRUE(fs::exists(dir.path() / path_from_utf8(entry))) << entry;
  EXPECT_EQ(utf8_from_path(path_from_utf8("")), "");
}

// Where paths are UTF-16 an invalid sequence cannot be kept and reads as U+FFFD; where they
// are bytes it stays as it is.
TEST(PathText, InvalidUtf8IsKeptOrReplacedAsTheSystemCanHoldIt) {
  const std::string bad =
      "a\xFF"
      "b";
  const std::string back = utf8_from_path(path_from_utf8(bad));
  if (fs::path::preferred_separator == '/') {
    EXPECT_EQ(back, bad);
  } else {
    EXPECT_EQ(back,
              "a\xEF\xBF\xBD"
              "b");
  }
}

// Two texts have one case key exactly when they name one entry: on a system whose names ignore
// letter case (Windows), a name in other letters, accented ones too, opens the same file.
TEST(PathText, CaseKeysAreEqualExactlyWhenTheSystemNamesOneEntry) {
  common::testing::TempDir dir("qv-path-case");
  const std::string base = utf8_from_path(dir.path()) + "/";
  const std::string name = "Caf\xC3\xA9 Notes.txt";
  std::ofstream(path_from_utf8(base + name)) << "x";
  for (const std::string& other :
       {std::string("CAF\xC3\x89 NOTES.TXT"), std::string("caf\xC3\xA9 notes.txt"), name}) {
    const bool same_entry = file_info(base + other).has_value();
    EXPECT_EQ(path_case_key(base + other) == path_case_key(base + name), same_entry) << other;
  }
  EXPECT_NE(path_case_key(base + "Cafe Notes.txt"), path_case_key(base + name));
  EXPECT_EQ(path_case_key(""), "");
}

}  // namespace
}  // namespace quarvel::platform
