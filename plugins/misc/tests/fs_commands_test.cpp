// The file-system commands on whichever system the build is for; what rests on POSIX modes and
// links is in fs_commands_posix_test.cpp, what rests on Windows attributes and codes in
// fs_commands_win32_test.cpp.

#include "plugins/misc/src/fs_commands.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "plugins/misc/src/copy_move.h"
#include "plugins/misc/src/text_files.h"
#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {
namespace {

using testing::os_error;
using testing::RecordingOpener;
using testing::TempTree;
using testing::under_wine;
namespace fs = std::filesystem;

TEST(ListDir, NamesDirectEntriesOnly) {
  TempTree t;
  t.write("d/.hidden", "");
  t.write("d/sub/inner.txt", "");
  t.write("d/b.txt", "");
  auto names = list_dir(t.path("d"));
  ASSERT_TRUE(names.has_value());
  // The commands promise no order, so the names are sorted before they are compared.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "b.txt", "sub"}));
  fs::create_directory(t.path("empty"));
  EXPECT_EQ(list_dir(t.path("empty"))->size(), 0u);
  // Windows calls a file listed as a folder an invalid folder name (267), Wine an invalid name.
  EXPECT_EQ(list_dir(t.path("d/b.txt")).error(), "Failed to read directory " + t.path("d/b.txt") +
                                                     ": " +
                                                     os_error(ENOTDIR, under_wine() ? 123 : 267));
  // For a missing folder Windows answers 3, path not found, and not the 2 it gives for a missing
  // file.
  EXPECT_EQ(list_dir(t.path("nope")).error(),
            "Failed to read directory " + t.path("nope") + ": " + os_error(ENOENT, 3));
}

TEST(PathQueries, KindsSizesAndExistence) {
  TempTree t;
  t.write("f.txt", "12345");
  t.write("empty", "");
  fs::create_directory(t.path("dir"));
  t.write("dir/big", std::string(10000, 'x'));

  struct Case {
    std::string rel;
    bool exists;
    std::string kind;
    std::uint64_t size;
  };
  // The last case goes through a file as if it were a folder. POSIX systems have a separate error
  // for that, but the queries treat it as missing, like a name that was never there.
  const Case cases[] = {
      {"f.txt", true, "file", 5},
      {"empty", true, "file", 0},
      {"none", false, "missing", 0},
      {"f.txt/below", false, "missing", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_exists(t.path(c.rel)), c.exists) << c.rel;
    EXPECT_EQ(get_path_kind(t.path(c.rel)), c.kind) << c.rel;
    EXPECT_EQ(get_file_size(t.path(c.rel)), c.size) << c.rel;
  }
  // A folder's size is that of its own entry and not the sum of its content: the file inside alone
  // has 10000 bytes. The exact number depends on the file system, so only this upper bound is
  // checked.
  EXPECT_LT(*get_file_size(t.path("dir")), 10000u);
  EXPECT_TRUE(path_exists(t.path("dir")));
  EXPECT_EQ(get_path_kind(t.path("dir")), "directory");
}

TEST(EnsureDir, CreatesParentsAndRefusesToRunThroughAFile) {
  TempTree t;
  ASSERT_TRUE(ensure_dir(t.path("a/b/c")).has_value());
  EXPECT_TRUE(fs::is_directory(t.path("a/b/c")));
  // A folder that already exists is a success, so callers may repeat the call.
  EXPECT_TRUE(ensure_dir(t.path("a/b/c")).has_value());
  t.write("file", "");
  // Only the start of the message is compared, which leaves the system's own reason for the
  // failure open.
  EXPECT_TRUE(ensure_dir(t.path("file/x"))
                  .error()
                  .starts_with("Failed to create directory " + t.path("file/x") + ": "));
}

TEST(RemovePath, RemovesFilesAndWholeTreesAndAnswersNullForWhatIsMissing) {
  TempTree t;
  t.write("tree/a/b/c.txt", "x");
  t.write("tree/top.txt", "y");
  t.write("single.txt", "z");
  ASSERT_TRUE(remove_path(t.path("tree")).has_value());
  ASSERT_TRUE(remove_path(t.path("single.txt")).has_value());
  EXPECT_TRUE(t.names().empty());
  // Removal is about the end state: a path that is already absent counts as done.
  EXPECT_TRUE(remove_path(t.path("missing")).has_value());
}

TEST(OpenPath, FoldersFilesCreationAndNonPaths) {
  TempTree t;
  t.write("doc.txt", "x");
  RecordingOpener opener;
  ASSERT_TRUE(open_path(t.path("doc.txt"), std::nullopt, opener).has_value());
  // With creation asked for, both missing levels are made first, and the result is then opened as
  // a folder and not as a file.
  ASSERT_TRUE(open_path(t.path("new/deep"), true, opener).has_value());
  EXPECT_TRUE(fs::is_directory(t.path("new/deep")));
  EXPECT_EQ(opener.calls, (std::vector<std::string>{"file " + t.path("doc.txt"),
                                                    "folder " + t.path("new/deep")}));

  // Leaving the flag out and passing false have to mean the same: nothing is created and the
  // missing path is an error.
  for (std::optional<bool> create : {std::optional<bool>{}, std::optional<bool>{false}}) {
    EXPECT_EQ(open_path(t.path("absent"), create, opener).error(),
              "Failed to open path " + t.path("absent") + ": " + os_error(ENOENT, 2));
  }
  // A web address gets no special treatment; it is looked up as a path and not found. Windows
  // answers 3 here because the folders before the last name are missing too, and 2 above where
  // only the last name is.
  EXPECT_EQ(open_path("https://example.com/x", std::nullopt, opener).error(),
            "Failed to open path https://example.com/x: " + os_error(ENOENT, 3));
  // Still the two calls from the start, so none of the failures above reached the desktop.
  EXPECT_EQ(opener.calls.size(), 2u);

  t.write("f", "");
  EXPECT_TRUE(open_path(t.path("f/sub"), true, opener)
                  .error()
                  .starts_with("Failed to create directory " + t.path("f/sub") + ": "));
  opener.fail_with = std::error_code(2, std::system_category());  // ENOENT, ERROR_FILE_NOT_FOUND
  // The folder exists, so this error comes from the opener, and the message says "open folder"
  // where a failed lookup says "open path".
  EXPECT_EQ(open_path(t.root().string(), std::nullopt, opener).error(),
            "Failed to open folder " + t.root().string() + ": " + os_error(ENOENT, 2));
}

TEST(RevealInDir, ResolvesAndChecksBeforeAskingTheDesktop) {
  TempTree t;
  t.write("sub/item.txt", "");
  RecordingOpener opener;
  EXPECT_EQ(reveal_in_dir("", opener).error(),
            "Failed to reveal path : cannot make an empty path absolute");
  EXPECT_EQ(reveal_in_dir(t.path("sub/none"), opener).error(),
            "Failed to reveal path " + t.path("sub/none") + ": path doesn't exist");

  auto saved = fs::current_path();
  // The working directory belongs to the whole process. It is put back right after the call and
  // before any assertion, so that a failure here cannot leave later tests inside a folder that is
  // about to be deleted.
  fs::current_path(t.root() / "sub");
  // From inside "sub" this climbs one level and comes back down, so it has to resolve to
  // sub/item.txt under the root, with no dots left in what the desktop receives.
  auto r = reveal_in_dir("./../sub/item.txt", opener);
  fs::current_path(saved);
  ASSERT_TRUE(r.has_value()) << r.error();
  const fs::path item = (t.root() / "sub" / "item.txt").make_preferred();
  // One call in all: the empty path and the missing entry were turned down before the desktop was
  // asked.
  EXPECT_EQ(opener.calls, std::vector<std::string>{"reveal " + item.string()});
}

// A JSON text can carry a NUL. The system would only see the part before it, so without a check
// every command below acted on the existing entry "f" instead.
TEST(PathsHoldingANul, NameNoEntryAndTouchNothing) {
  TempTree t;
  t.write("f", "old");
  t.write("src", "new");
  fs::create_directory(t.path("dir"));
  const std::string f = t.path("f");
  // The length 2 is needed, since a string made from the literal alone would end at the NUL and be
  // empty. The result is the path of the existing "f", a NUL and an "x"; a system call would read
  // it as plain "f".
  const std::string bad = f + std::string("\0x", 2);
  const std::string dir_bad = t.path("dir") + std::string("\0y", 2);
  const std::string why = "path contains a NUL character";
  RecordingOpener opener;

  struct Case {
    const char* what;
    std::string answer;
    std::string expected;
  };
  // Turns each result into text, whatever type it holds on success. A command that wrongly accepts
  // its path then shows up as "success" in place of the expected error.
  auto text = [](const auto& r) -> std::string { return r ? "success" : r.error(); };
  // The commands run while this table is being filled, in the order listed, so all of them are
  // over before the first comparison. A source with a NUL reads as one that does not exist, while
  // a destination with a NUL is reported with the reason itself.
  const Case cases[] = {
      {"path_exists", path_exists(bad) ? "true" : "false", "false"},
      {"get_path_kind", text(get_path_kind(bad)), "Failed to stat path " + bad + ": " + why},
      {"get_file_size", text(get_file_size(bad)),
       "Failed to get file metadata " + bad + ": " + why},
      {"list_dir", text(list_dir(dir_bad)), "Failed to read directory " + dir_bad + ": " + why},
      {"ensure_dir", text(ensure_dir(dir_bad)),
       "Failed to create directory " + dir_bad + ": " + why},
      {"remove_path", text(remove_path(bad)), "Failed to remove path " + bad + ": " + why},
      {"remove_path dir", text(remove_path(dir_bad)),
       "Failed to remove path " + dir_bad + ": " + why},
      {"open_path", text(open_path(bad, std::nullopt, opener)),
       "Failed to open path " + bad + ": " + why},
      {"open_path create", text(open_path(dir_bad, true, opener)),
       "Failed to create directory " + dir_bad + ": " + why},
      {"reveal_in_dir", text(reveal_in_dir(bad, opener)),
       "Failed to reveal path " + bad + ": path doesn't exist"},
      {"read_text_file", text(read_text_file(bad)), "Failed to read file " + bad + ": " + why},
      {"write_text_file", text(write_text_file(bad, "lost")),
       "Failed to write file " + bad + " atomically: " + why},
      {"append_text_file", text(append_text_file(bad, "lost")),
       "Failed to open file " + bad + ": " + why},
      {"write_base64_file", text(write_base64_file(bad, "bG9zdA==")),
       "Failed to write binary file " + bad + ": " + why},
      {"copy_file src", text(copy_file(bad, t.path("out"))), "Source file does not exist: " + bad},
      {"copy_file destDir", text(copy_file(t.path("src"), dir_bad)),
       "Failed to create destination directory " + dir_bad + ": " + why},
      {"move_path src", text(move_path(bad, t.path("moved"))),
       "Source path does not exist: " + bad},
      {"move_path dest", text(move_path(t.path("src"), bad)), "Failed to copy file: " + why},
      {"move_path dir dest", text(move_path(t.path("dir"), bad)),
       "Failed to copy directory: " + why},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;
  // The batch leaves out a path it cannot read and still returns the others, so one bad name does
  // not cost the caller the whole answer.
  EXPECT_TRUE(batch_read_text_files({bad, f}) == (TextsByPath{{f, "old"}}));
  EXPECT_TRUE(opener.calls.empty());
  // Had the NUL cut the path short, the write, append or removal above would have changed or
  // deleted this file.
  EXPECT_EQ(t.read("f"), "old");
  EXPECT_EQ(t.read("src"), "new");
  // Neither "out" nor "moved" was created, and "src" is still here after the failed move.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"dir", "f", "src"}));
  EXPECT_TRUE(t.names("dir").empty());
}

TEST(GetHomeDir, AnswersTheAccountsFolder) {
  auto home = get_home_dir();
  ASSERT_TRUE(home.has_value());
  // A path that is not empty passes even where the account's folder does not exist on the machine.
  EXPECT_TRUE(fs::is_directory(*home) || !home->empty());
}

}  // namespace
}  // namespace quarvel::misc
