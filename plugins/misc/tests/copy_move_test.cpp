// Copying and moving on whichever system the build is for; what rests on POSIX modes, links,
// special files and a second file system is in copy_move_posix_test.cpp.

#include "plugins/misc/src/copy_move.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/path_parts.h"
#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {
namespace {

using testing::os_error;
using testing::TempTree;
namespace fs = std::filesystem;

TEST(CopyFile, CopiesIntoFolderUnderItsOwnName) {
  TempTree t;
  t.write("src/report.txt", "v2");
  t.write("out/report.txt", "v1");
  // The answer joins the folder as given and the name with the system's separator.
  const std::string copied = common::path_join(t.path("out"), "report.txt");
  EXPECT_EQ(copy_file(t.path("src/report.txt"), t.path("out")), copied);
  // A folder given with a trailing slash gets no second separator, so the answer keeps that slash
  // on Windows too.
  EXPECT_EQ(copy_file(t.path("src/report.txt"), t.path("out") + "/"), t.path("out/report.txt"));
  EXPECT_EQ(t.read("out/report.txt"), "v2");
  EXPECT_EQ(t.names("out"), std::vector<std::string>{"report.txt"});

  // None of new, new/a and new/a/b exists yet; the copy creates the whole chain.
  EXPECT_EQ(copy_file(t.path("src/report.txt"), t.path("new/a/b")),
            common::path_join(t.path("new/a/b"), "report.txt"));
  EXPECT_EQ(t.read("new/a/b/report.txt"), "v2");

  // Onto itself nothing is truncated: POSIX systems answer the copy, Windows' copy refuses it
  // as a sharing violation.
  const std::string self = common::path_join(t.path("src"), "report.txt");
  const auto onto_itself = copy_file(t.path("src/report.txt"), t.path("src"));
  if (fs::path::preferred_separator == '/') {
    EXPECT_EQ(onto_itself, self);
  } else {
    EXPECT_EQ(onto_itself.error(), "Failed to copy file " + t.path("src/report.txt") + " -> " +
                                       quoted_path(self) + ": " + os_error(0, 32));
  }
  EXPECT_EQ(t.read("src/report.txt"), "v2");
}

TEST(CopyFile, ErrorTexts) {
  TempTree t;
  EXPECT_EQ(copy_file(t.path("none.txt"), t.path("out")).error(),
            "Source file does not exist: " + t.path("none.txt"));
  // The source is checked before the destination folder is created, so a missing source leaves no
  // empty folder behind.
  EXPECT_FALSE(fs::exists(t.path("out")));
  // The root exists, so it passes the source check and fails only because it has no last component
  // to name the copy.
  EXPECT_EQ(copy_file("/", t.path("out")).error(), "Failed to extract filename from: /");

  t.write("folder/x", "");
  // With or without the trailing slash the name taken is "folder", while the message repeats the
  // source as it was given.
  for (const std::string& src : {t.path("folder"), t.path("folder") + "/"}) {
    auto r = copy_file(src, t.path("out"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to copy file " + src + " -> " +
                             quoted_path(common::path_join(t.path("out"), "folder")) + ": " +
                             os_error(EISDIR, 5));
  }
  // The folder is refused only at the copy itself, after the destination was created, so out
  // remains.
  EXPECT_TRUE(fs::is_directory(t.path("out")));

  t.write("file", "");
  // A regular file stands where a parent folder is needed. Only the start of the text is compared,
  // as the cause after it is the system's own wording.
  EXPECT_TRUE(
      copy_file(t.path("folder/x"), t.path("file/sub"))
          .error()
          .starts_with("Failed to create destination directory " + t.path("file/sub") + ": "));
}

TEST(QuotedPath, EscapesLikeADebugString) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\b\\f.txt", R"("C:\\b\\f.txt")"},
      {"a\"b'c", R"("a\"b'c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"e\xCC\x81", R"("e\u{301}")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
      {"bad\xFF", R"("bad\xFF")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_path(in), out);
}

TEST(MovePath, ReplacesFilesAndFoldersWithoutMerging) {
  TempTree t;
  t.write("a.txt", "new");
  t.write("b.txt", "old");
  ASSERT_TRUE(move_path(t.path("a.txt"), t.path("b.txt")).has_value());
  EXPECT_EQ(t.read("b.txt"), "new");
  EXPECT_FALSE(fs::exists(t.path("a.txt")));

  t.write("src/one", "1");
  t.write("dst/old-only", "x");
  t.write("dst/sub/deep", "y");
  ASSERT_TRUE(move_path(t.path("src"), t.path("dst")).has_value());
  EXPECT_EQ(t.names("dst"), std::vector<std::string>{"one"});
  // Besides the missing source, this shows that no temporary name is left next to the destination.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"b.txt", "dst"}));

  t.write("f", "file");
  fs::create_directory(t.path("d"));
  // The destination is the full new path, not a folder to move into: d itself becomes the file,
  // whereas copy_file would have put f inside it.
  ASSERT_TRUE(move_path(t.path("f"), t.path("d")).has_value());
  EXPECT_EQ(t.read("d"), "file");
}

TEST(MovePath, MissingSourceSelfMoveOwnSubtreeAndOwnHolder) {
  TempTree t;
  t.write("dest.txt", "stays");
  EXPECT_EQ(move_path(t.path("none"), t.path("dest.txt")).error(),
            "Source path does not exist: " + t.path("none"));
  EXPECT_EQ(t.read("dest.txt"), "stays");

  ASSERT_TRUE(move_path(t.path("dest.txt"), t.path("dest.txt")).has_value());
  // The two spellings differ but name one file, so comparing the texts is not enough to spot a
  // move onto itself; replacing the destination first would lose the content.
  ASSERT_TRUE(move_path(t.path("dest.txt"), t.path("./dest.txt")).has_value());
  EXPECT_EQ(t.read("dest.txt"), "stays");

  t.write("tree/inner/x", "x");
  // The destination would lie inside the tree being moved, so the move is refused and the tree
  // stays whole.
  auto r = move_path(t.path("tree"), t.path("tree/inner/moved"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to move directory " + t.path("tree") +
                           " into itself: " + t.path("tree/inner/moved"));
  EXPECT_EQ(t.read("tree/inner/x"), "x");

  // Onto a folder that holds the source, at any depth: replacing it would take the source too.
  t.write("d/f.txt", "f");
  t.write("e/sub/g", "g");
  // Covers a direct child, a folder one level down, a file two levels down, and a source spelled
  // through "..", which still resolves to e/sub/g under e/sub.
  const std::pair<std::string, std::string> onto_holder[] = {
      {"d/f.txt", "d"}, {"e/sub", "e"}, {"e/sub/g", "e"}, {"e/sub/../sub/g", "e/sub"}};
  for (const auto& [src, dest] : onto_holder) {
    auto moved = move_path(t.path(src), t.path(dest));
    ASSERT_FALSE(moved.has_value()) << src;
    EXPECT_EQ(moved.error(),
              "Failed to move " + t.path(src) + " onto the folder that holds it: " + t.path(dest));
  }
  // Each refusal has to come before anything is renamed or removed, so the listing and the
  // contents match what was written.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"d", "dest.txt", "e", "tree"}));
  EXPECT_EQ(t.names("d"), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(t.read("d/f.txt"), "f");
  EXPECT_EQ(t.read("e/sub/g"), "g");
}

}  // namespace
}  // namespace quarvel::misc
