// The shell's cases that rest on Windows: start-at-login as the user's Run value.

// winsock2.h ahead of windows.h: the sockets headers of other tests in the same batch need it.
// clang-format off
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

#include "platform/desktop_registration.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "shell/plugins/autostart.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

TEST(AutostartPlugin, EnableDisableAndIsEnabledThroughTheRunValue) {
  // A name of the test's own: the Run key is the whole prefix's.
  auto config = StandInContext::default_config();
  config.product_name = "Quarvel autostart test " + std::to_string(GetCurrentProcessId());
  testing::TestApp t;
  t.context = std::make_shared<StandInContext>(config);
  Builder b;
  b.plugin(autostart::init());
  ASSERT_TRUE(t.build(std::move(b)));
  t.open("main");
  auto call = [&](const char* command) {
    return t.driver->invoke_wait("main", std::string("plugin:autostart|") + command);
  };
  const InvokeResult done(Json(nullptr));
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(false)));
  EXPECT_EQ(call("disable"), done) << "nothing to remove is no error";
  EXPECT_EQ(call("enable"), done);
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(true)));
  // The value starts this very program, by its absolute path.
  auto exe = platform::process_executable(platform::current_process_id());
  ASSERT_TRUE(exe);
  EXPECT_EQ(platform::start_at_login_command(config.product_name).value_or(std::nullopt),
            "\"" + platform::utf8_from_path(*exe) + "\"");
  // Switched off in the system's start-up settings (an odd first byte beside the value), the
  // value no longer counts; enabling it again clears the mark.
  const std::wstring name(config.product_name.begin(), config.product_name.end());
  const BYTE off[12] = {3};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                            L"StartupApproved\\Run",
                            name.c_str(), REG_BINARY, off, sizeof off),
            ERROR_SUCCESS);
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(false)));
  EXPECT_EQ(call("enable"), done);
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(true)));
  EXPECT_EQ(call("disable"), done);
  EXPECT_EQ(platform::start_at_login_command(config.product_name).value_or("error"), std::nullopt);
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(false)));
}

}  // namespace
}  // namespace quarvel::shell
