#include <gtest/gtest.h>

#include <vector>

#include "app/context/tests/wiring/wired_app.h"

namespace quarvel::context::testing {
namespace {

// Windows made without an icon of their own carry the one drawn into the program, whatever
// page they show; a window given its own icon keeps it.
TEST(WindowIcon, WindowsWithoutTheirOwnCarryTheDefaultIcon) {
  WiredApp w;
  w.open("main", shell::WebviewUrl::app("/main"));
  w.open("outside", shell::WebviewUrl::external("https://example.org/"));

  const auto& drawn = default_window_icon();
  const std::vector<std::uint8_t> expected(drawn.rgba.begin(), drawn.rgba.end());
  // The picture is not blank: a clear corner around an opaque centre.
  ASSERT_EQ(expected[3], 0);
  ASSERT_EQ(expected[(16 * Icon::kWidth + 16) * 4 + 3], 255);

  for (const char* label : {"main", "outside"}) {
    SCOPED_TRACE(label);
    auto snap = w.driver->window(label);
    ASSERT_TRUE(snap);
    ASSERT_TRUE(snap->icon);
    EXPECT_EQ(snap->icon->width, 32u);
    EXPECT_EQ(snap->icon->height, 32u);
    EXPECT_EQ(snap->icon->rgba, expected);
  }

  shell::WindowConfig own;
  own.label = "own";
  own.icon = shell::Image{{1, 2, 3, 4}, 1, 1};
  ASSERT_TRUE(w.handle().create_window(own));
  w.driver->pump();
  auto snap = w.driver->window("own");
  ASSERT_TRUE(snap && snap->icon);
  EXPECT_EQ(snap->icon->width, 1u);
  EXPECT_EQ(snap->icon->height, 1u);
  EXPECT_EQ(snap->icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace quarvel::context::testing
