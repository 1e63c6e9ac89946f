/*
 * Picks out of an argument list the links whose scheme the application claims, remembers the
 * latest batch and broadcasts it as an event. Plugin setup reads the schemes from the
 * configuration, puts one shared state object under the application's management and feeds it the
 * start-up arguments. The page's query later looks that same object up. The remembered batch sits
 * behind a mutex, so updates and reads may come from different threads.
 */
#include "shell/plugins/deep_link.h"

#include <algorithm>
#include <cctype>

#include "platform/command_line.h"

namespace quarvel::shell::deep_link {

namespace {

// The scheme of a URL text (lower-cased), or none when the text has no valid scheme.
std::optional<std::string> scheme_of(std::string_view text) {
  auto colon = text.find(':');
  // A text that starts with the colon has no scheme either, so ":x" is turned away here.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The first character must be a letter: "a1:x" gives "a1", while "1a:x" gives none.
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

std::vector<std::string> configured_schemes(const Json& config) {
  std::vector<std::string> out;
  if (config.is_object() && config.contains("desktop")) {
    const auto& d = config["desktop"];
    const Json* schemes = nullptr;
    if (d.is_object() && d.contains("schemes")) schemes = &d["schemes"];
    if (schemes && schemes->is_array())
      for (const auto& s : *schemes)
        if (s.is_string()) out.push_back(s.get<std::string>());
  }
  // Entries that are not strings were skipped, so a list without a single string ends at the
  // default too.
  if (out.empty()) out.push_back("quarvel");
  return out;
}

}  // namespace

DeepLink::DeepLink(AppHandle app, std::vector<std::string> schemes)
    : app_(std::move(app)), schemes_(std::move(schemes)) {}

void DeepLink::handle_cli_arguments(const std::vector<std::string>& args) const {
  std::vector<std::string> urls;
  // The first argument is the program path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto s = scheme_of(args[i]);
    if (s && std::find(schemes_.begin(), schemes_.end(), *s) != schemes_.end())
      urls.push_back(args[i]);
  }
  // Arguments without a link leave the previous batch in place.
  if (urls.empty()) return;
  {
    // The lock ends before the event goes out, so a listener may call current() without
    // deadlocking.
    std::lock_guard lock(mutex_);
    current_ = urls;
  }
  (void)app_.emit(kEvent, Json(urls));
}

EventId DeepLink::on_open_url(EventListener listener) const {
  return app_.listen(kEvent, std::move(listener));
}

std::vector<std::string> DeepLink::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Result<Plugin> init(Options options) {
  PluginSpec spec;
  spec.name = "deep-link";
  spec.setup = [options = std::move(options)](const AppHandle& app) -> Result<void> {
    auto schemes = configured_schemes(app.context().plugin_config("deep-link"));
    auto state = std::make_shared<DeepLink>(app, std::move(schemes));
    app.manage(state);
    // A first start that opens a link: it is the current link from the beginning. The event
    // goes out too, though at this point nothing listens yet.
    state->handle_cli_arguments(options.args ? *options.args : platform::command_line());
    return {};
  };
  spec.invoke_handler = [](Invoke& invoke) {
    if (invoke.command() != "get_current") return false;
    auto state = invoke.app().try_state<DeepLink>();
    if (!state) return false;
    auto urls = state->current();
    // An empty batch is sent as null, not as an empty array.
    invoke.resolve(urls.empty() ? Json(nullptr) : Json(urls));
    return true;
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::deep_link
