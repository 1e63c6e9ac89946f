/*
 * Checks how a page's command is admitted, routed and answered, down to the exact error texts that
 * pages receive. The fixture builds an application with an allow list, two plugins, an application
 * handler, a main page and a remote page beside it. Its tests send commands through the headless
 * driver, which carries them past the access check to a handler and waits for the answer. The
 * later tests take the pieces singly: the caller's identity, the one-answer rule of a responder,
 * and argument decoding on invokes made by hand.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/args.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

using testing::TestApp;

// Plugins as the application registers them: "misc" handles md5_hash (answered from a task)
// and is_online; "helloworld" handles ping.
class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list and the handlers differ on purpose. audio_exist and nosuch are admitted but nothing
    // handles them, while is_online is handled but not admitted, so "not found" and "not allowed"
    // can each be provoked.
    t.context->allow_only({"plugin:misc|md5_hash", "plugin:misc|audio_exist",
                           "plugin:helloworld|ping", "plugin:nosuch|thing"});
    PluginSpec misc{.name = "misc"};
    misc.invoke_handler = [](Invoke& inv) {
      if (inv.command() == "md5_hash") {
        // The task takes its own copy of the invoke, because the handler's reference need not last
        // until the task runs.
        inv.app().spawn([inv] {
          auto text = args::get<std::string>(inv, "text");
          // Returns after rejecting, so that a missing or mistyped text does not go on to the
          // dereference below.
          if (!text) return inv.reject(text.error());
          inv.resolve("md5:" + *text);
        });
        // True means the command was taken, not that it has been answered; the task may answer
        // later. Returning false leads to the "not found" text.
        return true;
      }
      if (inv.command() == "is_online") {
        inv.resolve(true);
        return true;
      }
      return false;
    };
    PluginSpec hello{.name = "helloworld"};
    hello.invoke_handler = [](Invoke& inv) {
      if (inv.command() != "ping") return false;
      inv.resolve("pong");
      return true;
    };
    Builder b;
    b.plugin(*Plugin::create(misc)).plugin(*Plugin::create(hello));
    // Receives commands without a plugin prefix, such as frontend_log.
    b.invoke_handler([](Invoke& inv) {
      if (inv.command() != "frontend_log") return false;
      inv.resolve(nullptr);
      return true;
    });
    ASSERT_TRUE(t.build(std::move(b)));
    t.open("main");
    // An external page inside the main window, so that page origin, and not the window, decides
    // what is refused. It can only be added once main is open.
    WebviewConfig remote;
    remote.label = "prismark-browser-content-x";
    remote.url = WebviewUrl::external("https://example.org/");
    ASSERT_TRUE(t.handle().get_window("main")->add_child(remote));
  }
  TestApp t;
};

TEST_F(Ipc, RoutesAndAnswersWithTheExactTexts) {
  struct Case {
    const char* webview;
    const char* command;
    Json args;
    InvokeResult expected;
  };
  // Errors travel as JSON, so an expected failure is a JSON string compared in full.
  auto err = [](const char* s) { return InvokeResult(std::unexpected(Json(s))); };
  // Names are matched exactly, with no trimming or case folding: "frontend_log " keeps its space,
  // which leaves two spaces before "not found". On the application's own page bare commands need
  // no entry in the list, so "Frontend_log" is not found rather than not allowed. "plugin:misc",
  // with no bar, is refused by its whole text.
  const Case cases[] = {
      {"main", "plugin:helloworld|ping", {{"any", 1}}, Json("pong")},
      {"main", "plugin:misc|md5_hash", {{"text", "a"}}, Json("md5:a")},
      {"main", "frontend_log", Json::object(), Json(nullptr)},
      // Admitted but not handled: the name after the bar.
      {"main", "plugin:misc|audio_exist", Json::object(), err("Command audio_exist not found")},
      // Handled but not admitted: the whole text.
      {"main", "plugin:misc|is_online", Json::object(),
       err("Command plugin:misc|is_online not allowed by ACL")},
      {"main", "plugin:helloworld|Ping", Json::object(),
       err("Command plugin:helloworld|Ping not allowed by ACL")},
      {"main", "plugin:nosuch|thing", Json::object(), err("Command thing not found")},
      {"main", "Frontend_log", Json::object(), err("Command Frontend_log not found")},
      {"main", "frontend_log ", Json::object(), err("Command frontend_log  not found")},
      {"main", "plugin:misc", Json::object(), err("Command plugin:misc not allowed by ACL")},
      // Argument errors come from the decoder inside the task.
      {"main", "plugin:misc|md5_hash", Json::object(),
       err("invalid args `text` for command `md5_hash`: command md5_hash missing required key "
           "text")},
      {"main",
       "plugin:misc|md5_hash",
       {{"text", 5}},
       err("invalid args `text` for command `md5_hash`: invalid type: integer `5`, expected a "
           "string")},
      // A remote page reaches nothing, bare commands included.
      {"prismark-browser-content-x", "plugin:helloworld|ping", Json::object(),
       err("Command plugin:helloworld|ping not allowed by ACL")},
      {"prismark-browser-content-x", "frontend_log", Json::object(),
       err("Command frontend_log not allowed by ACL")},
  };
  // The whole result is compared, so an answer where an error was due fails, and the other way
  // round.
  for (const auto& c : cases) {
    EXPECT_EQ(t.driver->invoke_wait(c.webview, c.command, c.args), c.expected)
        << c.webview << " " << c.command << " " << c.args.dump();
  }
}

TEST_F(Ipc, PagesOnLookAlikeOriginsAreNotTheApplicationsOwn) {
  // Each of these URLs begins with the application's origin text, but names another host, a
  // port or a user: none of them is served from the embedded assets.
  const char* look_alikes[] = {
      "http://quarvel.localhost.evil.example/",
      "http://quarvel.localhostevil.example/main",
      "http://quarvel.localhost:8080/main",
      "http://quarvel.localhost@evil.example/",
  };
  int n = 0;
  for (const char* url : look_alikes) {
    WebviewConfig page;
    // The counter gives each page its own label, look-alike-0 to look-alike-3, by which the driver
    // addresses it below.
    page.label = "look-alike-" + std::to_string(n++);
    page.url = WebviewUrl::external(url);
    ASSERT_TRUE(t.handle().get_window("main")->add_child(page)) << url;
    // One listed plugin command and one bare command. Both succeed from the main page, so a
    // refusal here can only be due to the page.
    for (const char* command : {"plugin:helloworld|ping", "frontend_log"}) {
      EXPECT_EQ(t.driver->invoke_wait(page.label, command, Json::object()),
                InvokeResult(std::unexpected(
                    Json(std::string("Command ") + command + " not allowed by ACL"))))
          << url << " " << command;
    }
  }
  // The application's own page, for contrast.
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:helloworld|ping", Json::object()),
            InvokeResult(Json("pong")));
}

TEST(IpcCaller, ComesFromTheNativeSide) {
  // Declared before the application, so it outlives the handler that writes to it by reference. It
  // is read only after invoke_wait has returned.
  Caller seen;
  Builder b;
  b.invoke_handler([&](Invoke& inv) {
    seen = inv.caller();
    inv.resolve(nullptr);
    return true;
  });
  TestApp t;
  ASSERT_TRUE(t.build(std::move(b)));
  // The path and query are there to show that neither ends up in the origin checked below.
  t.open("main", WebviewUrl::app("/main?tab=about"));
  ASSERT_TRUE(t.driver->invoke_wait("main", "x"));
  EXPECT_EQ(seen.window_label, "main");
  EXPECT_EQ(seen.webview_label, "main");
  EXPECT_EQ(seen.origin, "http://quarvel.localhost");
  EXPECT_TRUE(seen.own_page);
}

TEST(Responder, FirstAnswerWins) {
  std::vector<InvokeResult> got;
  // The callback stores each answer it is given, so a second delivery would show as a second
  // element.
  Responder r([&](InvokeResult x) { got.push_back(std::move(x)); });
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): copies share the one answer
  Responder copy = r;
  copy.resolve(1);
  r.reject("late");
  // Asked of r although the copy gave the answer: the answered state is shared. The late reject is
  // dropped without an error.
  EXPECT_TRUE(r.answered());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], InvokeResult(Json(1)));
}

// Builds an invoke with no application behind it, which is enough for decoding. The command name
// matters because the error texts quote it, and the responder discards whatever it is given.
Invoke make_invoke(Payload payload, std::string command = "set_locale") {
  return Invoke(nullptr, "trayv2", std::move(command), std::move(payload), Caller{}, Grant{},
                Responder([](InvokeResult) {}));
}

TEST(Args, DecoderTexts) {
  struct Case {
    Json args;
    std::string expected;
  };
  const std::string prefix = "invalid args `locale` for command `set_locale`: ";
  // An array has no keys, so it reads as a missing key, but a null under the key is a type error.
  // 2.0 keeps its decimal and is named a floating point, not an integer.
  const Case cases[] = {
      {Json::object(), prefix + "command set_locale missing required key locale"},
      {Json::array(), prefix + "command set_locale missing required key locale"},
      {{{"locale", nullptr}}, prefix + "invalid type: null, expected a string"},
      {{{"locale", true}}, prefix + "invalid type: boolean `true`, expected a string"},
      {{{"locale", -3}}, prefix + "invalid type: integer `-3`, expected a string"},
      {{{"locale", 1.5}}, prefix + "invalid type: floating point `1.5`, expected a string"},
      {{{"locale", 2.0}}, prefix + "invalid type: floating point `2.0`, expected a string"},
      {{{"locale", {1}}}, prefix + "invalid type: sequence, expected a string"},
      {{{"locale", {{"a", 1}}}}, prefix + "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = args::get<std::string>(make_invoke(c.args), "locale");
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.expected) << c.args.dump();
  }
  // The unrequested key "extra" is ignored, not refused.
  auto ok = args::get<std::string>(make_invoke(Json{{"locale", "zh"}, {"extra", 1}}), "locale");
  EXPECT_EQ(ok, Result<std::string>("zh"));

  // A bytes payload has no keys to look up, so it gets a text of its own instead of the missing
  // key one.
  auto raw = args::get<std::string>(make_invoke(Payload::bytes({1, 2})), "locale");
  EXPECT_EQ(raw.error(), prefix +
                             "command set_locale expected a value for key locale but the IPC "
                             "call used a bytes payload");
}

TEST(Args, NumbersOptionalsAndLists) {
  // Inside these braces {"a", 2} becomes a list of two elements, so "lines" mixes a string with a
  // number.
  auto inv = make_invoke(
      Json{{"debounceMs", -1}, {"big", 300}, {"lines", {"a", 2}}, {"q", nullptr}}, "cmd");
  // The type is right and the range is not, hence "invalid value" where a wrong type gives
  // "invalid type". The same goes for 300 below, as u8 ends at 255.
  EXPECT_EQ(
      args::get<std::uint64_t>(inv, "debounceMs").error(),
      "invalid args `debounceMs` for command `cmd`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(args::get<std::uint8_t>(inv, "big").error(),
            "invalid args `big` for command `cmd`: invalid value: integer `300`, expected u8");
  // The first element "a" decodes and the second fails the whole list; the text names the value 2
  // but not its position.
  EXPECT_EQ(args::get<std::vector<std::string>>(inv, "lines").error(),
            "invalid args `lines` for command `cmd`: invalid type: integer `2`, expected a string");
  // For an optional argument null and an absent key mean the same, an empty value and no error.
  EXPECT_EQ(args::get_optional<std::string>(inv, "q"),
            Result<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(args::get_optional<std::string>(inv, "absent"),
            Result<std::optional<std::string>>(std::nullopt));
  // Optional excuses absence only: a value that is present but out of range, here -1, is still an
  // error.
  EXPECT_FALSE(args::get_optional<std::uint64_t>(inv, "debounceMs"));

  // The message lists the names in the order given here, each in backquotes.
  const std::string_view locales[] = {"en", "zh", "tw", "ja"};
  EXPECT_EQ(args::unknown_variant("fr", locales),
            "unknown variant `fr`, expected one of `en`, `zh`, `tw`, `ja`");
  EXPECT_EQ(args::invalid_value(Json::object(), "map with a single key"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(args::invalid_length(3, "struct FrontendLogRequest with 4 elements"),
            "invalid length 3, expected struct FrontendLogRequest with 4 elements");
  EXPECT_EQ(args::missing_field("level"), "missing field `level`");

  // Strings are named as JSON text; bytes that are not UTF-8 are replaced, never thrown on.
  EXPECT_EQ(args::get<bool>(make_invoke(Json{{"on", "a\"b"}}, "cmd"), "on").error(),
            "invalid args `on` for command `cmd`: invalid type: string \"a\\\"b\", expected a "
            "boolean");
  EXPECT_EQ(args::get<bool>(make_invoke(Json{{"on", "a\xff"}}, "cmd"), "on").error(),
            "invalid args `on` for command `cmd`: invalid type: string \"a\ufffd\", expected a "
            "boolean");
}

}  // namespace
}  // namespace quarvel::shell
