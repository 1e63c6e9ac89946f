// What the Win32 side of the file-system layer does differently: the read-only attribute in
// place of permission bits, renames that replace, and the several codes for "not found".

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"
#include "platform/file_system.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

// Going through char8_t makes the path read the bytes as UTF-8; a plain char string would be read
// in the system's code page.
std::wstring wide(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

DWORD attributes_of(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str());
}

bool read_only(const std::string& path) {
  const DWORD a = attributes_of(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would look
  // read-only.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

std::string slurp(const std::string& p) {
  // Binary mode keeps line endings as they are on disk.
  std::ifstream in(fs::path(wide(p)), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Win32FileSystem : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  common::testing::TempDir dir_{"qv-win32-files"};
};

TEST_F(Win32FileSystem, TheBoundedReaderRefusesDevices) {
  // NUL names the null device in whatever folder it is used, and simply reading it would look like
  // an empty file.
  auto read = read_regular_file("NUL", 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ReadFileError::Kind::not_regular);
}

// Of the mode, only the owner's write bit (0200) survives. 0444 lacks it and reads back as 0444;
// 0600 has it and reads back as 0666, the other bits being lost.
TEST_F(Win32FileSystem, PermissionsWithoutTheOwnersWriteBitAreTheReadOnlyAttribute) {
  std::ofstream(path("a")) << "a";
  // These calls return an error code, so ASSERT_FALSE expects success.
  ASSERT_FALSE(set_permissions(path("a"), 0444));
  EXPECT_TRUE(read_only(path("a")));
  EXPECT_EQ(file_info(path("a"))->permissions, 0444u);
  ASSERT_FALSE(set_permissions(path("a"), 0600));
  EXPECT_FALSE(read_only(path("a")));
  EXPECT_EQ(file_info(path("a"))->permissions, 0666u);

  // Through a handle: the attribute is set while the handle may still write.
  auto file = File::create_new(path("b"));
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->set_permissions(0400));
  // Windows checks write access when a file is opened, so the handle goes on writing after the
  // attribute is set.
  EXPECT_FALSE(file->write_all("still writable"));
  ASSERT_FALSE(file->close());
  EXPECT_TRUE(read_only(path("b")));
  EXPECT_EQ(slurp(path("b")), "still writable");

  // A new file created without the write bit starts read-only.
  auto locked = File::create_new(path("c"), 0444);
  ASSERT_TRUE(locked);
  ASSERT_FALSE(locked->close());
  EXPECT_TRUE(read_only(path("c")));
}

TEST_F(Win32FileSystem, ReadOnlyEntriesAreRemovedLikeAnyOther) {
  std::ofstream(path("file")) << "x";
  ASSERT_TRUE(SetFileAttributesW(wide(path("file")).c_str(), FILE_ATTRIBUTE_READONLY));
  // DeleteFile refuses a read-only file, so remove_file has to deal with the attribute itself.
  EXPECT_FALSE(remove_file(path("file")));
  EXPECT_FALSE(fs::exists(path("file")));

  fs::create_directory(path("folder"));
  ASSERT_TRUE(SetFileAttributesW(wide(path("folder")).c_str(),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(remove_directory(path("folder")));
  EXPECT_FALSE(fs::exists(path("folder")));

  fs::create_directories(path("full/inner"));
  // Removal is not recursive: a folder with something in it stays and gives the system's own code.
  const std::error_code busy = remove_directory(path("full"));
  EXPECT_EQ(busy.value(), ERROR_DIR_NOT_EMPTY) << busy.message();

  // A removal that fails for another reason leaves the attribute as it was.
  std::ofstream(path("held")) << "x";
  ASSERT_TRUE(SetFileAttributesW(wide(path("held")).c_str(), FILE_ATTRIBUTE_READONLY));
  {
    std::ifstream holder(fs::path(wide(path("held"))));  // shares no deletion
    ASSERT_TRUE(holder.is_open());
    const std::error_code held = remove_file(path("held"));
    EXPECT_EQ(held.value(), ERROR_SHARING_VIOLATION) << held.message();
    EXPECT_TRUE(read_only(path("held")));
  }
  // The holder closed at the end of the block, so the same call now succeeds. The open handle was
  // the obstacle, not the attribute.
  EXPECT_FALSE(remove_file(path("held")));
}

TEST_F(Win32FileSystem, RenameReplacesAFileButNeverCopies) {
  std::ofstream(path("new")) << "new";
  std::ofstream(path("old")) << "old";
  EXPECT_FALSE(rename_replace(path("new"), path("old")));
  EXPECT_EQ(slurp(path("old")), "new");
  EXPECT_FALSE(fs::exists(path("new")));

  // No second volume is needed here: only the reading of the code is checked, and a denied access
  // must not pass for a move between volumes.
  EXPECT_TRUE(is_cross_device({ERROR_NOT_SAME_DEVICE, std::system_category()}));
  EXPECT_FALSE(is_cross_device({ERROR_ACCESS_DENIED, std::system_category()}));
}

TEST_F(Win32FileSystem, TheSystemsCopyBringsTheReadOnlyAttributeAlong) {
  std::ofstream(path("source")) << "kept";
  ASSERT_FALSE(set_permissions(path("source"), 0444));
  ASSERT_FALSE(copy_file_new(path("source"), path("new"), true));
  EXPECT_TRUE(read_only(path("new")));
  EXPECT_EQ(slurp(path("new")), "kept");
  // The target exists from the copy above, so this one must refuse rather than overwrite it.
  EXPECT_EQ(copy_file_new(path("source"), path("new"), false).value(), ERROR_FILE_EXISTS);

  std::ofstream(path("target")) << "old";
  // The replacing variant, in contrast, accepts an existing target and leaves the source's content
  // in it.
  ASSERT_FALSE(copy_file_replacing(path("source"), path("target")));
  EXPECT_EQ(slurp(path("target")), "kept");
}

TEST_F(Win32FileSystem, EveryNotFoundCodeCountsAsNotFound) {
  // A missing file, folder, drive, server or share each has its own code, and callers should see
  // them all as absence.
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE,
                     ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME})
    EXPECT_TRUE(is_not_found({static_cast<int>(code), std::system_category()})) << code;
  // These say that access was refused, the file is in use or the name does not fit. Counting them
  // as absence would hide entries that may well exist.
  for (DWORD code :
       {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DIRECTORY, ERROR_INVALID_NAME})
    EXPECT_FALSE(is_not_found({static_cast<int>(code), std::system_category()})) << code;

  // One call gives two codes: the first when only the last part of the path is missing, the second
  // when a folder on the way is. Use is_not_found rather than comparing with either.
  EXPECT_EQ(file_info(path("missing")).error().value(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(file_info(path("no\\such\\file")).error().value(), ERROR_PATH_NOT_FOUND);
  // The message is the system's own text for the code.
  EXPECT_EQ(file_info(path("missing")).error().message(),
            std::system_category().message(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32FileSystem, AHeldFolderCanNeitherBeRenamedNorRemoved) {
  fs::create_directories(dir_.path() / "held" / "inner");
  auto held = Folder::open(path("held"));
  ASSERT_TRUE(held) << held.error().message();
  // True means an error here: the open Folder keeps its directory from being renamed.
  EXPECT_TRUE(rename_replace(path("held"), path("moved")));
  auto inner = held->open_folder("inner");
  ASSERT_TRUE(inner) << inner.error().message();
  // The inner folder is held by a handle of its own, so it cannot be removed although it is empty.
  EXPECT_TRUE(remove_directory(path("held\\inner")));
  // The returned file is a temporary that closes at the end of the statement, so it does not stand
  // in the way of the rename below.
  ASSERT_TRUE(inner->create_file("made"));
  EXPECT_TRUE(fs::exists(dir_.path() / "held" / "inner" / "made"));
  *inner = Folder();
  *held = Folder();
  // Assigning empty Folders let go of both handles, inner first, and the rename that failed above
  // now succeeds.
  EXPECT_FALSE(rename_replace(path("held"), path("moved")));
}

TEST_F(Win32FileSystem, AFolderRefusesALinkWhereAFolderIsExpected) {
  fs::create_directory(dir_.path() / "real");
  // Wine 8 answers success and makes nothing.
  if (create_symlink(path("real"), path("link")) || !link_info(path("link")))
    GTEST_SKIP() << "this system makes no symbolic links here";
  auto root = Folder::open(dir_.path().string());
  ASSERT_TRUE(root);
  // The link leads to a real folder, so following it would succeed; the refusal shows that
  // open_folder looks at the entry itself.
  auto through = root->open_folder("link");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), link_refused_error()) << through.error().message();
  // The entry is described as the link, not as the folder it points to.
  EXPECT_EQ(root->entry_info("link")->kind, FileKind::symlink);
}

}  // namespace
}  // namespace quarvel::platform
