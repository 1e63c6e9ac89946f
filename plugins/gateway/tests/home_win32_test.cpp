// What only Windows can show of the workspace move: a folder spelt in other letters is the same
// folder there, so the checks that keep the workspace out of itself and out of the home hold
// for every spelling.

#include <gtest/gtest.h>

#include "plugins/gateway/src/home.h"
#include "plugins/gateway/src/workspace.h"
#include "plugins/gateway/tests/home_fixture.h"

namespace quarvel::gateway::testing {
namespace {

TEST_F(HomeTest, AWorkspaceSpeltInOtherLettersIsRefusedAsItsOwnFolder) {
  ASSERT_TRUE(prepare_home(folders()).has_value());
  write_file(home() / "workspace" / "a.txt", "A");
  const fs::path shouting = root_ / "HOME" / ".QUARVEL";

  struct Refusal {
    fs::path directory;
    const char* code;
  };
  const Refusal refusals[] = {
      {shouting / "WORKSPACE", "WORKSPACE_SAME_PATH"},
      {shouting / "Workspace" / "deeper", "WORKSPACE_PATH_NESTED"},
      {root_ / "Home", "WORKSPACE_PATH_ANCESTOR"},
      {shouting / "other", "WORKSPACE_PATH_INVALID"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.directory.string());
    auto applied = apply_workspace_directory(folders(), r.directory.string());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().to_string(), r.code);
  }
  EXPECT_FALSE(fs::exists(home() / "workspace" / "deeper"));
  EXPECT_FALSE(fs::exists(home() / "other"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "workspace.json"));
}

}  // namespace
}  // namespace quarvel::gateway::testing
