#include <gtest/gtest.h>

#include "app/context/tests/built_context.h"
#include "app/context/tests/wiring/folders_fixture.h"

namespace quarvel::context::testing {
namespace {

TEST_F(Folders, AssetScopeAdmitsTheDownloadFolderAtAnyDepth) {
  // The download folder is named in the user-dirs file on POSIX, and exists in the profile on
  // Windows.
  fs::create_directories(home / "Downloads");
  auto f = folders("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  ASSERT_EQ(f.resolve("$DOWNLOAD"), home / "Downloads");
  const auto& scope = built_context().config.asset_protocol.scope;
  const fs::path outside = fs::canonical(temp.path()) / "outside";
  const std::pair<fs::path, bool> cases[] = {
      {home / "Downloads" / "a.png", true},
      {home / "Downloads" / ".cache" / "x" / "b.png", true},
      {home / ".hidden", true},  // "$HOME/*"
      {outside / "a.png", false},
      {home / "Downloads" / ".." / ".." / "outside" / "a.png", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(scope.allows(path, f), allowed) << path;
}

}  // namespace
}  // namespace quarvel::context::testing
