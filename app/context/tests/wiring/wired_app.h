#pragma once

// An application on the headless backend with the real context: the shell's ready-made
// plugins, the opener and the shell plugin over a recording desktop, and small recording plugins
// under the names of the application's own plugins. Folders live in a fresh temporary tree.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/context/shell_context.h"
#include "app/context/tests/key_lists.h"
#include "common/testing/temp_dir.h"
#include "platform/opener.h"
#include "shell/app.h"
#include "shell/backends/headless/headless.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::context::testing {

namespace fs = std::filesystem;

struct RecordingDesktop : platform::Opener {
  mutable std::mutex mutex;
  mutable std::vector<std::string> opened;
  std::error_code record(const std::string& what) const {
    std::lock_guard lock(mutex);
    opened.push_back(what);
    return {};
  }
  std::error_code open_folder(const std::string& p) const override { return record("folder " + p); }
  std::error_code open_with_default(const std::string& p) const override {
    return record("file " + p);
  }
  std::error_code reveal(const std::string& p) const override { return record("reveal " + p); }
  std::error_code open_url(const std::string& u) const override { return record("url " + u); }
  std::vector<std::string> taken() const {
    std::lock_guard lock(mutex);
    return opened;
  }
};

// Answers the listed names (every name when none are listed) with what reached it: the
// plugin, the command and the scope ids of the entries that admitted it.
inline shell::Plugin recording_plugin(std::string name,
                                      const std::optional<std::set<std::string>>& answers = {}) {
  shell::PluginSpec spec;
  spec.name = name;
  spec.invoke_handler = [name, answers](shell::Invoke& inv) {
    if (answers && !answers->contains(inv.command())) return false;
    shell::Json ids = shell::Json::array();
    for (const auto& e : inv.grant().entries) ids.push_back(e.at("scope_id"));
    inv.resolve(shell::Json{{"plugin", name}, {"command", inv.command()}, {"scope_ids", ids}});
    return true;
  };
  auto plugin = shell::Plugin::create(std::move(spec));
  if (!plugin) throw std::runtime_error(plugin.error());
  return std::move(*plugin);
}

// Plugins that stand in for the application's own, and for the two ready-made plugins whose
// real commands would change the user's desktop set-up.
inline const std::set<std::string>& recorded_plugins() {
  static const std::set<std::string> names = {"misc",        "helloworld", "gateway",
                                              "auth-server", "voice",      "trayv2",
                                              "windows",     "autostart",  "deep-link"};
  return names;
}

class WiredApp {
  // First, so that the folders go only after everything that uses them.
  common::testing::TempDir temp_{"quarvel-wiring"};

 public:
  // `adjust`, when given, changes the built context before the application gets it, for tables
  // that the shipped configuration does not hold.
  explicit WiredApp(const std::function<void(AppContext&)>& adjust = {}) {
    root = temp_.path();
    home = root / "home";
    outside = root / "outside";
    for (const auto& d : {home, outside, root / "temp", root / "bin"}) fs::create_directories(d);
    home = fs::canonical(home);
    outside = fs::canonical(outside);
    env_["HOME"] = home.string();
    env_["TMPDIR"] = (root / "temp").string();

    ShellContextOptions options;
    options.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    options.executable = root / "bin" / "quarvel";
    if (adjust) {
      auto app_context = build_app_context();
      if (!app_context) throw std::runtime_error(app_context.error());
      adjust(*app_context);
      context =
          make_shell_context(std::move(*app_context), app::assets::embedded_assets(), options);
    } else {
      auto built = make_shell_context(app::assets::embedded_assets(), options);
      if (!built) throw std::runtime_error(built.error());
      context = *built;
    }

    namespace p = shell::plugins;
    shell::Builder b;
    for (const auto& name : recorded_plugins())
      b.plugin(name == "misc" ? recording_plugin(name, misc_answers()) : recording_plugin(name));
    for (auto plugin : {p::dialog(), p::store(), p::os(), p::opener(desktop), p::updater(),
                        p::window_state(), p::clipboard_manager(), p::shell(desktop), p::http(),
                        p::process(), p::global_shortcut(), p::prevent_default()})
      b.plugin(std::move(plugin));
    b.invoke_handler([](shell::Invoke& inv) {
      if (inv.command() != "frontend_log") return false;
      inv.resolve(nullptr);
      return true;
    });
    b.backend(shell::headless::create()).handle_signals(false);
    auto app_built = b.build(context);
    if (!app_built) throw std::runtime_error(app_built.error());
    app.emplace(std::move(*app_built));
    driver.emplace(*app);
  }
  WiredApp(const WiredApp&) = delete;
  WiredApp& operator=(const WiredApp&) = delete;
  ~WiredApp() {
    driver.reset();
    app.reset();
  }

  shell::AppHandle handle() const { return app->handle(); }

  void open(const std::string& label, shell::WebviewUrl url) {
    shell::WindowConfig c;
    c.label = label;
    c.url = std::move(url);
    if (!handle().create_window(std::move(c))) throw std::runtime_error("window " + label);
    driver->pump();
  }

  [[nodiscard]] shell::InvokeResult call(const std::string& webview, const std::string& command,
                                         shell::Json args = shell::Json::object()) {
    return driver->invoke_wait(webview, command, std::move(args));
  }

  fs::path root, home, outside;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<const shell::Context> context;
  std::optional<shell::App> app;
  std::optional<shell::headless::Driver> driver;

 private:
  std::map<std::string, std::string> env_;
};

}  // namespace quarvel::context::testing
