// The text-file commands on whichever system the build is for; the file mode that a rewrite
// keeps is checked in text_files_posix_test.cpp.

#include "plugins/misc/src/text_files.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/path_text.h"
#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {
namespace {

using testing::os_error;
using testing::TempTree;

// Windows refuses to open a folder as a file for writing with "access denied"; a folder opened
// for reading refuses the read itself with "incorrect function".
const int kFolderAsFile = 5;
const int kReadOfAFolder = 1;

TEST(ReadTextFile, AnswersTextOrTheReadErrorText) {
  TempTree t;
  t.write("bom.txt", "\xEF\xBB\xBFhi\r\n");
  t.write("bad.txt", "ok\xFF");
  EXPECT_EQ(read_text_file(t.path("bom.txt")), "\xEF\xBB\xBFhi\r\n");
  EXPECT_EQ(read_text_file(t.path("bad.txt")).error(),
            "Failed to read file " + t.path("bad.txt") + ": stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file(t.path("none.txt")).error(),
            "Failed to read file " + t.path("none.txt") + ": " + os_error(ENOENT, 2));
  EXPECT_EQ(read_text_file(t.path("")).error(),
            "Failed to read file " + t.path("") + ": " + os_error(EISDIR, kReadOfAFolder));
}

TEST(WriteTextFile, CreatesParentsAndLeavesOnlyTheTarget) {
  TempTree t;
  ASSERT_TRUE(write_text_file(t.path("x/y/notes.md"), "line\n").has_value());
  EXPECT_EQ(t.read("x/y/notes.md"), "line\n");
  EXPECT_EQ(t.names("x/y"), std::vector<std::string>{"notes.md"});
  ASSERT_TRUE(write_text_file(t.path("x/y/notes.md"), "").has_value());
  EXPECT_EQ(t.read("x/y/notes.md"), "");
}

TEST(WriteTextFile, BareNameGoesToTheCurrentFolder) {
  TempTree t;
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(t.root());
  auto r = write_text_file("bare.txt", "here");
  std::filesystem::current_path(saved);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(t.names(), std::vector<std::string>{"bare.txt"});
}

TEST(WriteTextFile, UnreplaceableTargetKeepsItsContentAndNoTemporaryRemains) {
  TempTree t;
  t.write("dir/keep.txt", "old");
  auto r = write_text_file(t.path("dir"), "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to write file " + t.path("dir") +
                           " atomically: " + os_error(EISDIR, kFolderAsFile));
  EXPECT_EQ(t.read("dir/keep.txt"), "old");
  EXPECT_EQ(t.names(), std::vector<std::string>{"dir"});
}

TEST(AppendTextFile, CreatesFileAndFoldersAndAppendsInOrder) {
  TempTree t;
  ASSERT_TRUE(append_text_file(t.path("log/a/items.jsonl"), "a\n").has_value());
  ASSERT_TRUE(append_text_file(t.path("log/a/items.jsonl"), "b\n").has_value());
  ASSERT_TRUE(append_text_file(t.path("log/a/items.jsonl"), "").has_value());
  EXPECT_EQ(t.read("log/a/items.jsonl"), "a\nb\n");
  ASSERT_TRUE(append_text_file(t.path("empty.txt"), "").has_value());
  EXPECT_TRUE(std::filesystem::exists(t.path("empty.txt")));
}

TEST(AppendTextFile, ErrorTexts) {
  TempTree t;
  t.write("file", "x");
  EXPECT_TRUE(append_text_file(t.path("file/sub/x.txt"), "a")
                  .error()
                  .starts_with("Failed to create directory: "));
  std::filesystem::create_directory(t.path("folder"));
  EXPECT_EQ(append_text_file(t.path("folder"), "a").error(),
            "Failed to open file " + t.path("folder") + ": " + os_error(EISDIR, kFolderAsFile));
}

TEST(WriteBase64File, DecodesStrictlyAfterCreatingTheFolder) {
  TempTree t;
  ASSERT_TRUE(write_base64_file(t.path("img/a.bin"), "AP8=").has_value());
  EXPECT_EQ(t.read("img/a.bin"), std::string("\x00\xFF", 2));
  ASSERT_TRUE(write_base64_file(t.path("img/a.bin"), "").has_value());
  EXPECT_EQ(t.read("img/a.bin"), "");

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"AP8A\nAP8=", "Invalid symbol 10, offset 4."},
      {"AP", "Invalid padding"},
      {"a-8=", "Invalid symbol 45, offset 1."},
      {"a_8=", "Invalid symbol 95, offset 1."},
  };
  for (const auto& c : cases) {
    std::string target = t.path(std::string("new-") + std::to_string(c.text[1]) + "/f.bin");
    EXPECT_EQ(write_base64_file(target, c.text).error(),
              std::string("Failed to decode Base64 content: ") + c.message);
    EXPECT_TRUE(std::filesystem::is_directory(platform::path_from_utf8(target).parent_path()));
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  std::filesystem::create_directory(t.path("d"));
  EXPECT_EQ(write_base64_file(t.path("d"), "AA==").error(),
            "Failed to write binary file " + t.path("d") + ": " + os_error(EISDIR, kFolderAsFile));
}

TEST(BatchReadTextFiles, SkipsWhatCannotBeReadAndKeepsPathsAsGiven) {
  TempTree t;
  t.write("a.txt", "alpha");
  t.write("bad.txt", "\xC0");
  std::string odd = t.path("./a.txt");
  auto r = batch_read_text_files(
      {t.path("missing"), t.path("a.txt"), t.path("a.txt"), t.path("bad.txt"), odd});
  EXPECT_EQ(r, (TextsByPath{{t.path("a.txt"), "alpha"}, {odd, "alpha"}}));
  EXPECT_EQ(to_json(batch_read_text_files({})).dump(), "{}");

  std::vector<std::string> many;
  for (int i = 0; i < 50; ++i) {
    t.write("m/" + std::to_string(i), std::to_string(i));
    many.push_back(t.path("m/" + std::to_string(i)));
  }
  auto all = batch_read_text_files(many);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[t.path("m/42")], "42");
}

}  // namespace
}  // namespace quarvel::misc
