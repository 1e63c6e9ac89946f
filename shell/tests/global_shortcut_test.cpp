// Global shortcuts: their text form, and the plugin through the shell's dispatch with the
// headless backend's keyboard.

#include <gtest/gtest.h>

#include "shell/plugins/ready_made.h"
#include "shell/shortcut.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

// The canonical text lists modifiers in one order, shift, control, alt, super, however they were
// typed, and names the key by its code, so texts can be compared for equality once parsed.
TEST(Shortcut, SpellingsOfOneShortcutAgree) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // For " Ctrl + Alt + Up " the spaces around each part are dropped, Ctrl becomes control and Up
  // becomes ArrowUp. A lone letter or digit gains its prefix, as 7 does in Digit7. In "Ctrl+-" the
  // minus is the key, not a separator.
  for (const auto& c :
       {Case{"CommandOrControl+Shift+K", "shift+control+KeyK"},
        Case{"shift+cmdorctrl+keyk", "shift+control+KeyK"},
        Case{" Ctrl + Alt + Up ", "control+alt+ArrowUp"}, Case{"Super+Space", "super+Space"},
        Case{"Meta+Option+f12", "alt+super+F12"}, Case{"F24", "F24"},
        Case{"Control+7", "control+Digit7"}, Case{"Shift+Digit0", "shift+Digit0"},
        Case{"Ctrl+-", "control+Minus"}, Case{"Alt+Return", "alt+Enter"}}) {
    auto s = parse_shortcut(c.text);
    // Stops here on a refusal, because the next line dereferences the result. The streamed
    // s.error() is evaluated only when the check fails, so it is not read on a success.
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->canonical(), c.canonical) << c.text;
  }
}

TEST(Shortcut, MalformedTextsAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Empty parts count: "Ctrl++A" splits into Ctrl, nothing and A. Function keys run from F1 to
  // F24, so F0 and F25 fall just outside. An unrecognised word such as Hyper is reported as a key,
  // not as a bad modifier.
  for (const auto& c :
       {Case{"", "an empty part"}, Case{"Ctrl+", "an empty part"}, Case{"Ctrl++A", "an empty part"},
        Case{"Ctrl+A+B", "more than one key"}, Case{"Ctrl+Control+A", "a modifier given twice"},
        Case{"Hyper+A", "unknown key \"Hyper\""}, Case{"F25", "unknown key"},
        Case{"F0", "unknown key"}, Case{"Ctrl+Shift", "no key"}, Case{"KeyAB", "unknown key"}}) {
    auto s = parse_shortcut(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().starts_with("invalid shortcut \"" + std::string(c.text) + "\""))
        << s.error();
    // Searched for anywhere in the message, since several cases give only the start of the reason.
    EXPECT_NE(s.error().find(c.reason), std::string::npos) << s.error();
  }
}

class GlobalShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder builder;
    // The plugin must be on the builder before build; a fatal failure further down in SetUp keeps
    // the test body from running.
    builder.plugin(*plugins::global_shortcut());
    auto built = t_.build(std::move(builder));
    ASSERT_TRUE(built) << built.error();
    t_.open("main");
  }
  InvokeResult call(const std::string& command, Json args) {
    return t_.driver->invoke_wait("main", "plugin:global-shortcut|" + command, std::move(args));
  }
  // The handler argument is an object holding a channel number; presses arrive as messages on that
  // channel of the main page.
  [[nodiscard]] InvokeResult register_on(std::vector<std::string> shortcuts, int channel) {
    return call("register",
                {{"shortcuts", shortcuts}, {"handler", {{"__quarvelChannel", channel}}}});
  }
  bool registered(const std::string& shortcut) {
    auto r = call("is_registered", {{"shortcut", shortcut}});
    // Records a failure when the query itself is refused. Without it the false returned below
    // would let an EXPECT_FALSE caller pass for the wrong reason.
    EXPECT_TRUE(r) << r.error().dump();
    return r && *r == Json(true);
  }
  std::vector<Json> heard(int channel) {
    // Pending work is run first, so that messages already sent have reached the page before they
    // are read.
    t_.driver->pump();
    return t_.driver->channel_messages("main", static_cast<std::uint64_t>(channel));
  }
  testing::TestApp t_;
};

TEST_F(GlobalShortcutTest, PressesReachTheChannelOfTheRegisteringPage) {
  auto r = register_on({"CommandOrControl+Shift+K", "Alt+F5"}, 7);
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_TRUE(registered("ctrl+shift+k")) << "another spelling of the same shortcut";
  EXPECT_TRUE(registered("Alt+F5"));
  EXPECT_FALSE(registered("Alt+F6"));

  EXPECT_TRUE(t_.driver->press_shortcut("Control+Shift+KeyK"));
  EXPECT_TRUE(t_.driver->press_shortcut("Alt+F5"));
  EXPECT_TRUE(t_.driver->press_shortcut("Control+Shift+KeyK"));
  EXPECT_FALSE(t_.driver->press_shortcut("Shift+K"));
  // The message repeats the spelling used at registration, not the canonical text or the one given
  // to press_shortcut.
  const Json k = {{"shortcut", "CommandOrControl+Shift+K"}, {"state", "Pressed"}};
  const Json f5 = {{"shortcut", "Alt+F5"}, {"state", "Pressed"}};
  EXPECT_EQ(heard(7), (std::vector<Json>{k, f5, k}));
}

TEST_F(GlobalShortcutTest, RegisteringIsAllOrNothing) {
  ASSERT_TRUE(register_on({"Ctrl+Shift+K"}, 1));
  // F1 is new but the second entry is the shortcut held above in other letter case, so the whole
  // batch fails and the error quotes the text as sent.
  auto twice = register_on({"F1", "ctrl+shift+k"}, 2);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "the shortcut \"ctrl+shift+k\" is already registered");
  EXPECT_FALSE(registered("F1")) << "the batch's first grab is released";
  EXPECT_FALSE(t_.driver->press_shortcut("F1"));

  t_.driver->fail_requests("grab_shortcut", "BadAccess");
  auto held = register_on({"F2"}, 3);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "cannot register the shortcut \"F2\": BadAccess");
  EXPECT_FALSE(registered("F2"));
  // Lets grabs succeed again, so the refusals below come from the arguments alone.
  t_.driver->fail_requests("grab_shortcut", std::nullopt);

  auto bad = register_on({"F3", "Ctrl+Nope"}, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid shortcut \"Ctrl+Nope\": unknown key \"Nope\"");
  EXPECT_FALSE(registered("F3"));
  auto no_channel = call("register", {{"shortcuts", {"F4"}}, {"handler", "x"}});
  ASSERT_FALSE(no_channel);
  EXPECT_FALSE(registered("F4"));
}

TEST_F(GlobalShortcutTest, UnregisteredShortcutsNoLongerFire) {
  ASSERT_TRUE(register_on({"Ctrl+1", "Ctrl+2", "Ctrl+3"}, 5));
  // Another spelling releases Ctrl+1, and F9, which was not registered, does not make the call
  // fail.
  ASSERT_TRUE(call("unregister", {{"shortcuts", {"control+digit1", "F9"}}}));
  EXPECT_FALSE(registered("Ctrl+1"));
  EXPECT_FALSE(t_.driver->press_shortcut("Ctrl+1"));
  EXPECT_TRUE(registered("Ctrl+2"));
  ASSERT_TRUE(call("unregister_all", Json::object()));
  for (const char* s : {"Ctrl+2", "Ctrl+3"}) {
    EXPECT_FALSE(registered(s)) << s;
    EXPECT_FALSE(t_.driver->press_shortcut(s)) << s;
  }
  EXPECT_TRUE(heard(5).empty());
  // Free again for whoever asks next.
  EXPECT_TRUE(register_on({"Ctrl+2"}, 6));
}

TEST_F(GlobalShortcutTest, APageThatGoesAwayReleasesItsShortcuts) {
  t_.open("other");
  ASSERT_TRUE(register_on({"Ctrl+F1"}, 1));
  // Invoked directly because the fixture's helpers call from the main page, and this shortcut has
  // to belong to the other one.
  ASSERT_TRUE(t_.driver->invoke_wait(
      "other", "plugin:global-shortcut|register",
      Json{{"shortcuts", {"Ctrl+F2"}}, {"handler", {{"__quarvelChannel", 2}}}}));

  // A new document of the main window: its shortcut is free, the other page's is kept.
  ASSERT_TRUE(t_.handle().get_window("main")->navigate(t_.handle().app_url("/main")));
  t_.driver->pump();
  EXPECT_FALSE(registered("Ctrl+F1"));
  EXPECT_FALSE(t_.driver->press_shortcut("Ctrl+F1"));
  // Asked from the main page about the other page's shortcut: the answer covers the application,
  // not just the caller.
  EXPECT_TRUE(registered("Ctrl+F2"));
  EXPECT_TRUE(register_on({"Ctrl+F1"}, 3)) << "the new document may take it again";

  ASSERT_TRUE(t_.handle().get_window("other")->destroy());
  t_.driver->pump();
  EXPECT_FALSE(registered("Ctrl+F2"));
  EXPECT_FALSE(t_.driver->press_shortcut("Ctrl+F2"));
  EXPECT_TRUE(registered("Ctrl+F1"));
  EXPECT_TRUE(t_.driver->press_shortcut("Ctrl+F1"));
  // One message only: the press tried before this registration found no shortcut to fire.
  EXPECT_EQ(heard(3).size(), 1u);
}

}  // namespace
}  // namespace quarvel::shell
