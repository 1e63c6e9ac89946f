#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/tests/app_core_fixture.h"
#include "plugins/gateway/src/gateway.h"

namespace quarvel::app {
namespace {

using testing::AppCoreTest;
using testing::field_of;
using testing::messages_of;

constexpr const char* kSkip =
    "Gateway async shutdown skipped because the exit request already carries an explicit exit code";

TEST_F(AppCoreTest, ExitWithACodeGoesThroughWithoutTheGateway) {
  build_and_start();
  ASSERT_FALSE(HasFatalFailure());
  records();
  std::atomic<int> exit_started{0};
  handle().listen("app-exit-started", [&](const shell::Event&) { ++exit_started; });

  handle().exit(3);
  driver_->pump();
  EXPECT_EQ(app_->exit_code(), 3);
  auto logged = records();
  ASSERT_EQ(messages_of(logged),
            (std::vector<std::string>{"Exit requested", kSkip,
                                      "Application exiting; running final cleanup hooks"}));
  EXPECT_EQ(field_of(logged[0], "code"), "3");
  EXPECT_EQ(field_of(logged[1], "code"), "3");
  EXPECT_EQ(exit_started, 0);
}

TEST_F(AppCoreTest, ExitWithoutACodeWaitsForTheGatewayShutdown) {
  build_and_start();
  ASSERT_FALSE(HasFatalFailure());
  records();
  std::atomic<int> exit_started{0};
  handle().listen("app-exit-started", [&](const shell::Event&) { ++exit_started; });

  handle().request_exit();
  // Held back: the loop goes on until the gateway's own request with code 0 passes.
  EXPECT_FALSE(app_->exit_code().has_value());
  auto first = records();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].message, "Exit requested");
  EXPECT_EQ(field_of(first[0], "code"), kNoExitCode);
  EXPECT_EQ(first[1].message, "Gateway shutdown decision for exit request");
  EXPECT_EQ(field_of(first[1], "shutdown_started"), "true");
  EXPECT_EQ(field_of(first[1], "prevent_exit"), "true");
  EXPECT_EQ(exit_started, 1);

  ASSERT_TRUE(driver_->pump_until([&] { return app_->exit_code().has_value(); }));
  EXPECT_EQ(app_->exit_code(), 0);
  auto rest = records();
  EXPECT_EQ(messages_of(rest),
            (std::vector<std::string>{"Exit requested", kSkip,
                                      "Application exiting; running final cleanup hooks"}));
  EXPECT_EQ(field_of(rest.at(0), "code"), "0");
}

TEST_F(AppCoreTest, ASecondExitRequestDuringTheShutdownGoesThroughOnce) {
  build_and_start();
  ASSERT_FALSE(HasFatalFailure());
  records();
  handle().request_exit();  // starts the shutdown; its exit request is queued, not yet pumped
  handle().request_exit();
  EXPECT_EQ(app_->exit_code(), 0);
  driver_->pump();  // the gateway's late request finds the exit done

  auto logged = records();
  std::vector<std::pair<std::string, std::string>> decisions;
  int exiting = 0;
  for (const auto& r : logged) {
    if (r.message == "Gateway shutdown decision for exit request")
      decisions.emplace_back(*field_of(r, "shutdown_started"), *field_of(r, "prevent_exit"));
    if (r.message == "Application exiting; running final cleanup hooks") ++exiting;
  }
  EXPECT_EQ(decisions, (std::vector<std::pair<std::string, std::string>>{{"true", "true"},
                                                                         {"false", "false"}}));
  EXPECT_EQ(exiting, 1);
}

TEST_F(AppCoreTest, QuitInTheTrayAsksOnceAndEndsWithCodeZero) {
  build_and_start();
  ASSERT_FALSE(HasFatalFailure());
  std::atomic<int> requests{0}, exit_started{0};
  handle().listen("app-request-exit", [&](const shell::Event&) { ++requests; });
  handle().listen("app-exit-started", [&](const shell::Event&) { ++exit_started; });

  ASSERT_TRUE(driver_->click_tray_menu_item("quarvel-tray", "quarvel_tray_quit").has_value());
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(exit_started, 1);
  auto tray_records = records(trayv2::kExtTarget);
  EXPECT_EQ(tray_records.size(), 1u);
  for (const auto& r : tray_records)
    EXPECT_EQ(r.message, "[Tray] Quit was requested from the tray; emitting app-request-exit");

  ASSERT_TRUE(driver_->pump_until([&] { return app_->exit_code().has_value(); }));
  EXPECT_EQ(app_->exit_code(), 0);
}

TEST_F(AppCoreTest, TheShutdownWatchdogFiresAfterItsDelay) {
  build(std::chrono::milliseconds(30));
  ASSERT_FALSE(HasFatalFailure());
  start();
  records(gateway::kLibTarget);
  EXPECT_TRUE(gateway::on_exit_requested(handle()));
  EXPECT_FALSE(gateway::on_exit_requested(handle()));
  // The watchdog is not cancelled by the shutdown's own exit: it always has its say.
  ASSERT_TRUE(driver_->pump_until([&] {
    for (const auto& r : capture_->take_records(gateway::kLibTarget))
      if (r.message.starts_with("[Gateway] App shutdown is still blocked after timeout; forcing "
                                "exit: timeout_ms=30"))
        return true;
    return false;
  }));
}

}  // namespace
}  // namespace quarvel::app
