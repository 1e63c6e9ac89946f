// The application's start-up on POSIX: its folders under HOME and the XDG variables, the
// desktop's start-at-login entry, and the context thread's stack as pthreads report it.

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/app_core_fixture.h"
#include "platform/environment.h"

namespace quarvel::app {
namespace {

using testing::AppCoreTest;
using testing::field_keys;
using testing::field_of;
using testing::messages_of;

TEST_F(AppCoreTest, SetupLogsTheBannerAndTheBootstrapRecord) {
  struct Case {
    const char* name;
    bool home_resolves;
  };
  for (const Case c : {Case{"app data folder resolves", true}, Case{"no home", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.home_resolves) {
      ASSERT_FALSE(platform::set_env("HOME", ""));
    }
    build_and_start();
    ASSERT_FALSE(HasFatalFailure());
    const auto expected_data = root_ / "home" / ".local/share" / handle().config().identifier;
    const auto expected_logs =
        c.home_resolves ? expected_data / "logs" : root_ / "tmp" / "Quarvel" / "logs";
    EXPECT_TRUE(std::filesystem::is_directory(expected_logs));

    auto logged = records();
    ASSERT_GE(logged.size(), 2u) << ::testing::PrintToString(messages_of(logged));
    EXPECT_EQ(logged[0].message, "*********** Application started ***********\n\n");
    EXPECT_EQ(logged[0].message.size(), 45u);
    EXPECT_TRUE(logged[0].fields.empty());
    const auto& boot = logged[1];
    EXPECT_EQ(boot.message, "Application bootstrap context");
    EXPECT_EQ(field_keys(boot),
              (std::vector<std::string>{"app_name", "app_version", "crate_name", "build_timestamp",
                                        "build_git_commit", "build_git_branch", "build_git_dirty",
                                        "build_profile", "target_os", "system_name", "os_version",
                                        "cpu_arch", "target_arch", "host_name", "os_locale",
                                        "os_timezone", "app_data_dir", "log_dir"}));
    EXPECT_EQ(field_of(boot, "app_name"), "Tessivar");
    EXPECT_EQ(field_of(boot, "app_version"), "0.1.4");
    EXPECT_EQ(field_of(boot, "crate_name"), "Quarvel");
    EXPECT_EQ(field_of(boot, "app_data_dir"),
              c.home_resolves ? expected_data.string() : std::string("Unavailable"));
    EXPECT_EQ(field_of(boot, "log_dir"), expected_logs.string());
    for (const auto& f : boot.fields) EXPECT_EQ(f.quoted, f.key == "build_profile") << f.key;
    const auto dirty = field_of(boot, "build_git_dirty");
    EXPECT_TRUE(dirty == "true" || dirty == "false" || dirty == "unknown") << *dirty;
    const auto timestamp = field_of(boot, "build_timestamp").value_or("");
    EXPECT_FALSE(timestamp.empty());
    EXPECT_EQ(timestamp.find_first_not_of("0123456789"), std::string::npos) << timestamp;

    driver_.reset();
    app_.reset();
  }
}

TEST_F(AppCoreTest, SetupRemovesAnExistingStartAtLoginEntry) {
  build();
  ASSERT_FALSE(HasFatalFailure());
  const auto entry = root_ / "config" / "autostart" / (handle().config().identifier + ".desktop");
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=quarvel\n";
  ASSERT_TRUE(std::filesystem::exists(entry));
  start();
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto context = build_context_on_thread(
      [&]() -> std::expected<std::shared_ptr<const shell::Context>, std::string> {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return make_app_context(assets::embedded_assets());
      });
  ASSERT_NE(context, nullptr);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(context->config().package.crate_name, "Quarvel");
  // The context serves the embedded front end's pages.
  auto page = context->assets().get("/main");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->mime_type.starts_with("text/html"));
}

TEST_F(AppCoreTest, AnUncreatableLogFolderIsLoggedAndSetUpGoesOn) {
  // The data folder's parent is a file, so no folder can be made below it.
  std::filesystem::create_directories(root_ / "home" / ".local");
  std::ofstream(root_ / "home" / ".local" / "share") << "not a folder";
  build_and_start();
  ASSERT_FALSE(HasFatalFailure());
  auto logged = records();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_EQ(logged[0].message, "Failed to create the log folder");
  EXPECT_EQ(messages_of(logged).at(1), kStartBanner);
  EXPECT_TRUE(driver_->tray("quarvel-tray").has_value());
}

}  // namespace
}  // namespace quarvel::app
