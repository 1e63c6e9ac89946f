#pragma once

// The store plugin through the shell's dispatch, on real files: an application of the test's
// own, whose data folder holds nothing else. The identifier is the test's own too, since on
// Windows the data folder is the system's (the user's roaming application data) and only the
// identifier keeps parallel tests apart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "shell/paths.h"
#include "shell/plugins/store.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell::store::testing {

inline std::string read_store_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::set_env("XDG_DATA_HOME", data_.path().string()));
    auto config = StandInContext::default_config();
    config.identifier = "dev.quarvel.store-test." + data_.path().filename().string();
    t_.context = std::make_shared<StandInContext>(config);
    auto app_data = PathResolver(config.identifier).app_data_dir();
    ASSERT_TRUE(app_data) << app_data.error();
    folder_ = *app_data;
    start();
  }

  void TearDown() override {
    // Unsaved changes are written as the application goes; then its folder goes too.
    t_.driver.reset();
    t_.app.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // A fresh application on the same data folder: what a restart of the program sees.
  void start() {
    t_.driver.reset();
    t_.app.reset();
    Builder builder;
    builder.plugin(init());
    auto built = t_.build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    t_.open("main");
  }

  [[nodiscard]] InvokeResult call(const std::string& command, Json args) {
    return t_.driver->invoke_wait("main", "plugin:store|" + command, std::move(args));
  }
  Json ok(const std::string& command, const Json& args) {
    auto r = call(command, args);
    EXPECT_TRUE(r) << command << " " << args.dump() << ": " << r.error().dump();
    return r ? *r : Json();
  }
  std::string fails(const std::string& command, const Json& args) {
    auto r = call(command, args);
    EXPECT_FALSE(r) << command << " " << args.dump();
    return r ? std::string() : r.error().get<std::string>();
  }

  // The application's data folder, where its stores live.
  const std::filesystem::path& folder() const { return folder_; }

  common::testing::TempDir data_{"store-test"};
  std::filesystem::path folder_;
  shell::testing::TestApp t_;
};

}  // namespace quarvel::shell::store::testing
