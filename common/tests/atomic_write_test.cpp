/*
 * Checks atomic writes through what they leave on disk: the target's content, the names in its
 * folder and the error returned. The AtomicWrite cases each work in a fresh temporary folder, and
 * listing it afterwards exposes a leftover temporary file. Two of them swap single operations in
 * the default set to force failures on either side of the target's removal. The last case checks
 * the temporary name alone, without touching the disk.
 */
#include "common/atomic_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/io_error.h"
#include "common/path_parts.h"
#include "common/tests/atomic_write_fixture.h"
#include "platform/path_text.h"

namespace quarvel::common {
namespace {

TEST_F(AtomicWrite, CreatesMissingParentsReplacesContentAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "a" / "b" / "notes.md";
  ASSERT_TRUE(write_file_atomically(target.string(), "first").has_value());
  // The length 9 is passed because the text holds a NUL, at which a plain literal would end after
  // "se". The \r\n must come back untranslated.
  ASSERT_TRUE(write_file_atomically(target.string(), std::string("se\0cond\r\n", 9)).has_value());
  EXPECT_EQ(read(target), std::string("se\0cond\r\n", 9));
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"notes.md"});

  // An empty text is a valid content: it must leave a file of 0 bytes, not the 9 bytes from
  // before.
  ASSERT_TRUE(write_file_atomically(target.string(), "").has_value());
  EXPECT_EQ(fs::file_size(target), 0u);
}

// Folder and file names out of ASCII reach the system as the same characters, whether the
// folders are made by the write or exist already: nothing is created under a misread name.
TEST_F(AtomicWrite, NamesOutsideAsciiAreWrittenUnderTheirOwnNames) {
  const std::string base = platform::utf8_from_path(dir_);
  const std::string naive = "na\xC3\xAFve";  // "naïve"
  const std::string cafe = "caf\xC3\xA9";    // "café"
  ASSERT_TRUE(
      write_file_atomically(path_join(path_join(path_join(base, naive), "sub"), "b.txt"), "one")
          .has_value());
  // This folder is made beforehand, while the write above had to create its own two, so both ways
  // to a non-ASCII folder are covered.
  fs::create_directory(platform::path_from_utf8(path_join(base, cafe)));
  ASSERT_TRUE(
      write_file_atomically(path_join(path_join(base, cafe), "\xC3\xA9t\xC3\xA9.txt"), "two")
          .has_value());

  // The names come back sorted, so "caf" stands before "na". A misread name would show up here as
  // an extra folder.
  EXPECT_EQ(names(dir_), (std::vector<std::string>{cafe, naive}));
  EXPECT_EQ(names(dir_ / platform::path_from_utf8(naive)), std::vector<std::string>{"sub"});
  EXPECT_EQ(
      read(platform::path_from_utf8(path_join(path_join(path_join(base, naive), "sub"), "b.txt"))),
      "one");
  EXPECT_EQ(names(platform::path_from_utf8(path_join(base, cafe))),
            std::vector<std::string>{"\xC3\xA9t\xC3\xA9.txt"});
}

// Where a rename cannot replace a read-only file, the old one is removed first; either way the
// content is new and the file stays read-only.
TEST_F(AtomicWrite, AReadOnlyFileIsReplacedAndStaysReadOnly) {
  const fs::path target = dir_ / "locked.txt";
  // The unnamed stream closes at the end of the statement, so the file is complete and no longer
  // held open when the write begins.
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_TRUE(write_file_atomically(target.string(), "new").has_value());
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"locked.txt"});
}

// The parent cannot be created because a plain file has its name. That file must remain the only
// entry.
TEST_F(AtomicWrite, ParentThatIsAFileFailsBeforeAnyTemporaryFileExists) {
  std::ofstream(dir_ / "file") << "x";
  auto r = write_file_atomically((dir_ / "file" / "t.txt").string(), "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(names(dir_), std::vector<std::string>{"file"});
}

TEST_F(AtomicWrite, KeepsTheTemporaryFileWhenTheTargetWasRemovedAndTheRetryFails) {
  fs::path target = dir_ / "state.json";
  std::ofstream(target) << "old";
  auto ops = default_atomic_write_ops();
  // Each rename fails while removal still works. The target is therefore gone when the retry
  // fails, and the temporary file holds the only copy of the new content; deleting it would lose
  // both versions, so its path is reported instead.
  ops.rename = [](const std::string&, const std::string&) { return EACCES; };
  auto r = write_file_atomically(target.string(), "new", ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code.value(), EACCES);
  ASSERT_FALSE(r.error().kept_temp_path.empty());
  EXPECT_EQ(read(r.error().kept_temp_path), "new");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(AtomicWrite, FailedRemovalOfTheTargetReportsItsErrorAndCleansUp) {
  fs::path target = dir_ / "state.json";
  std::ofstream(target) << "old";
  auto ops = default_atomic_write_ops();
  // The real operation is copied out before the member is overwritten; the replacement still needs
  // it for paths other than the target, such as the temporary file.
  auto real_remove = ops.remove_file;
  // The rename answers EBUSY and the removal EPERM, so the code checked below tells which of the
  // two errors was reported.
  ops.rename = [](const std::string&, const std::string&) { return EBUSY; };
  ops.remove_file = [&](const std::string& p) {
    return p == target.string() ? EPERM : real_remove(p);
  };
  auto r = write_file_atomically(target.string(), "new", ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code.value(), EPERM);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"state.json"});
}

// The form is a dot, the target's file name, the two numbers and ".tmp". "temp" stands in when the
// path has no file name, as with "/" or "x/..", or when the name is not valid UTF-8.
TEST(AtomicTempName, IsFormedFromTheTargetNameOrTemp) {
  EXPECT_EQ(atomic_temp_name("dir/notes.md", 42, 1700000000123456789ull),
            ".notes.md.42.1700000000123456789.tmp");
  EXPECT_EQ(atomic_temp_name("/", 1, 2), ".temp.1.2.tmp");
  EXPECT_EQ(atomic_temp_name("x/..", 1, 2), ".temp.1.2.tmp");
  EXPECT_EQ(atomic_temp_name("d/\xFF", 1, 2), ".temp.1.2.tmp");
}

}  // namespace
}  // namespace quarvel::common
