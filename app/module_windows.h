#pragma once

// Commands that give a front-end module a native window of its own, and the user agent the
// in-app browser presents. Their bodies wait for window operations on the event loop, so they
// run as tasks and answer through the invocation once that work is done.

#include <optional>
#include <string>
#include <string_view>

#include "common/url.h"
#include "shell/ipc.h"
#include "shell/json.h"

namespace quarvel::app {

inline constexpr std::string_view kModuleWindowPrefix = "prismark-module-";
// The application page every module window loads; the module id lives only in the label.
inline constexpr std::string_view kModuleWindowPage = "/prismark-module";

inline constexpr std::string_view DESKTOP_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

// Window labels allow only a few characters. The replacement is one for one and stable, so a
// second open of the same module finds its window again; ids that differ only in replaced
// characters share one window.
std::string sanitize_module_label(std::string_view module_id);
std::string module_window_label(std::string_view module_id);

// An http or https URL, or the error answer: "INVALID_BROWSER_URL: <parser message>" or
// "UNSUPPORTED_BROWSER_URL_SCHEME: <scheme>".
[[nodiscard]] shell::Result<common::Url> parse_browser_url(std::string_view url);

// DESKTOP_USER_AGENT for the site's domain and its subdomains, none for any other host.
std::optional<std::string_view> browser_user_agent_for(const common::Url& url,
                                                       std::string_view site_domain);

// The command bodies; each decodes its own arguments and answers through `invoke`.
void prismark_open_module_window(const shell::Invoke& invoke);
void prismark_close_module_window(const shell::Invoke& invoke);
void prismark_browser_get_user_agent(const shell::Invoke& invoke);

}  // namespace quarvel::app
