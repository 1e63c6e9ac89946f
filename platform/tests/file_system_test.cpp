// The file-system layer against whichever system the build is for.

#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/temp_dir.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

fs::path native(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileSystem : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return utf8(dir_.path() / native(name)); }
  common::testing::TempDir dir_{"qv-files"};
};

TEST_F(FileSystem, ANewFileIsCreatedOnceWrittenAndReadBack) {
  // A name beyond ASCII checks that paths reach the system as the UTF-8 they are.
  const std::string target = path("r\xC3\xA9sum\xC3\xA9.txt");
  auto file = File::create_new(target);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->write_all("hello, world"));
  EXPECT_FALSE(file->sync());
  EXPECT_FALSE(file->close());
  EXPECT_FALSE(file->is_open());

  // Exclusive: a second creation of the same name fails and leaves the content alone.
  EXPECT_FALSE(File::create_new(target).has_value());

  auto in = File::open_read(target);
  ASSERT_TRUE(in) << in.error().message();
  std::string text(64, '\0');
  auto n = in->read(text.data(), text.size());
  ASSERT_TRUE(n);
  text.resize(*n);
  EXPECT_EQ(text, "hello, world");
  auto end = in->read(text.data(), text.size());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  auto info = file_info(target);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::regular);
  EXPECT_EQ(info->size, 12u);
  EXPECT_EQ(info->id, in->info()->id);
}

// The ZIP writer patches a header by offset and then goes on appending: an offset write must
// not move the position the next ordinary write starts from.
TEST_F(FileSystem, OffsetReadsAndWritesLeaveThePositionAlone) {
  const std::string target = path("patched");
  auto out = File::create_truncate(target);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_FALSE(out->write_all("0123456789"));
  ASSERT_FALSE(out->write_all_at(2, "ab", 2));
  ASSERT_FALSE(out->write_all("XY"));
  ASSERT_FALSE(out->close());
  EXPECT_EQ(slurp(native(target)), "01ab456789XY");

  auto in = File::open_read(target);
  ASSERT_TRUE(in);
  char buf[4] = {};
  auto at = in->read_at(8, buf, sizeof buf);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(buf, *at), "89XY");
  auto past = in->read_at(100, buf, sizeof buf);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  auto first = in->read(buf, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "01");

  // Truncating: the old content is gone.
  auto again = File::create_truncate(target);
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->close());
  EXPECT_EQ(fs::file_size(native(target)), 0u);
}

TEST_F(FileSystem, TimesAndTheOwnersWriteRightAreSetThroughTheHandle) {
  const std::string target = path("stamped");
  auto file = File::create_new(target);
  ASSERT_TRUE(file);
  const FileTime accessed{1'600'000'000, 0};
  const FileTime modified{1'500'000'000, 123'456'700};
  ASSERT_FALSE(file->set_times(accessed, modified));
  ASSERT_FALSE(file->set_permissions(0444));
  ASSERT_FALSE(file->close());

  auto info = file_info(target);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modified, modified);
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
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "b.txt", "inner"}));
  EXPECT_EQ(file_info(path("folder"))->kind, FileKind::directory);

  // Renaming over an existing file replaces it in one step.
  EXPECT_FALSE(rename_replace(path("folder/a.txt"), path("folder/b.txt")));
  EXPECT_EQ(slurp(dir_.path() / "folder" / "b.txt"), "a");
  EXPECT_FALSE(fs::exists(dir_.path() / "folder" / "a.txt"));

  EXPECT_TRUE(remove_directory(path("folder")));  // not empty
  EXPECT_FALSE(remove_file(path("folder/b.txt")));
  EXPECT_FALSE(remove_directory(path("folder/inner")));
  EXPECT_FALSE(remove_directory(path("folder")));
  EXPECT_FALSE(fs::exists(dir_.path() / "folder"));
}

TEST_F(FileSystem, CopiesCarryContentAndTimeAndOnlyTheReplacingOneOverwrites) {
  const FileTime stamp{1'500'000'000, 0};
  {
    auto touch = File::create_truncate(path("source"));
    ASSERT_TRUE(touch);
    ASSERT_FALSE(touch->write_all("payload"));
    ASSERT_FALSE(touch->set_times(stamp, stamp));
  }

  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced);
    const std::string copy = path(synced ? "synced" : "cached");
    ASSERT_FALSE(copy_file_new(path("source"), copy, synced));
    EXPECT_EQ(slurp(native(copy)), "payload");
    EXPECT_EQ(file_info(copy)->modified, stamp);
    // A second copy to the same name is refused and leaves the first alone.
    std::ofstream(native(path("other"))) << "other";
    EXPECT_TRUE(copy_file_new(path("other"), copy, synced));
    EXPECT_EQ(slurp(native(copy)), "payload");
  }

  std::ofstream(native(path("target"))) << "old and longer";
  ASSERT_FALSE(copy_file_replacing(path("source"), path("target")));
  EXPECT_EQ(slurp(native(path("target"))), "payload");
  EXPECT_FALSE(copy_file_replacing(path("other"), path("target")));
  EXPECT_EQ(slurp(native(path("target"))), "other");

  // A folder is no file to copy, and a missing source is not found; neither leaves anything.
  fs::create_directory(native(path("folder")));
  EXPECT_TRUE(copy_file_replacing(path("folder"), path("folder-copy")));
  EXPECT_TRUE(copy_file_new(path("folder"), path("folder-copy"), true));
  EXPECT_TRUE(is_not_found(copy_file_replacing(path("missing"), path("missing-copy"))));
  EXPECT_TRUE(is_not_found(copy_file_new(path("missing"), path("missing-copy"), false)));
  auto names = list_directory(utf8(dir_.path()));
  ASSERT_TRUE(names);
  std::ranges::sort(*names);
  EXPECT_EQ(*names,
            (std::vector<std::string>{"cached", "folder", "other", "source", "synced", "target"}));
}

TEST_F(FileSystem, MissingEntriesAreNotFoundWhicheverCallMeetsThem) {
  std::ofstream(dir_.path() / "file") << "x";
  for (const std::string& missing : {path("nothing"), path("no/such/folder/file")}) {
    SCOPED_TRACE(missing);
    auto info = file_info(missing);
    ASSERT_FALSE(info);
    EXPECT_TRUE(is_not_found(info.error())) << info.error().message();
    EXPECT_TRUE(is_not_found(link_info(missing).error()));
    EXPECT_TRUE(is_not_found(File::open_read(missing).error()));
    EXPECT_TRUE(is_not_found(list_directory(missing).error()));
    EXPECT_TRUE(is_not_found(remove_file(missing)));
    EXPECT_TRUE(is_not_found(rename_replace(missing, path("elsewhere"))));
  }
  EXPECT_FALSE(is_not_found(std::error_code{}));
  EXPECT_FALSE(is_not_found(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(is_cross_device(std::error_code{}));
}

}  // namespace
}  // namespace quarvel::platform
