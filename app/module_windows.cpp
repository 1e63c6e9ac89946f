#include "app/module_windows.h"

#include <utility>

#include "common/utf8_chars.h"
#include "quarvel/build_settings.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/window.h"

namespace quarvel::app {

namespace {

bool is_label_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string sanitize_module_label(std::string_view module_id) {
  std::string out;
  out.reserve(module_id.size());
  for (std::size_t pos = 0; pos < module_id.size();) {
    // A character of several bytes becomes a single "_".
    const std::size_t len = common::utf8_char_at(module_id, pos).length;
    out += (len == 1 && is_label_char(module_id[pos])) ? module_id[pos] : '_';
    pos += len;
  }
  return out;
}

std::string module_window_label(std::string_view module_id) {
  return std::string(kModuleWindowPrefix) + sanitize_module_label(module_id);
}

shell::Result<common::Url> parse_browser_url(std::string_view url) {
  auto parsed = common::parse_url(url);
  if (!parsed) return std::unexpected("INVALID_BROWSER_URL: " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected("UNSUPPORTED_BROWSER_URL_SCHEME: " + parsed->scheme);
  return parsed;
}

std::optional<std::string_view> browser_user_agent_for(const common::Url& url,
                                                       std::string_view site_domain) {
  if (!url.host) return std::nullopt;
  const std::string host = ascii_lower(*url.host);
  const std::string domain = ascii_lower(site_domain);
  if (domain.empty()) return std::nullopt;
  if (host == domain) return DESKTOP_USER_AGENT;
  if (host.size() > domain.size() && host.ends_with(domain) &&
      host[host.size() - domain.size() - 1] == '.')
    return DESKTOP_USER_AGENT;
  return std::nullopt;
}

void prismark_open_module_window(const shell::Invoke& invoke) {
  auto module_id = shell::args::get<std::string>(invoke, "moduleId");
  if (!module_id) return invoke.reject(module_id.error());
  const shell::AppHandle app = invoke.app();
  const std::string label = module_window_label(*module_id);

  if (auto existing = app.get_window(label)) {
    // Shown and focused only: a minimised window stays minimised, and nothing is moved.
    if (auto shown = existing->show(); !shown) return invoke.reject(shown.error());
    if (auto focused = existing->set_focus(); !focused) return invoke.reject(focused.error());
    return invoke.resolve(nullptr);
  }

  shell::WindowConfig config;
  config.label = label;
  config.url = shell::WebviewUrl::app(std::string(kModuleWindowPage));
  config.title = "Tessivar";
  config.inner_size = shell::LogicalSize{720, 540};
  config.min_inner_size = shell::LogicalSize{420, 300};
  config.resizable = true;
  config.decorations = true;
  config.center = false;
  // Two opens of one id racing each other can both reach this point. The shell's label check
  // decides: the loser answers with its error and the winner's window is left alone.
  auto window = app.create_window(std::move(config));
  if (!window) return invoke.reject(window.error());
  // A window built before a failing focus stays open.
  if (auto focused = window->set_focus(); !focused) return invoke.reject(focused.error());
  invoke.resolve(nullptr);
}

void prismark_close_module_window(const shell::Invoke& invoke) {
  auto module_id = shell::args::get<std::string>(invoke, "moduleId");
  if (!module_id) return invoke.reject(module_id.error());
  auto window = invoke.app().get_window(module_window_label(*module_id));
  if (!window) return invoke.resolve(nullptr);
  // Destroyed outright: a close request could be vetoed by a close handler and leave it open.
  if (auto destroyed = window->destroy(); !destroyed) return invoke.reject(destroyed.error());
  invoke.resolve(nullptr);
}

void prismark_browser_get_user_agent(const shell::Invoke& invoke) {
  auto url = shell::args::get<std::string>(invoke, "url");
  if (!url) return invoke.reject(url.error());
  auto parsed = parse_browser_url(*url);
  if (!parsed) return invoke.reject(parsed.error());
  auto agent = browser_user_agent_for(*parsed, build::kDesktopUaSiteDomain);
  invoke.resolve(agent ? shell::Json(std::string(*agent)) : shell::Json(nullptr));
}

}  // namespace quarvel::app
