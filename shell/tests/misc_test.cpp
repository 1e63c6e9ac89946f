/*
 * Exercises accelerator parsing, the deep-link plugin, registration of the ready-made plugins and
 * PNG decoding. The plugin cases share one path: plugins go into a Builder, the Builder is moved
 * into a TestApp's build, and the plugin is then observed through its managed state or through
 * commands invoked from the "main" window. A failed build ends the case at once, because every
 * later step needs the built application. The parsing and decoding cases call their function
 * directly and need no application.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/menu.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/ready_made.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

using testing::TestApp;

TEST(Accelerator, ParsesTheMenuForms) {
  struct Case {
    const char* text;
    std::optional<Accelerator> expected;
  };
  // A trailing plus is the key only when another plus separates it from the modifier: "Ctrl++"
  // gives ctrl with "Plus", while "Ctrl+" has no key and fails. Letters come back in upper case,
  // and a second key, an unknown modifier or F25 makes the whole text invalid.
  const Case cases[] = {
      {"CmdOrCtrl+,", Accelerator{.ctrl = true, .key = "Comma"}},
      {"cmd+q", Accelerator{.super = true, .key = "Q"}},
      {"Ctrl+Shift+F5", Accelerator{.ctrl = true, .shift = true, .key = "F5"}},
      {"alt+Space", Accelerator{.alt = true, .key = "Space"}},
      {"Ctrl++", Accelerator{.ctrl = true, .key = "Plus"}},
      {"q", Accelerator{.key = "Q"}},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Hyper+Q", std::nullopt},
      {"Ctrl+Q+W", std::nullopt},
      {"Ctrl+F25", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_accelerator(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(DeepLink, PicksTheApplicationsLinksFromTheArguments) {
  TestApp t;
  Builder b;
  b.plugin(deep_link::init());
  ASSERT_TRUE(t.build(std::move(b)));
  t.open("main");
  auto& dl = t.handle().state<deep_link::DeepLink>();
  std::vector<Json> payloads;
  dl.on_open_url([&](const Event& e) { payloads.push_back(e.payload); });

  // Both links of one start arrive together in a single event, in argument order and with their
  // spelling kept. The scheme matches regardless of case, and the https address is passed over.
  dl.handle_cli_arguments(
      {"/usr/bin/quarvel", "quarvel://open?x=1", "--flag", "https://x.org", "QUARVEL://second"});
  dl.handle_cli_arguments({"/usr/bin/quarvel"});
  // The first argument is the program's path and is skipped even when it looks like a link, so
  // neither this call nor the one before it raises an event.
  dl.handle_cli_arguments({"quarvel://program-path-is-not-a-link"});
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], (Json{"quarvel://open?x=1", "QUARVEL://second"}));
  ASSERT_EQ(t.driver->received("main").size(), 1u);
  EXPECT_EQ(t.driver->received("main")[0].name, "deep-link://new-url");
}

TEST(DeepLink, AFirstStartWithALinkHasItAsTheCurrentLink) {
  for (const auto& [args, current] : std::vector<std::pair<std::vector<std::string>, Json>>{
           {{"/usr/bin/quarvel", "quarvel://auth?code=1"}, Json{"quarvel://auth?code=1"}},
           {{"/usr/bin/quarvel", "--minimized"}, Json(nullptr)},
       }) {
    TestApp t;
    Builder b;
    b.plugin(deep_link::init({.args = args}));
    ASSERT_TRUE(t.build(std::move(b)));
    t.open("main");
    EXPECT_EQ(t.driver->invoke_wait("main", "plugin:deep-link|get_current"), InvokeResult(current));
  }
}

TEST(DeepLink, SchemesComeFromTheConfiguration) {
  TestApp t;
  // The configured list stands alone: the result is exactly "other", without the quarvel scheme
  // the cases above accept.
  t.context->set_plugin_config("deep-link", Json{{"desktop", {{"schemes", {"other"}}}}});
  Builder b;
  b.plugin(deep_link::init());
  ASSERT_TRUE(t.build(std::move(b)));
  EXPECT_EQ(t.handle().state<deep_link::DeepLink>().schemes(), std::vector<std::string>{"other"});
}

TEST(ReadyMade, RegisteredPluginsAnswerNotFound) {
  TestApp t;
  Builder b;
  // Elements of a braced list are const, so the loop variable is a copy, and that copy is what
  // gets moved.
  for (auto p :
       {plugins::dialog(), plugins::store(), plugins::os(), plugins::opener(), plugins::updater(),
        plugins::window_state(), plugins::clipboard_manager(), plugins::shell(), plugins::http(),
        plugins::process(), plugins::global_shortcut(), plugins::prevent_default()})
    b.plugin(std::move(p));
  ASSERT_TRUE(t.build(std::move(b)));
  t.open("main");
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:os|hostname"),
            InvokeResult(std::unexpected(Json("Command hostname not found"))));
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:clipboard-manager|read_text"),
            InvokeResult(std::unexpected(Json("Command read_text not found"))));
}

TEST(Image, DecodesPngAndRefusesGarbage) {
  // A 1x1 red RGBA PNG.
  const std::vector<std::uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
      0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto img = Image::from_png(png);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 1u);
  // One pixel of four channels gives 1 * 1 * 4 = 4 bytes, red first.
  EXPECT_EQ(img->rgba.size(), 4u);
  EXPECT_EQ(img->rgba[0], 0xff);
  EXPECT_FALSE(Image::from_png(std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quarvel::shell
