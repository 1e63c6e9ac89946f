// The program loads the desktop backend's module only when it was built as the same version: an
// update replaces the program alone, and the module left beside it calls into the program.
#include <gtest/gtest.h>

#include "shell/backends/gtk/gtk_module.h"

namespace quarvel::shell {
namespace {

TEST(DesktopModule, OnlyAModuleOfTheProgramsVersionIsLoaded) {
  auto same = load_desktop_module_at(QUARVEL_FAKE_MODULE_SAME, QUARVEL_PROGRAM_VERSION);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ((*same)(), nullptr);

  auto other = load_desktop_module_at(QUARVEL_FAKE_MODULE_OTHER, QUARVEL_PROGRAM_VERSION);
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().find("is of version 0.0.1-elsewhere, not " QUARVEL_PROGRAM_VERSION),
            std::string::npos)
      << other.error();

  auto unversioned =
      load_desktop_module_at(QUARVEL_FAKE_MODULE_UNVERSIONED, QUARVEL_PROGRAM_VERSION);
  ASSERT_FALSE(unversioned.has_value());
  EXPECT_NE(unversioned.error().find("quarvel_gtk_module_version"), std::string::npos)
      << unversioned.error();

  auto missing = load_desktop_module_at("/nonexistent/libquarvel_gtk.so", QUARVEL_PROGRAM_VERSION);
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace quarvel::shell
