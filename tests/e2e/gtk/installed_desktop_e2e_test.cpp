// An installed program on a desktop: quarvel installed with cmake --install for one user runs
// under Xvfb, and a quarvel: link handed to the desktop's opener (xdg-open, as a browser does)
// starts the installed launcher, whose second start hands the link to the running instance.

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/gtk/xvfb.h"
#include "tests/e2e/quarvel_process.h"

namespace {

using namespace quarvel::e2e;
using namespace std::chrono_literals;

class InstalledDesktop : public QuarvelProcessTest {};

TEST_F(InstalledDesktop, AQuarvelLinkOpenedOnTheDesktopReachesTheRunningInstance) {
  auto display = Xvfb::start_once();
  if (!display) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  std::string xdg_open = command_output("command -v xdg-open");
  if (xdg_open.empty()) GTEST_SKIP() << "xdg-utils is not installed (scripts/install-deps)";
  xdg_open.pop_back();  // the line's end

  // The user's own prefix, where the desktop looks for the user's launchers.
  const fs::path prefix = root_ / "home" / ".local";
  const std::string installed =
      command_output("'" QUARVEL_CMAKE "' --install '" QUARVEL_BUILD_DIR "' --prefix '" +
                     prefix.string() + "' >/dev/null 2>&1 && echo ok");
  ASSERT_EQ(installed, "ok\n");
  program_ = (prefix / "bin" / "quarvel").string();

  // The session of a desktop without a desktop environment of its own: the generic opener.
  const std::vector<std::string> desktop = {
      "DISPLAY=" + *display,
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quarvel-e2e-bus",
      "DESKTOP_SESSION=",
      "KDE_FULL_SESSION=",
      "GNOME_DESKTOP_SESSION_ID=",
      "BROWSER=/bin/false"};
  auto first = spawn("first", {}, desktop);
  ASSERT_TRUE(eventually(
      [&] {
        return first->stdout_text().find("Application bootstrap context") != std::string::npos;
      },
      60s))
      << first->stdout_text() << first->stderr_text();
  EXPECT_NE(first->stdout_text().find("Using the desktop backend"), std::string::npos)
      << "the installed program loads its desktop module: " << first->stdout_text();

  auto opener = spawn("xdg-open", {"quarvel://open?from=desktop"}, desktop, xdg_open);
  EXPECT_EQ(opener->wait(30s), 0) << opener->stdout_text() << opener->stderr_text();
  EXPECT_TRUE(eventually(
      [&] {
        return first->stdout_text().find("Deep link received url=quarvel://open?from=desktop") !=
               std::string::npos;
      },
      30s))
      << first->stdout_text();
  EXPECT_NE(first->stdout_text().find("Secondary instance redirected to the primary instance"),
            std::string::npos);

  ASSERT_EQ(::kill(first->pid, SIGTERM), 0);
  EXPECT_EQ(first->wait(30s), 0) << first->stderr_text();
}

}  // namespace
