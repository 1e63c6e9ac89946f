// The global-shortcut plugin: system-wide shortcuts grabbed through the backend, each press
// sent on the channel of the page that registered it.
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/args.h"
#include "shell/channel.h"
#include "shell/plugins/ready_made.h"
#include "shell/shortcut.h"

namespace quarvel::shell::plugins {

namespace {

struct Registered {
  std::string text;  // as the page wrote it, sent back with each press
  Shortcut shortcut;
  std::string webview;  // the page whose channel hears the presses
};

// Grabs are made and released on the loop only, so the table changes there too; the mutex is
// for is_registered, which reads it from anywhere.
struct Shortcuts {
  std::mutex mutex;
  std::map<std::string, Registered> by_canonical;
};

[[nodiscard]] Result<std::vector<std::pair<std::string, Shortcut>>> shortcuts_arg(
    const Invoke& inv) {
  auto texts = args::get<std::vector<std::string>>(inv, "shortcuts");
  if (!texts) return std::unexpected(texts.error());
  std::vector<std::pair<std::string, Shortcut>> out;
  for (auto& text : *texts) {
    auto s = parse_shortcut(text);
    if (!s) return std::unexpected(s.error());
    out.emplace_back(std::move(text), std::move(*s));
  }
  return out;
}

void register_shortcuts(Invoke& inv, const std::shared_ptr<Shortcuts>& state) {
  auto wanted = shortcuts_arg(inv);
  if (!wanted) return inv.reject(wanted.error());
  auto channel = args::get_channel(inv, "handler");
  if (!channel) return inv.reject(channel.error());
  auto core = inv.app().core();
  auto done = inv.app().run_on_main([&]() -> Result<void> {
    // All or nothing: a shortcut that cannot be had releases those grabbed before it.
    std::vector<Shortcut> grabbed;
    auto undo = [&] {
      std::lock_guard lock(state->mutex);
      for (const auto& s : grabbed) {
        core->backend->release_shortcut(s);
        state->by_canonical.erase(s.canonical());
      }
    };
    for (const auto& [text, shortcut] : *wanted) {
      const std::string key = shortcut.canonical();
      bool taken = false;
      {
        std::lock_guard lock(state->mutex);
        taken = state->by_canonical.contains(key);
      }
      if (taken) {
        undo();
        return std::unexpected("the shortcut \"" + text + "\" is already registered");
      }
      auto pressed = [channel = *channel, text] {
        channel.send(Json{{"shortcut", text}, {"state", "Pressed"}});
      };
      if (auto grab = core->backend->grab_shortcut(shortcut, std::move(pressed)); !grab) {
        undo();
        return std::unexpected("cannot register the shortcut \"" + text + "\": " + grab.error());
      }
      grabbed.push_back(shortcut);
      std::lock_guard lock(state->mutex);
      state->by_canonical.emplace(key, Registered{text, shortcut, channel->webview()});
    }
    return {};
  });
  if (!done) return inv.reject(done.error());
  inv.resolve(nullptr);
}

// Releases those of `shortcuts` that are registered; on the loop, or once it has ended.
void release(detail::AppCore& core, Shortcuts& state, const std::vector<Shortcut>& shortcuts) {
  std::lock_guard lock(state.mutex);
  for (const auto& s : shortcuts)
    if (state.by_canonical.erase(s.canonical()) > 0) core.backend->release_shortcut(s);
}

void unregister(const AppHandle& app, const std::shared_ptr<Shortcuts>& state,
                const std::vector<Shortcut>& shortcuts) {
  auto core = app.core();
  app.run_on_main([&] { release(*core, *state, shortcuts); });
}

// Those registered, or those of one page's channels.
std::vector<Shortcut> all_of(Shortcuts& state, std::optional<std::string_view> webview = {}) {
  std::vector<Shortcut> all;
  std::lock_guard lock(state.mutex);
  for (const auto& [key, r] : state.by_canonical)
    if (!webview || r.webview == *webview) all.push_back(r.shortcut);
  return all;
}

bool handle(Invoke& inv, const std::shared_ptr<Shortcuts>& state) {
  const auto& cmd = inv.command();
  if (cmd == "register") {
    register_shortcuts(inv, state);
  } else if (cmd == "unregister") {
    auto wanted = shortcuts_arg(inv);
    if (!wanted) return inv.reject(wanted.error()), true;
    std::vector<Shortcut> shortcuts;
    for (auto& w : *wanted) shortcuts.push_back(std::move(w.second));
    unregister(inv.app(), state, shortcuts);
    inv.resolve(nullptr);
  } else if (cmd == "unregister_all") {
    unregister(inv.app(), state, all_of(*state));
    inv.resolve(nullptr);
  } else if (cmd == "is_registered") {
    auto text = args::get<std::string>(inv, "shortcut");
    if (!text) return inv.reject(text.error()), true;
    auto shortcut = parse_shortcut(*text);
    if (!shortcut) return inv.reject(shortcut.error()), true;
    std::lock_guard lock(state->mutex);
    inv.resolve(state->by_canonical.contains(shortcut->canonical()));
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<Plugin> global_shortcut() {
  auto state = std::make_shared<Shortcuts>();
  PluginSpec spec;
  spec.name = "global-shortcut";
  spec.invoke_handler = [state](Invoke& inv) { return handle(inv, state); };
  // A grab's callback holds the page's channel, and with it the application: released when the
  // application goes, by the thread that drops it, once its loop has ended.
  spec.on_drop = [state](const AppHandle& app) { release(*app.core(), *state, all_of(*state)); };
  // A page that goes away takes its shortcuts with it: their presses would reach no one, and the
  // keys would stay taken from every other program. Both calls come on the loop.
  spec.on_page_load = [state](const Webview& webview, const PageLoadEvent& event) {
    if (event.kind != PageLoadEvent::Kind::started) return;
    release(*webview.app().core(), *state, all_of(*state, webview.label()));
  };
  spec.on_window_event = [state](const Window& window, const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::destroyed) return;
    release(*window.app().core(), *state, all_of(*state, window.label()));
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
