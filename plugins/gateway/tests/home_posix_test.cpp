// What only a POSIX system lets a test show of the workspace move: links stay behind. (Wine
// creates no links, and Windows only with a privilege.)

#include <gtest/gtest.h>

#include "plugins/gateway/src/home.h"
#include "plugins/gateway/src/workspace.h"
#include "plugins/gateway/tests/home_fixture.h"

namespace quarvel::gateway::testing {
namespace {

TEST_F(HomeTest, AWorkspaceMoveLeavesLinksBehind) {
  ASSERT_TRUE(prepare_home(folders()).has_value());
  const fs::path ws = home() / "workspace";
  write_file(ws / "a.txt", "A");
  write_file(root_ / "outside" / "secret.txt", "S");
  fs::create_symlink(root_ / "nowhere", ws / "dangling");
  fs::create_directory_symlink(root_ / "outside", ws / "folder-link");

  const fs::path target = root_ / "moved";
  auto applied = apply_workspace_directory(folders(), target.string());
  ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
  EXPECT_EQ(applied->copied_files, 1u);
  EXPECT_EQ(read_file(target / "a.txt"), "A");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dangling")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "folder-link")));
  EXPECT_EQ(capture_->matching(kWorkspaceTarget, "Skipped non-regular workspace entry").size(), 2u);
}

}  // namespace
}  // namespace quarvel::gateway::testing
