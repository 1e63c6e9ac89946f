// What the POSIX side of the file-system layer adds: links, owners and pipes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"
#include "platform/file_system.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

// Runs the file layer against real links, FIFOs and devices in a temporary folder that every test
// gets fresh, because the fixture is built anew for each one. A test sets up its entries with the
// standard library, a raw mkfifo or the layer itself, then checks the answers by kind, mode, size
// or error value. Where a call answers an error code, the FALSE assertion around it demands
// success, since an error code converts to false when it holds no error.
class PosixFileSystem : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  common::testing::TempDir dir_{"qv-posix-files"};
};

TEST_F(PosixFileSystem, LinkInfoDescribesTheLinkAndFileInfoItsTarget) {
  // The temporary stream closes at the end of this statement, so the five bytes are in the file
  // before its size is asked for below.
  std::ofstream(path("target")) << "12345";
  // The target is relative, so the system resolves it from the link's own folder and not from the
  // test's working directory.
  ASSERT_FALSE(create_symlink("target", path("link")));
  EXPECT_EQ(fs::read_symlink(path("link")), "target");

  auto link = link_info(path("link"));
  auto followed = file_info(path("link"));
  ASSERT_TRUE(link && followed);
  EXPECT_EQ(link->kind, FileKind::symlink);
  EXPECT_EQ(followed->kind, FileKind::regular);
  // Five is the length of "12345"; the link's own size would be 6, the length of the text
  // "target", so this shows the link was followed.
  EXPECT_EQ(followed->size, 5u);
  EXPECT_EQ(followed->id, file_info(path("target"))->id);
  EXPECT_NE(link->id, followed->id);

  // Opening with links refused stops at a link in the last place only.
  EXPECT_EQ(
      File::open_read(path("link"), File::Wait::allowed, File::Links::refused).error().value(),
      ELOOP);
  EXPECT_TRUE(File::open_read(path("link")).has_value());
  fs::create_directory(path("folder"));
  std::ofstream(path("folder/inner")) << "x";
  ASSERT_FALSE(create_symlink("folder", path("folder-link")));
  EXPECT_TRUE(
      File::open_read(path("folder-link/inner"), File::Wait::allowed, File::Links::refused));

  // Removing the link leaves its target.
  EXPECT_FALSE(remove_file(path("link")));
  EXPECT_TRUE(fs::exists(path("target")));
  EXPECT_EQ(create_symlink("target", path("target")).value(), EEXIST);
}

TEST_F(PosixFileSystem, APipeOpensWithoutWaitingWhenWaitingIsRefused) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits until some writer opens it. No writer ever
  // comes here, so without Wait::refused the test would hang.
  auto pipe = File::open_read(path("pipe"), File::Wait::refused);
  ASSERT_TRUE(pipe) << pipe.error().message();
  EXPECT_EQ(pipe->info()->kind, FileKind::other);
  char c;
  auto n = pipe->read(&c, 1);
  ASSERT_TRUE(n);
  // With no writer at the other end a read reports end of file, which is zero bytes and not an
  // error.
  EXPECT_EQ(*n, 0u);
}

TEST_F(PosixFileSystem, TheBoundedReaderRefusesPipesAndDevicesAtOnce) {
  // Neither a FIFO without a writer nor an endless device may hold the reader: both are
  // refused after the open, before a byte is read.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  for (const std::string& where : {path("pipe"), std::string("/dev/zero")}) {
    auto read = read_regular_file(where, 1 << 20);
    ASSERT_FALSE(read) << where;
    // The limit of 1 << 20 bytes could also end a read of /dev/zero, so the kind is checked: the
    // refusal must come from what the entry is, not from its size.
    EXPECT_EQ(read.error().kind, ReadFileError::Kind::not_regular) << where;
    EXPECT_EQ(read.error().text(), "not a regular file (pipes, sockets and devices are not read)");
  }
}

TEST_F(PosixFileSystem, CopiesKeepTheModeAndRefusePipesBeforeCreatingAnything) {
  std::ofstream(path("script")) << "#!/bin/sh";
  ASSERT_FALSE(set_permissions(path("script"), 0750));
  ASSERT_FALSE(copy_file_new(path("script"), path("copy"), true));
  // A file made by a plain stream gets no execute bits, so 0750 on the copy can only have been
  // carried over from the source.
  EXPECT_EQ(file_info(path("copy"))->permissions, 0750u);
  // A read-only source still gives a complete copy, read-only as well.
  ASSERT_FALSE(set_permissions(path("script"), 0440));
  ASSERT_FALSE(copy_file_replacing(path("script"), path("copy")));
  EXPECT_EQ(file_info(path("copy"))->permissions, 0440u);
  EXPECT_EQ(file_info(path("copy"))->size, 9u);

  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(copy_file_new(path("pipe"), path("pipe-copy"), false),
            std::error_code(FileFault::special_file));
  EXPECT_EQ(copy_file_replacing(path("pipe"), path("copy")),
            std::error_code(FileFault::special_file));
  EXPECT_FALSE(fs::exists(path("pipe-copy")));
  // Still the nine bytes of "#!/bin/sh": the refused replacement neither emptied nor removed the
  // file already there.
  EXPECT_EQ(file_info(path("copy"))->size, 9u);
  EXPECT_TRUE(is_file_fault(FileFault::special_file));
  EXPECT_FALSE(is_file_fault({EPIPE, std::system_category()}));
}

TEST_F(PosixFileSystem, ModeOwnerAndErrorsAreThePlainPosixOnes) {
  auto file = File::create_new(path("private"), 0600);
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->set_permissions(04710));
  auto info = file->info();
  ASSERT_TRUE(info);
  // The leading 4 is the set-user-ID bit. Reading the mode back through a mask of 0777 would give
  // 0710 and lose it.
  EXPECT_EQ(info->permissions, 04710u);
  EXPECT_EQ(info->owner, effective_owner());
  EXPECT_FALSE(file->set_owner(effective_owner()));
  EXPECT_EQ(File::create_new(path("private")).error().value(), EEXIST);

  std::ofstream(path("plain")) << "x";
  // "plain" is a regular file used as if it were a folder, so the system answers ENOTDIR and not
  // ENOENT; is_not_found must count both as nothing being there.
  const std::error_code through_file = file_info(path("plain") + "/below").error();
  EXPECT_EQ(through_file.value(), ENOTDIR);
  EXPECT_TRUE(is_not_found(through_file));
  EXPECT_TRUE(is_cross_device({EXDEV, std::system_category()}));
  // Same number, other category: the check compares whole error codes, so a bare errno value is
  // not enough to match.
  EXPECT_FALSE(is_cross_device({EXDEV, std::generic_category()}));
}

TEST_F(PosixFileSystem, AFolderNeverFollowsALinkBelowIt) {
  fs::create_directory(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  // The target does not exist yet, so a create that followed this link would make it inside
  // "real", where the test looks for it afterwards.
  fs::create_symlink(dir_.path() / "real" / "made-through-link", dir_.path() / "dangling");
  auto root = Folder::open(dir_.path().string());
  ASSERT_TRUE(root);

  auto through = root->open_folder("link");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), link_refused_error());
  EXPECT_EQ(root->entry_info("link")->kind, FileKind::symlink);
  // Creating over a dangling link fails and creates nothing where it points.
  auto created = root->create_file("dangling");
  ASSERT_FALSE(created);
  EXPECT_TRUE(is_already_exists(created.error()));
  EXPECT_FALSE(fs::exists(dir_.path() / "real" / "made-through-link"));
  auto listed = root->entries();
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) {
    if (e.name == "link" || e.name == "dangling") {
      EXPECT_EQ(e.kind, FileKind::symlink) << e.name;
    }
  }
  // The path that opened it does not matter any more: a moved folder is still the one held.
  auto real = root->open_folder("real");
  ASSERT_TRUE(real);
  fs::rename(dir_.path() / "real", dir_.path() / "moved");
  ASSERT_TRUE(real->create_file("after-move"));
  EXPECT_TRUE(fs::exists(dir_.path() / "moved" / "after-move"));
}

}  // namespace
}  // namespace quarvel::platform
