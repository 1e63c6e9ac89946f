// The file-system layer against whichever system the build is for.

#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/file_text.h"
#include "common/testing/temp_dir.h"
#include "platform/path_text.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

fs::path native(std::string_view utf8) {
  return path_from_utf8(utf8);
}

std::string utf8(const fs::path& p) {
  return utf8_from_path(p);
}

// gtest builds a new fixture for each test, so each one has a dir_ of its own. path() gives UTF-8
// text, the form the layer under test takes, and native() turns it back for calls to the standard
// library.
class FileSystem : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return utf8(dir_.path() / native(name)); }
  common::testing::TempDir dir_{"qv-files"};
};

// The cap is inclusive: 100 bytes pass with a cap of 100 and fail with 99.
TEST_F(FileSystem, TheBoundedReaderTakesARegularFileUpToItsCapAndNoMore) {
  std::ofstream(native(path("note")), std::ios::binary) << std::string(100, 'x');
  auto whole = read_regular_file(path("note"), 100);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, std::string(100, 'x'));

  auto over = read_regular_file(path("note"), 99);
  ASSERT_FALSE(over);
  // The kind tells a refusal by the cap from a system error, and the text names the cap, not the
  // size of the file.
  EXPECT_EQ(over.error().kind, ReadFileError::Kind::too_large);
  EXPECT_EQ(over.error().text(), "larger than 99 bytes");

  // A folder and a missing file are the system's own errors.
  fs::create_directory(native(path("folder")));
  for (const char* name : {"folder", "missing"}) {
    auto failed = read_regular_file(path(name), 100);
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().kind, ReadFileError::Kind::system) << name;
    EXPECT_FALSE(failed.error().text().empty()) << name;
  }
}

TEST_F(FileSystem, ANewFileIsCreatedOnceWrittenAndReadBack) {
  // A name beyond ASCII checks that paths reach the system as the UTF-8 they are.
  const std::string target = path("r\xC3\xA9sum\xC3\xA9.txt");
  auto file = File::create_new(target);
  ASSERT_TRUE(file) << file.error().message();
  // Two styles of result run through these tests. Calls that yield something, such as create_new,
  // are true on success. Calls that only act, such as write_all, sync or close, return an error
  // code, so EXPECT_FALSE means that they worked.
  EXPECT_FALSE(file->write_all("hello, world"));
  EXPECT_FALSE(file->sync());
  EXPECT_FALSE(file->close());
  EXPECT_FALSE(file->is_open());

  // Exclusive: a second creation of the same name fails and leaves the content alone.
  EXPECT_FALSE(File::create_new(target).has_value());

  auto in = File::open_read(target);
  ASSERT_TRUE(in) << in.error().message();
  // The buffer is larger than the 12 bytes stored, so the count returned by the read is what marks
  // the end of the text.
  std::string text(64, '\0');
  auto n = in->read(text.data(), text.size());
  ASSERT_TRUE(n);
  text.resize(*n);
  EXPECT_EQ(text, "hello, world");
  // The end of the file is a successful read of zero bytes, not an error.
  auto end = in->read(text.data(), text.size());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  auto info = file_info(target);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::regular);
  EXPECT_EQ(info->size, 12u);
  // Looked up by path or through the open handle, one file has one id.
  EXPECT_EQ(info->id, in->info()->id);
}

// The ZIP writer patches a header by offset and then goes on appending: an offset write must
// not move the position the next ordinary write starts from.
TEST_F(FileSystem, AppendingCreatesTheFileAndEveryWriterWritesAtItsEnd) {
  const std::string target = path("day.log");
  auto first = File::open_append(target);
  ASSERT_TRUE(first) << first.error().message();
  // Both handles are open before either writes. If the first one wrote from its own position, 4
  // after "one\n", its second write would land on top of "two\n".
  auto second = File::open_append(target);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(first->write_all("one\n"));
  EXPECT_FALSE(second->write_all("two\n"));
  EXPECT_FALSE(first->write_all("three\n"));
  EXPECT_FALSE(first->close());
  EXPECT_FALSE(second->close());
  EXPECT_EQ(common::testing::file_text(dir_.path() / "day.log"), "one\ntwo\nthree\n");
}

TEST_F(FileSystem, OffsetReadsAndWritesLeaveThePositionAlone) {
  const std::string target = path("patched");
  auto out = File::create_truncate(target);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_FALSE(out->write_all("0123456789"));
  // The position is 10 after the digits. If this write left it at 4, the next one would land there
  // and give "01abXY6789".
  ASSERT_FALSE(out->write_all_at(2, "ab", 2));
  ASSERT_FALSE(out->write_all("XY"));
  ASSERT_FALSE(out->close());
  EXPECT_EQ(common::testing::file_text(native(target)), "01ab456789XY");

  auto in = File::open_read(target);
  ASSERT_TRUE(in);
  char buf[4] = {};
  // The file has 12 bytes, so from offset 8 there are exactly the four that the buffer holds.
  auto at = in->read_at(8, buf, sizeof buf);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(buf, *at), "89XY");
  // An offset beyond the end is no error either; it reads zero bytes.
  auto past = in->read_at(100, buf, sizeof buf);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  // The first ordinary read on this handle starts at 0, despite the two offset reads before it.
  auto first = in->read(buf, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "01");

  // Truncating: the old content is gone.
  auto again = File::create_truncate(target);
  // Nothing is written before the close, so the size of 0 comes from the opening alone.
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->close());
  EXPECT_EQ(fs::file_size(native(target)), 0u);
}

TEST_F(FileSystem, TimesAndTheOwnersWriteRightAreSetThroughTheHandle) {
  const std::string target = path("stamped");
  auto file = File::create_new(target);
  ASSERT_TRUE(file);
  const FileTime accessed{1'600'000'000, 0};
  // The fraction is a whole number of 100-nanosecond ticks, the step in which Windows stores file
  // times, so it can come back exactly.
  const FileTime modified{1'500'000'000, 123'456'700};
  ASSERT_FALSE(file->set_times(accessed, modified));
  // This takes the write right from a file that is still open for writing; the handle must still
  // close without an error.
  ASSERT_FALSE(file->set_permissions(0444));
  ASSERT_FALSE(file->close());

  auto info = file_info(target);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modified, modified);
  // Setting the times back is itself a change, which the change time records as it happens.
  EXPECT_GT(info->changed, (FileTime{1'700'000'000, 0}));
  // Only write bits are compared: none may be left after 0444, and after 0644 the owner's bit,
  // 0200, must be back.
  EXPECT_EQ(info->permissions & 0222, 0u);
  ASSERT_FALSE(set_permissions(target, 0644));
  EXPECT_NE(file_info(target)->permissions & 0200, 0u);
}

TEST_F(FileSystem, ListsRenamesOverAndRemoves) {
  fs::create_directories(dir_.path() / "folder" / "inner");
  std::ofstream(dir_.path() / "folder" / "a.txt") << "a";
  std::ofstream(dir_.path() / "folder" / "b.txt") << "b";

  auto names = list_directory(path("folder"));
  ASSERT_TRUE(names) << names.error().message();
  // A folder is listed in no fixed order, so the names are sorted first. The exact comparison then
  // also shows that "." and ".." are left out.
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "b.txt", "inner"}));
  EXPECT_EQ(file_info(path("folder"))->kind, FileKind::directory);

  // Renaming over an existing file replaces it in one step.
  EXPECT_FALSE(rename_replace(path("folder/a.txt"), path("folder/b.txt")));
  // The new name holds the content of a.txt and the old name is gone, so the file was moved and
  // not copied.
  EXPECT_EQ(common::testing::file_text(dir_.path() / "folder" / "b.txt"), "a");
  EXPECT_FALSE(fs::exists(dir_.path() / "folder" / "a.txt"));

  EXPECT_TRUE(remove_directory(path("folder")));  // not empty
  // From here the folder is emptied piece by piece, because the call above refused it while it had
  // entries: the file, the inner folder, then the folder itself.
  EXPECT_FALSE(remove_file(path("folder/b.txt")));
  EXPECT_FALSE(remove_directory(path("folder/inner")));
  EXPECT_FALSE(remove_directory(path("folder")));
  EXPECT_FALSE(fs::exists(dir_.path() / "folder"));
}

TEST_F(FileSystem, CopiesCarryContentAndTimeAndOnlyTheReplacingOneOverwrites) {
  const FileTime stamp{1'500'000'000, 0};
  {
    // The handle has a block of its own, so it is out of scope before the first copy reads the
    // file. The times are set after the write, which would otherwise move the modified time to
    // now.
    auto touch = File::create_truncate(path("source"));
    ASSERT_TRUE(touch);
    ASSERT_FALSE(touch->write_all("payload"));
    ASSERT_FALSE(touch->set_times(stamp, stamp));
  }

  // Both values of the last argument must give the same visible result. Each round uses its own
  // copy name, since copy_file_new refuses a name already in use.
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced);
    const std::string copy = path(synced ? "synced" : "cached");
    ASSERT_FALSE(copy_file_new(path("source"), copy, synced));
    EXPECT_EQ(common::testing::file_text(native(copy)), "payload");
    EXPECT_EQ(file_info(copy)->modified, stamp);
    // A second copy to the same name is refused and leaves the first alone.
    std::ofstream(native(path("other"))) << "other";
    // True here means that an error code came back.
    EXPECT_TRUE(copy_file_new(path("other"), copy, synced));
    EXPECT_EQ(common::testing::file_text(native(copy)), "payload");
  }

  // The old content has 14 bytes and the new one 7, so a leftover tail would show. The copy after
  // it shrinks the target again, from 7 bytes to 5.
  std::ofstream(native(path("target"))) << "old and longer";
  ASSERT_FALSE(copy_file_replacing(path("source"), path("target")));
  EXPECT_EQ(common::testing::file_text(native(path("target"))), "payload");
  EXPECT_FALSE(copy_file_replacing(path("other"), path("target")));
  EXPECT_EQ(common::testing::file_text(native(path("target"))), "other");

  // A folder is no file to copy, and a missing source is not found; neither leaves anything.
  fs::create_directory(native(path("folder")));
  EXPECT_TRUE(copy_file_replacing(path("folder"), path("folder-copy")));
  EXPECT_TRUE(copy_file_new(path("folder"), path("folder-copy"), true));
  EXPECT_TRUE(is_not_found(copy_file_replacing(path("missing"), path("missing-copy"))));
  EXPECT_TRUE(is_not_found(copy_file_new(path("missing"), path("missing-copy"), false)));
  // The full listing would reveal a partial copy or a temporary file left behind by the calls
  // above, whatever its name.
  auto names = list_directory(utf8(dir_.path()));
  ASSERT_TRUE(names);
  std::ranges::sort(*names);
  EXPECT_EQ(*names,
            (std::vector<std::string>{"cached", "folder", "other", "source", "synced", "target"}));
}

TEST_F(FileSystem, MissingEntriesAreNotFoundWhicheverCallMeetsThem) {
  std::ofstream(dir_.path() / "file") << "x";
  // The first path lacks only its last part, the second its parent folders too. Windows reports
  // the two with different codes, and is_not_found has to accept both.
  for (const std::string& missing : {path("nothing"), path("no/such/folder/file")}) {
    SCOPED_TRACE(missing);
    auto info = file_info(missing);
    ASSERT_FALSE(info);
    EXPECT_TRUE(is_not_found(info.error())) << info.error().message();
    EXPECT_TRUE(is_not_found(link_info(missing).error()));
    EXPECT_TRUE(is_not_found(File::open_read(missing).error()));
    EXPECT_TRUE(is_not_found(list_directory(missing).error()));
    EXPECT_TRUE(is_not_found(remove_file(missing)));
    // Only the source is missing here; the folder for the new name exists.
    EXPECT_TRUE(is_not_found(rename_replace(missing, path("elsewhere"))));
  }
  // An empty code is success and must match neither question. A refusal for lack of rights must
  // not count as absence, or a caller would take an existing file for a missing one.
  EXPECT_FALSE(is_not_found(std::error_code{}));
  EXPECT_FALSE(is_not_found(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(is_cross_device(std::error_code{}));
}

TEST_F(FileSystem, AFolderReachesTheEntriesBelowItByName) {
  auto root = Folder::open(utf8(dir_.path()));
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_FALSE(root->create_folder("sub"));
  // An existing folder gives an error that can be told from other failures, so a caller may go on
  // and open it.
  EXPECT_TRUE(is_already_exists(root->create_folder("sub")));
  auto sub = root->open_folder("sub");
  ASSERT_TRUE(sub) << sub.error().message();

  auto file = sub->create_file("f.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->write_all("one"));
  EXPECT_FALSE(file->close());
  auto again = sub->create_file("f.txt");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_already_exists(again.error())) << again.error().message();
  // The refused creation must not have emptied or replaced the file.
  EXPECT_EQ(common::testing::file_text(dir_.path() / "sub" / "f.txt"), "one");

  auto info = sub->entry_info("f.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::regular);
  EXPECT_EQ(info->size, 3u);
  EXPECT_EQ(root->entry_info("sub")->kind, FileKind::directory);

  // A rename within the folder replaces the file at the new name.
  std::ofstream(dir_.path() / "sub" / "g.txt") << "old";
  // Before this there are two files, afterwards only g.txt with the content of f.txt. Together
  // with the inner folder created next, that makes the two entries expected below.
  ASSERT_FALSE(sub->rename("f.txt", "g.txt"));
  EXPECT_EQ(common::testing::file_text(dir_.path() / "sub" / "g.txt"), "one");
  ASSERT_FALSE(sub->create_folder("inner"));
  auto listed = sub->entries();
  ASSERT_TRUE(listed);
  // Entries are sorted by name so that the checks by index do not depend on the system's order.
  std::sort(listed->begin(), listed->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "g.txt");
  EXPECT_EQ((*listed)[0].kind, FileKind::regular);
  EXPECT_EQ((*listed)[1].name, "inner");
  EXPECT_EQ((*listed)[1].kind, FileKind::directory);
  ASSERT_FALSE(sub->remove_file("g.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "sub" / "g.txt"));
}

TEST_F(FileSystem, AFolderRefusesWhatIsNoSingleEntryOfTheRightKind) {
  std::ofstream(dir_.path() / "plain") << "x";
  auto root = Folder::open(utf8(dir_.path()));
  ASSERT_TRUE(root);

  auto missing = root->open_folder("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_missing(missing.error())) << missing.error().message();
  EXPECT_TRUE(is_missing(root->entry_info("missing").error()));
  auto file = root->open_folder("plain");
  ASSERT_FALSE(file);
  // A file in the place of a folder has an error of its own, distinct from a missing entry. For
  // the full path below, any failure will do.
  EXPECT_EQ(file.error(), not_a_folder_error()) << file.error().message();
  auto whole = Folder::open(path("plain"));
  EXPECT_FALSE(whole);
  // A missing parent is not "already exists": creating it first is the way on.
  EXPECT_TRUE(is_missing(create_directory(path("no/such"))));

  // Names never reach beyond the folder.
  for (const char* name : {"", ".", "..", "sub/x", "../plain"}) {
    SCOPED_TRACE(name);
    // None of these names is a single entry: they are empty, the folder itself, its parent, or a
    // path with a separator. Calls that yield something must be false and calls that return an
    // error code must be true, so all five lines expect a refusal.
    EXPECT_FALSE(root->open_folder(name));
    EXPECT_TRUE(root->create_folder(name));
    EXPECT_FALSE(root->create_file(name));
    EXPECT_FALSE(root->entry_info(name));
    EXPECT_TRUE(root->remove_file(name));
  }
  // The refused removals left the existing file in place.
  EXPECT_TRUE(fs::exists(dir_.path() / "plain"));
}

}  // namespace
}  // namespace quarvel::platform
