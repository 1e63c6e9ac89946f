#pragma once

// The gateway's folders in the test's own tree, for the tests of the home and the workspace.

#include "plugins/gateway/src/paths.h"
#include "plugins/gateway/tests/gateway_fixture.h"

namespace quarvel::gateway::testing {

class HomeTest : public GatewayTest {
 protected:
  fs::path home() const { return root_ / "home" / ".quarvel"; }
  GatewayFolders folders() const {
    FolderOverrides o;
    o.profile_dir = root_ / "home";
    o.resource_dir = root_ / "app";
    o.app_data_dir = root_ / "data";
    return GatewayFolders(shell::WeakAppHandle(app_->handle()), o);
  }
};

}  // namespace quarvel::gateway::testing
