// The file commands where Windows differs: the read-only attribute, the several codes that mean
// "not found", names the system forbids, drive roots, hidden entries and moves between volumes.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/path_parts.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "plugins/misc/src/copy_move.h"
#include "plugins/misc/src/fs_commands.h"
#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {

bool testing::under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

using testing::os_error;
using testing::RecordingOpener;
using testing::TempTree;
namespace fs = std::filesystem;

std::wstring wide(const std::string& utf8) {
  return platform::path_from_utf8(utf8).wstring();
}

void add_attributes(const std::string& path, DWORD added) {
  const DWORD now = GetFileAttributesW(wide(path).c_str());
  ASSERT_NE(now, INVALID_FILE_ATTRIBUTES) << path;
  ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), now | added)) << path;
}

bool read_only(const std::string& path) {
  const DWORD a = GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

TEST(Win32ReadOnly, RemovePathDeletesReadOnlyFilesAlonePartAndInsideATree) {
  TempTree t;
  t.write("alone.txt", "x");
  t.write("tree/a/b/ro.txt", "y");
  t.write("tree/a/rw.txt", "z");
  add_attributes(t.path("alone.txt"), FILE_ATTRIBUTE_READONLY);
  add_attributes(t.path("tree/a/b/ro.txt"), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(read_only(t.path("alone.txt")));
  // The system itself refuses: a removal that left the attribute alone would fail here.
  ASSERT_FALSE(DeleteFileW(wide(t.path("alone.txt")).c_str()));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  auto alone = remove_path(t.path("alone.txt"));
  ASSERT_TRUE(alone.has_value()) << alone.error();
  auto tree = remove_path(t.path("tree"));
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_TRUE(t.names().empty());
}

TEST(Win32ReadOnly, MovePathReplacesAReadOnlyFileOrATreeHoldingOne) {
  TempTree t;
  t.write("new.txt", "new");
  t.write("old.txt", "old");
  add_attributes(t.path("old.txt"), FILE_ATTRIBUTE_READONLY);
  auto file = move_path(t.path("new.txt"), t.path("old.txt"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(t.read("old.txt"), "new");

  t.write("src/fresh.txt", "fresh");
  t.write("dest/locked.txt", "locked");
  add_attributes(t.path("dest/locked.txt"), FILE_ATTRIBUTE_READONLY);
  auto folder = move_path(t.path("src"), t.path("dest"));
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(t.names("dest"), std::vector<std::string>{"fresh.txt"});
  EXPECT_EQ(t.names(), (std::vector<std::string>{"dest", "old.txt"}));
}

// Every way the system says "not found" reads as a missing entry: the queries answer "missing",
// 0 and false, removal answers null, and copy and move name their missing source.
TEST(Win32NotFound, EveryNotFoundCodeIsAMissingEntry) {
  TempTree t;
  t.write("file.txt", "x");
  // The first drive letter that names no drive here.
  std::string no_drive;
  const DWORD drives = GetLogicalDrives();
  for (int i = 25; i >= 3 && no_drive.empty(); --i)
    if ((drives & (1u << i)) == 0) no_drive = std::string(1, static_cast<char>('A' + i)) + ":\\x";
  ASSERT_FALSE(no_drive.empty());

  const std::string paths[] = {
      t.path("none.txt"),                                   // file not found
      t.path("no\\such\\folder\\file.txt"),                 // path not found
      no_drive,                                             // no such drive
      "\\\\quarvel-no-such-host.invalid\\share\\file.txt",  // network path or name not found
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto info = platform::file_info(path);
    ASSERT_FALSE(info.has_value());
    const int code = info.error().value();
    EXPECT_TRUE(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                code == ERROR_INVALID_DRIVE || code == ERROR_BAD_NETPATH ||
                code == ERROR_BAD_NET_NAME)
        << code;
    EXPECT_FALSE(path_exists(path));
    EXPECT_EQ(get_path_kind(path), "missing");
    EXPECT_EQ(get_file_size(path), 0u);
    EXPECT_TRUE(remove_path(path).has_value());
    EXPECT_EQ(copy_file(path, t.path("out")).error(), "Source file does not exist: " + path);
    EXPECT_EQ(move_path(path, t.path("moved")).error(), "Source path does not exist: " + path);
  }
  EXPECT_EQ(t.names(), std::vector<std::string>{"file.txt"});
}

// A name the system forbids is no missing entry: the queries report the system's error.
TEST(Win32NotFound, AForbiddenNameIsAnErrorNotAMissingEntry) {
  TempTree t;
  const std::string bad = t.path("what?.txt");
  const auto info = platform::file_info(bad);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().value(), ERROR_INVALID_NAME);
  EXPECT_FALSE(path_exists(bad));
  EXPECT_EQ(get_path_kind(bad).error(),
            "Failed to stat path " + bad + ": " + os_error(0, ERROR_INVALID_NAME));
  EXPECT_EQ(get_file_size(bad).error(),
            "Failed to get file metadata " + bad + ": " + os_error(0, ERROR_INVALID_NAME));
}

TEST(Win32Paths, ListDirShowsHiddenAndSystemEntries) {
  TempTree t;
  t.write("d/plain.txt", "");
  t.write("d/hidden.txt", "");
  t.write("d/system.txt", "");
  add_attributes(t.path("d/hidden.txt"), FILE_ATTRIBUTE_HIDDEN);
  add_attributes(t.path("d/system.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  auto names = list_dir(t.path("d"));
  ASSERT_TRUE(names.has_value()) << names.error();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"hidden.txt", "plain.txt", "system.txt"}));
}

TEST(Win32Paths, BothSeparatorsWorkAndADriveRootHasNoParent) {
  TempTree t;
  t.write("a/b/c.txt", "abc");
  std::string mixed = t.root().string() + "/a\\b/c.txt";
  EXPECT_EQ(get_path_kind(mixed), "file");
  EXPECT_EQ(get_file_size(mixed), 3u);

  RecordingOpener opener;
  const std::string root = t.root().root_path().string();  // "C:\"
  EXPECT_EQ(reveal_in_dir(root, opener).error(),
            "Failed to reveal path " + root + ": Path doesn't have a parent: " + root);
  ASSERT_TRUE(reveal_in_dir(mixed, opener).has_value());
  EXPECT_EQ(opener.calls,
            std::vector<std::string>{"reveal " + (t.root() / "a" / "b" / "c.txt").string()});
}

// Wine maps drive Z: to the host's root, so a folder on another host file system is another
// volume here: the rename fails and the move copies and removes instead.
TEST(Win32Volumes, AMoveToAnotherVolumeCopiesThenRemovesTheSource) {
  const fs::path other = "Z:\\dev\\shm";
  std::error_code ec;
  if (!fs::is_directory(other, ec)) GTEST_SKIP() << "no second volume here";
  TempTree local;
  std::optional<TempTree> remote;
  try {
    remote.emplace(other);
  } catch (const std::exception&) {
    GTEST_SKIP() << "the second volume is not writable";
  }
  local.write("tree/a/b.txt", "deep");
  local.write("tree/top.bin", std::string(3 << 20, '\x7f'));
  local.write("single.txt", "one");
  remote->write("dest/old.txt", "replaced");
  ASSERT_EQ(platform::rename_replace(local.path("single.txt"), remote->path("probe.txt")).value(),
            ERROR_NOT_SAME_DEVICE)
      << "the two folders are on one volume";

  auto tree = move_path(local.path("tree"), remote->path("dest"));
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(remote->read("dest/a/b.txt"), "deep");
  EXPECT_EQ(remote->read("dest/top.bin").size(), 3u << 20);
  EXPECT_EQ(remote->names("dest"), (std::vector<std::string>{"a", "top.bin"}));
  auto file = move_path(local.path("single.txt"), remote->path("single.txt"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(remote->read("single.txt"), "one");
  EXPECT_TRUE(local.names().empty());
}

}  // namespace
}  // namespace quarvel::misc
