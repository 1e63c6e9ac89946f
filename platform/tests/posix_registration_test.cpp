// On POSIX desktops the start-up entry and the link handler are desktop entries the shell
// writes itself; the registry-style service says so rather than pretending.

#include <gtest/gtest.h>

#include "platform/desktop_registration.h"

namespace quarvel::platform {
namespace {

TEST(PosixDesktopRegistration, EveryCallAnswersNotSupported) {
  const auto not_supported = std::make_error_code(std::errc::not_supported);
  EXPECT_EQ(set_start_at_login("q", "/bin/q", {}).error(), not_supported);
  EXPECT_EQ(remove_start_at_login("q").error(), not_supported);
  EXPECT_EQ(start_at_login_command("q").error(), not_supported);
  EXPECT_EQ(register_url_scheme("quarvel", "/bin/q", "Quarvel").error(), not_supported);
  EXPECT_EQ(unregister_url_scheme("quarvel").error(), not_supported);
  EXPECT_EQ(url_scheme_command("quarvel").error(), not_supported);
}

}  // namespace
}  // namespace quarvel::platform
