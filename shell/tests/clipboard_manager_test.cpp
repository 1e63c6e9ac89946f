// The clipboard plugin through the shell's dispatch, on the headless backend's clipboard.

#include <gtest/gtest.h>

#include "shell/plugins/ready_made.h"
#include "shell/tests/fixture.h"
#include "shell/tests/tiny_png.h"

namespace quarvel::shell {
namespace {

// Sends the clipboard plugin's commands to a headless application and checks both sides of them:
// what a write leaves on the driver's clipboard, and what a read makes of contents the test put
// there. The fixture registers the plugin and opens the window `main`, from whose page the
// commands are sent. An image that is read comes back as a resource id, which the image plugin's
// commands then take to give its size and pixels.
class ClipboardManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder builder;
    builder.plugin(*plugins::clipboard_manager());
    auto built = t_.build(std::move(builder));
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise work
    // with an application that was never built.
    ASSERT_TRUE(built) << built.error();
    t_.open("main");
  }
  InvokeResult call(const std::string& command, Json args) {
    return t_.driver->invoke_wait("main", command, std::move(args));
  }
  testing::TestApp t_;
};

TEST_F(ClipboardManagerTest, WrittenTextIsOfferedInEveryTextTarget) {
  // An image lies there first, so that a write which merely added text beside it would show.
  t_.driver->set_clipboard({{"image/png", "old"}});
  auto r = call("plugin:clipboard-manager|write_text", {{"text", "h\u00e9llo\nworld"}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, Json(nullptr));
  auto clip = t_.driver->clipboard();
  EXPECT_FALSE(clip.contains("image/png")) << "the earlier contents are replaced";
  for (const char* target : {"text/plain;charset=utf-8", "UTF8_STRING"})
    EXPECT_EQ(clip[target], "h\u00e9llo\nworld") << target;

  auto missing = call("plugin:clipboard-manager|write_text", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `text` for command `write_text`: command write_text missing required "
            "key text");
}

TEST_F(ClipboardManagerTest, ReadImageGivesThePageAnImage) {
  const auto& png = testing::kTinyPng;
  t_.driver->set_clipboard({{"image/png", std::string(png.begin(), png.end())}});
  auto rid = call("plugin:clipboard-manager|read_image", Json::object());
  ASSERT_TRUE(rid) << rid.error().dump();
  ASSERT_TRUE(rid->is_number_unsigned());
  auto size = call("plugin:image|size", {{"rid", *rid}});
  ASSERT_TRUE(size) << size.error().dump();
  EXPECT_EQ(*size, (Json{{"width", 3}, {"height", 2}}));
  auto rgba = call("plugin:image|rgba", {{"rid", *rid}});
  ASSERT_TRUE(rgba) << rgba.error().dump();
  // The pixels are binary JSON, which does not compare equal to an array of the same numbers.
  EXPECT_EQ(*rgba, Json::binary(testing::kTinyPngRgba));
}

TEST_F(ClipboardManagerTest, ReadImageFailsClearlyWithoutAnImage) {
  struct Case {
    std::map<std::string, std::string> clipboard;
    std::string error_start;
  };
  for (const auto& c :
       {Case{{}, "the clipboard holds no image"},
        Case{{{"UTF8_STRING", "text only"}}, "the clipboard holds no image"},
        Case{{{"image/png", "not a png"}}, "the clipboard's image cannot be read"}}) {
    t_.driver->set_clipboard(c.clipboard);
    auto r = call("plugin:clipboard-manager|read_image", Json::object());
    ASSERT_FALSE(r);
    // Just the start is compared, so a reason that follows it may be worded freely.
    EXPECT_TRUE(r.error().get<std::string>().starts_with(c.error_start)) << r.error().dump();
  }
}

}  // namespace
}  // namespace quarvel::shell
