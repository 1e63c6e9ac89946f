#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/context/tests/wiring/wired_app.h"
#include "quarvel/build_settings.h"

namespace quarvel::context::testing {
namespace {

using shell::InvokeResult;
using shell::Json;

[[nodiscard]] InvokeResult refused(const std::string& text) {
  return std::unexpected(Json("Command " + text + " not allowed by ACL"));
}
[[nodiscard]] InvokeResult not_found(const std::string& name) {
  return std::unexpected(Json("Command " + name + " not found"));
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    w.open("main", shell::WebviewUrl::app("/main"));
    w.open("indicator", shell::WebviewUrl::app("/indicator"));
    w.open("prismark-module-notes", shell::WebviewUrl::app("/prismark-module?id=notes"));
    shell::WebviewConfig remote;
    remote.label = "prismark-browser-content-1";
    remote.url = shell::WebviewUrl::external("https://example.org/");
    ASSERT_TRUE(w.handle().get_window("main")->add_child(remote));
    w.driver->pump();
  }
  WiredApp w;
};

// Ready-made plugins that answer every name the table admits for them. A file dialog would wait
// for its user, an exit would end the application, and a close would take the calling page's
// window, so those calls get arguments that refuse them or aim them elsewhere.
const std::set<std::string> kAnsweredReadyMade = {
    "opener",          "http",   "store", "shell", "dialog", "os", "process", "clipboard-manager",
    "global-shortcut", "updater"};
Json arguments_for(const std::string& plugin, const std::string& name) {
  if (plugin == "dialog" && name != "message") return {{"options", 1}};
  if (plugin == "process" && name == "exit") return {{"code", "none"}};
  if (plugin == "window" && name == "close") return {{"label", "no-such-window"}};
  return Json::object();
}

const std::set<std::string> kShellPlugins = {"app",  "path",  "resources", "image", "menu",
                                             "tray", "event", "webview",   "window"};
// Every key reaches its plugin, from every window of the application's own pages, with the
// entries that admitted it; a key whose plugin has no handler for it is not found.
TEST_F(Admission, EveryResolvedKeyIsAdmittedAndRouted) {
  const auto keys = fixture_keys();
  ASSERT_FALSE(keys.empty());
  const auto misc = misc_answers();
  for (const auto& webview : {"main", "indicator", "prismark-module-notes"}) {
    for (const auto& k : keys) {
      auto split = shell::split_plugin_command(k.key);
      ASSERT_TRUE(split) << k.key;
      const std::string& plugin = split->plugin;
      const std::string& name = split->command;
      if (plugin == "process" && name == "restart") continue;  // answered in ProcessRestart
      auto got = w.call(webview, k.key, arguments_for(plugin, name));
      SCOPED_TRACE(std::string(webview) + " " + k.key);
      ASSERT_NE(got, refused(k.key));
      if (recorded_plugins().contains(plugin) && (plugin != "misc" || misc.contains(name))) {
        ASSERT_TRUE(got) << got.error();
        Json ids = Json::array();
        for (const auto& id : k.entries) ids.push_back(id ? Json(*id) : Json(nullptr));
        EXPECT_EQ(*got, (Json{{"plugin", plugin}, {"command", name}, {"scope_ids", ids}}));
      } else if (kAnsweredReadyMade.contains(plugin)) {
        // Answered by the plugin itself: a value, or its own error (a missing argument, no
        // image, no key).
        EXPECT_NE(got, not_found(name));
      } else if (kShellPlugins.contains(plugin)) {
        // The shell's own plugins answer every admitted name: a value, or their own error.
        EXPECT_NE(got, not_found(name));
      } else {
        EXPECT_EQ(got, not_found(name));
      }
    }
  }
}

TEST_F(Admission, KeysOutsideTheTableAreRefusedWithTheWholeText) {
  const char* keys[] = {
      // Answered by the handler, but no grant names them.
      "plugin:misc|is_online", "plugin:misc|get_cpu_arch", "plugin:misc|get_long_os_version",
      // A permission exists, no grant names it.
      "plugin:misc|get_user_location", "plugin:misc|read_file_as_data_url", "plugin:window|hide",
      "plugin:window|set_title", "plugin:window|set_min_size", "plugin:window|unmaximize",
      "plugin:webview|print", "plugin:os|hostname", "plugin:shell|execute",
      "plugin:global-shortcut|register_all", "plugin:clipboard-manager|clear",
      "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_html",
      "plugin:clipboard-manager|write_image", "plugin:dialog|ask", "plugin:dialog|confirm",
      // Keys carry the short names and compare byte for byte.
      "plugin:core:window|show", "plugin:Window|show", "plugin:window|Show",
      "plugin:windows|window_hide ", "plugin:helloworld|ping|", "plugin:helloworld",
      "plugin:single-instance|anything", "plugin:prevent-default|anything", "plugin:|", "plugin:"};
  for (const char* key : keys) EXPECT_EQ(w.call("main", key), refused(key)) << key;
}

TEST_F(Admission, NamesAdmittedWithoutAHandlerAreNotFound) {
  for (const char* name :
       {"audio_exist", "audio_open", "delete_session_folder", "get_audio_data",
        "get_audio_duration", "get_audio_path", "get_git_hash", "open_app_data_dir",
        "opinionated_md_to_html", "parse_meeting_link", "play_sound_effect"})
    EXPECT_EQ(w.call("main", std::string("plugin:misc|") + name), not_found(name)) << name;
}

TEST_F(Admission, APagesAlertReachesTheDialogPlugin) {
  // The dialog plugin's start-up script turns a page's alert into this call.
  auto answer = w.driver->invoke("main", "plugin:dialog|message", Json{{"message", "hi"}});
  ASSERT_TRUE(w.driver->pump_until([&] { return !w.driver->message_dialogs().empty(); }));
  ASSERT_TRUE(w.driver->answer_message_dialog(0));
  ASSERT_TRUE(w.driver->pump_until(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), InvokeResult(Json("Ok")));
  EXPECT_EQ(w.driver->message_dialogs().front().message, "hi");
}

TEST_F(Admission, ProcessRestartIsAdmittedAndAsksForANewRun) {
  EXPECT_EQ(w.call("main", "plugin:process|restart"), InvokeResult(Json(nullptr)));
  w.driver->pump();
  EXPECT_TRUE(w.app->restart_requested());
}

TEST_F(Admission, ARemotePageIsRefusedEverything) {
  const auto keys = fixture_keys();
  for (const auto& k : keys)
    ASSERT_EQ(w.call("prismark-browser-content-1", k.key), refused(k.key)) << k.key;
  EXPECT_EQ(w.call("prismark-browser-content-1", "frontend_log"), refused("frontend_log"));
  // The same bare command from the application's own page passes without a key.
  EXPECT_EQ(w.call("main", "frontend_log"), InvokeResult(Json(nullptr)));
}

TEST_F(Admission, PluginConfigurationReachesThePlugins) {
  EXPECT_EQ(w.context->plugin_config("deep-link"),
            (Json{{"desktop", {{"schemes", Json::array({"quarvel"})}}}}));
  EXPECT_EQ(w.context->plugin_config("updater").at("endpoints").size(), 1u);
  EXPECT_EQ(w.context->plugin_config("opener"), Json(nullptr));
  EXPECT_EQ(w.context->config().version, "0.1.4");
  EXPECT_EQ(w.context->config().product_name, "Tessivar");
}

TEST_F(Admission, ABuildWithoutAnUpdaterKeyRefusesEveryUpdate) {
  if (!std::string_view(build::kUpdaterPubkey).empty()) GTEST_SKIP() << "this build has a key";
  EXPECT_EQ(w.call("main", "plugin:updater|check"),
            InvokeResult(std::unexpected(Json("this build has no updater public key; updates "
                                              "cannot be verified and are refused"))));
}

}  // namespace
}  // namespace quarvel::context::testing
