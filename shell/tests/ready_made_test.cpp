// The ready-made plugins' commands through the shell's dispatch, on the headless backend.

#include "shell/plugins/ready_made.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "platform/facts_text.h"
#include "platform/process.h"
#include "platform/system_facts.h"
#include "shell/app_core.h"
#include "shell/dialog.h"
#include "shell/plugins/autostart.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

// Makes a successful answer, so ok(nullptr) is a success carrying JSON null and not an absent
// result.
[[nodiscard]] InvokeResult ok(Json value) {
  return InvokeResult(std::move(value));
}
// Puts the text on the error side as a JSON string. Comparing whole results then checks both that
// the call failed and its exact wording.
InvokeResult error(const std::string& text) {
  return std::unexpected(Json(text));
}

TEST(OsPlugin, AnswersEachFactFromThePlatform) {
  TestApp t;
  Builder b;
  b.plugin(plugins::os());
  ASSERT_TRUE(t.build(std::move(b)));
  t.open("main");
  // Expected values come from the same machine the test runs on, so the table holds on each host.
  // The executable suffix decides between the Windows and Linux columns at run time, and a locale
  // the platform can't tell is expected as null, not as an empty string.
  const auto& facts = platform::native_system_facts();
  const auto locale = facts.ui_locale();
  const bool windows = platform::executable_suffix() == ".exe";
  const std::pair<const char*, Json> cases[] = {
      {"platform", windows ? "windows" : "linux"},
      {"family", windows ? "windows" : "unix"},
      {"os_type", windows ? "windows" : "linux"},
      {"arch", platform::compiled_machine_arch()},
      {"exe_extension", windows ? "exe" : ""},
      {"version", *facts.os_version()},
      {"locale", locale ? Json(*locale) : Json(nullptr)},
  };
  for (const auto& [command, expected] : cases)
    EXPECT_EQ(t.driver->invoke_wait("main", std::string("plugin:os|") + command), ok(expected))
        << command;
#if defined(__x86_64__)
  // The table takes its expected architecture from the platform layer, so a changed spelling there
  // could go unnoticed; this literal pins the name pages see.
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:os|arch"), ok("x86_64"));
#endif
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:os|hostname"),
            error("Command hostname not found"));

  // The line ending reaches every page before its own scripts, frozen.
  auto plugin = plugins::os();
  // The script is read from a fresh plugin's spec, without building an application.
  ASSERT_TRUE(plugin);
  const auto& scripts = plugin->spec().js_init_scripts;
  ASSERT_EQ(scripts.size(), 1u);
  // Raw strings keep the backslashes: the script must contain the escape sequences as JavaScript
  // source, not actual line breaks inside a string literal.
  const std::string eol = windows ? R"({"eol":"\r\n"})" : R"({"eol":"\n"})";
  EXPECT_NE(scripts[0].find("Object.freeze(" + eol + ")"), std::string::npos) << scripts[0];
}

// Starts an application with the process plugin and records the exit events its run handler sees,
// so the cases can compare what was requested with how the run ended.
class ProcessPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder b;
    b.plugin(plugins::process());
    ASSERT_TRUE(t.build(std::move(b)));
    t.open("main");
    ASSERT_TRUE(t.app->start([this](const AppHandle&, const RunEvent& e) {
      // Codes are kept as text here so that a request without a code ("none") stays distinct from
      // one with code 0.
      if (e.kind == RunEvent::Kind::exit_requested)
        requests.push_back(e.code ? std::to_string(*e.code) : "none");
      // An exit event without a code would be recorded as -1, which none of the expected lists
      // contains.
      if (e.kind == RunEvent::Kind::exit) exits.push_back(e.code.value_or(-1));
    }));
  }
  TestApp t;
  std::vector<std::string> requests;
  std::vector<int> exits;
};

TEST_F(ProcessPlugin, ExitGoesThroughTheExitSequenceWithItsCode) {
  // A code of the wrong type is refused rather than converted: the text "3" doesn't become 3, and
  // the exit code stays unset, so the refused call has not started an exit.
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:process|exit", Json{{"code", "3"}}),
            error("invalid args `code` for command `exit`: invalid type: string \"3\", "
                  "expected i32"));
  EXPECT_EQ(t.app->exit_code(), std::nullopt);
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:process|exit", Json{{"code", 3}}), ok(nullptr));
  // The command's own answer is already in hand; pumping lets the exit sequence run through before
  // the recorded events are read.
  t.driver->pump();
  EXPECT_EQ(requests, std::vector<std::string>{"3"});
  EXPECT_EQ(exits, std::vector<int>{3});
  EXPECT_EQ(t.app->exit_code(), 3);
  EXPECT_FALSE(t.app->restart_requested());
}

// Leaving the code out is valid, unlike giving one of the wrong type, and counts as 0.
TEST_F(ProcessPlugin, ExitWithoutACodeEndsWithZero) {
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:process|exit"), ok(nullptr));
  t.driver->pump();
  EXPECT_EQ(t.app->exit_code(), 0);
}

TEST_F(ProcessPlugin, RestartAsksForAnExitTheHandlersSeeAndANewRun) {
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:process|restart"), ok(nullptr));
  t.driver->pump();
  // Without a code, so the application's handler may stop what it runs first.
  EXPECT_EQ(requests, std::vector<std::string>{"none"});
  EXPECT_EQ(t.app->exit_code(), 0);
  // The run ends with code 0 like a plain exit, so this flag is what tells a restart apart from
  // it.
  EXPECT_TRUE(t.app->restart_requested());
}

TEST(AutostartPlugin, RefusesAnEntryWithoutTheProgramsPath) {
  common::testing::TempDir dir("quarvel-autostart");
  const fs::path entry = dir.path() / "autostart" / "app.desktop";
  // A bare program name is refused just like an empty path: without its folder the name doesn't
  // say which file to start at login.
  for (const auto& program : {fs::path(), fs::path("quarvel")}) {
    autostart::Autostart a(entry, program, {}, "Quarvel");
    EXPECT_EQ(a.enable(), Result<void>(std::unexpected(std::string(
                              "autostart is unavailable: the program's path is unknown"))))
        << program;
    // The refusal comes before the entry is written, so no unusable file is left behind.
    EXPECT_FALSE(fs::exists(entry));
  }
}

// Builds an application with the dialog plugin and plays the user's part. A dialog command
// finishes only once its dialog is answered, so the cases go through `ask` instead of a plain
// blocking invoke whenever a dialog is expected.
class DialogPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder b;
    b.plugin(plugins::dialog());
    ASSERT_TRUE(t.build(std::move(b)));
    t.open("main");
  }
  // Invokes, lets the dialog appear, answers it with `answer` and returns the command's answer.
  [[nodiscard]] InvokeResult ask(const std::string& command, Json args,
                                 const std::function<Result<void>(headless::Driver&)>& answer) {
    auto future = t.driver->invoke("main", "plugin:dialog|" + command, std::move(args));
    // The driver's lists keep dialogs that were already answered, so a new one is recognised by
    // the total growing: with 2 recorded, the wait ends at 3. It also ends when the future is
    // ready, because a refused command never shows a dialog.
    const auto shown = t.driver->message_dialogs().size() + t.driver->file_dialogs().size();
    t.driver->pump_until([&] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
             t.driver->message_dialogs().size() + t.driver->file_dialogs().size() > shown;
    });
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // A failure to answer the dialog is returned as the command's error, so the caller's
      // comparison fails with its text instead of waiting for an answer that won't come.
      if (auto answered = answer(*t.driver); !answered)
        return std::unexpected(Json(answered.error()));
      t.driver->pump_until(
          [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }
    return future.get();
  }
  // Index of the button to press, or nullopt to dismiss the dialog without choosing one.
  static std::function<Result<void>(headless::Driver&)> button(std::optional<std::size_t> i) {
    return [i](headless::Driver& d) { return d.answer_message_dialog(i); };
  }
  static std::function<Result<void>(headless::Driver&)> paths(
      const std::optional<std::vector<std::string>>& p) {
    // The list is captured by copy, since the returned function runs after the argument it was
    // made from may be gone. A nullopt stands for a cancelled dialog.
    return [p](headless::Driver& d) { return d.answer_file_dialog(p); };
  }
  TestApp t;
};

TEST_F(DialogPlugin, MessageAnswersTheLabelOfTheButtonChosen) {
  // With only a message given, the rest is filled in: the product name as title, the info kind, a
  // single button and the calling window as parent.
  EXPECT_EQ(ask("message", {{"message", "Saved."}}, button(0)), ok("Ok"));
  auto shown = t.driver->message_dialogs().back();
  EXPECT_EQ(shown.message, "Saved.");
  EXPECT_EQ(shown.title, t.handle().config().product_name);
  EXPECT_EQ(shown.kind, MessageKind::info);
  EXPECT_EQ(shown.parent, "main");
  ASSERT_EQ(shown.buttons.size(), 1u);

  struct Case {
    Json args;
    std::optional<std::size_t> chosen;
    const char* answer;
  };
  // The answer is the label the user saw, not the key or position: custom labels for yes and no
  // answer "Drop" when dismissed. In each dismissed row the result is the last button's label, so
  // a preset with Cancel gives "Cancel" and YesNo gives "No". An okButtonLabel replaces the
  // preset's own text.
  const Case cases[] = {
      {{{"message", "m"}}, std::nullopt, "Ok"},
      {{{"message", "m"}, {"buttons", "YesNoCancel"}, {"kind", "warning"}}, 1, "No"},
      {{{"message", "m"}, {"buttons", "YesNoCancel"}}, std::nullopt, "Cancel"},
      {{{"message", "m"}, {"buttons", "YesNo"}}, std::nullopt, "No"},
      {{{"message", "m"}, {"buttons", "OkCancel"}, {"okButtonLabel", "Send"}}, 0, "Send"},
      {{{"message", "m"}, {"buttons", {{"yes", "Keep"}, {"no", "Drop"}}}}, std::nullopt, "Drop"},
      {{{"message", "m"}, {"buttons", {{"ok", "Fine"}, {"cancel", "Stop"}}}}, 0, "Fine"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask("message", c.args, button(c.chosen)), ok(c.answer)) << c.args;
  // Index 2 is the table's second row: the "Saved." dialog is 0 and the first row is 1.
  EXPECT_EQ(t.driver->message_dialogs()[2].kind, MessageKind::warning);
  const auto labels = t.driver->message_dialogs()[2].buttons;
  ASSERT_EQ(labels.size(), 3u);
  // Joining the labels checks their text and their order in one comparison.
  EXPECT_EQ(labels[0].label + labels[1].label + labels[2].label, "YesNoCancel");
}

TEST_F(DialogPlugin, MessageRefusesBadArgumentsWithoutShowingAnything) {
  // Each error names the argument and the command. The rows cover a missing key, a wrong type,
  // unknown names for kind and buttons, and a label set that has cancel but neither ok nor the yes
  // and no pair.
  const std::pair<Json, const char*> cases[] = {
      {Json::object(),
       "invalid args `message` for command `message`: command message missing required key "
       "message"},
      {{{"message", 1}},
       "invalid args `message` for command `message`: invalid type: integer `1`, expected a "
       "string"},
      {{{"message", "m"}, {"kind", "fatal"}},
       "invalid args `kind` for command `message`: unknown variant `fatal`, expected one of "
       "`info`, `warning`, `error`"},
      {{{"message", "m"}, {"buttons", "Maybe"}},
       "invalid args `buttons` for command `message`: unknown variant `Maybe`, expected one of "
       "`Ok`, `OkCancel`, `YesNo`, `YesNoCancel`"},
      {{{"message", "m"}, {"buttons", {{"cancel", "Stop"}}}},
       "invalid args `buttons` for command `message`: expected labels for `ok`, or for `yes` "
       "and `no`"},
  };
  for (const auto& [args, text] : cases) {
    // Nothing stands ready to answer a dialog here, because validation has to end the call before
    // one appears.
    auto got = t.driver->invoke_wait("main", "plugin:dialog|message", args);
    EXPECT_EQ(got, error(text)) << args << " gave " << (got ? *got : got.error());
  }
  EXPECT_TRUE(t.driver->message_dialogs().empty());
}

TEST_F(DialogPlugin, OpenAndSaveShowTheirOptionsAndAnswerPathsOrNull) {
  const Json options = {{"title", "Pick"},
                        {"defaultPath", "/srv/docs"},
                        {"multiple", true},
                        {"filters", {{{"name", "Text"}, {"extensions", {"txt", "md"}}}}}};
  // With multiple set the answer is a list; the call without options further down gets a plain
  // string for its one path.
  EXPECT_EQ(ask("open", {{"options", options}}, paths(std::vector<std::string>{"/a", "/b"})),
            ok(Json{"/a", "/b"}));
  const auto open = t.driver->file_dialogs().back();
  EXPECT_EQ(open.mode, FileDialog::Mode::open);
  EXPECT_EQ(open.title, "Pick");
  EXPECT_EQ(open.default_path, "/srv/docs");
  EXPECT_TRUE(open.multiple);
  EXPECT_FALSE(open.directory);
  EXPECT_EQ(open.parent, "main");
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].name, "Text");
  EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"txt", "md"}));

  EXPECT_EQ(ask("open", Json::object(), paths(std::vector<std::string>{"/a"})), ok("/a"));
  // Cancelling is a successful answer of null, not an error, so a page can tell it from a refused
  // call.
  EXPECT_EQ(ask("open", {{"options", {{"directory", true}}}}, paths(std::nullopt)), ok(nullptr));
  EXPECT_TRUE(t.driver->file_dialogs().back().directory);
  EXPECT_EQ(ask("save", {{"options", {{"defaultPath", "/srv/new.txt"}, {"multiple", true}}}},
                paths(std::vector<std::string>{"/srv/new.txt"})),
            ok("/srv/new.txt"));
  EXPECT_EQ(t.driver->file_dialogs().back().mode, FileDialog::Mode::save);
  // Saving has one target, so the multiple option passed above is accepted but has no effect.
  EXPECT_FALSE(t.driver->file_dialogs().back().multiple);
  EXPECT_EQ(ask("save", Json::object(), paths(std::nullopt)), ok(nullptr));

  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:dialog|open",
                                  Json::parse(R"({"options": {"filters": [{"name": "x"}]}})")),
            error("invalid args `options` for command `open`: missing field `extensions`"));
  EXPECT_EQ(t.driver->invoke_wait("main", "plugin:dialog|save",
                                  Json::parse(R"({"options": {"title": 3}})")),
            error("invalid args `options` for command `save`: invalid type: integer `3`, "
                  "expected a string"));
  // Three open calls and two save calls reached the screen; the two with malformed options add
  // nothing.
  EXPECT_EQ(t.driver->file_dialogs().size(), 5u) << "a refused call shows nothing";
}

// Matches the script's source text, including the line break and indentation inside the alert
// function, so reformatting the script means updating these strings too.
TEST(DialogPluginScript, TurnsAlertIntoAMessageAndConfirmIntoItsOwnCommand) {
  auto plugin = plugins::dialog();
  ASSERT_TRUE(plugin);
  ASSERT_EQ(plugin->spec().js_init_scripts.size(), 1u);
  const auto& script = plugin->spec().js_init_scripts[0];
  EXPECT_NE(script.find(R"(window.alert = function (message) {
    window.__QUARVEL_IPC__.invoke("plugin:dialog|message", { message: text(message) }))"),
            std::string::npos);
  EXPECT_NE(script.find(R"(invoke("plugin:dialog|confirm", { message: text(message) }))"),
            std::string::npos);
}

TEST(PreventDefault, ThePagePartFollowsTheFlagsAndTheBackendLearnsThem) {
  const auto all = suppression_script(SuppressedDefaults::all());
  for (const char* part : {"\"contextmenu\"", "\"dragover\"", "\"drop\"", "reload = true",
                           "find = true", "print = true", "window.print = function () {}"})
    EXPECT_NE(all.find(part), std::string::npos) << part;
  // Starts from the default flags and switches on one, so parts belonging to the other flags must
  // be missing from the script.
  SuppressedDefaults only_find;
  only_find.find = true;
  const auto find = suppression_script(only_find);
  for (const char* part : {"\"contextmenu\"", "\"dragover\"", "reload = true", "print = true"})
    EXPECT_EQ(find.find(part), std::string::npos) << part;

  TestApp t;
  Builder b;
  b.plugin(plugins::prevent_default());
  ASSERT_TRUE(t.build(std::move(b)));
  // The flags are read from the core after the build alone, with no window opened. Used without
  // options, the plugin suppresses all five defaults checked here.
  const auto native = t.handle().core()->suppressed_defaults();
  EXPECT_TRUE(native.context_menu && native.print && native.reload && native.find &&
              native.drop_navigation);
}

}  // namespace
}  // namespace quarvel::shell
