#include "common/url.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {
namespace {

// What `open` accepts when its permission carries no scope of its own: web pages on a named
// host, mail addresses and telephone numbers. Files, folders and every other scheme stay shut.
bool openable_without_scope(const common::Url& url) {
  if (url.scheme == "http" || url.scheme == "https")
    return url.host.has_value() && !url.host->empty();
  if (url.scheme == "mailto" || url.scheme == "tel") return !url.path.empty();
  return false;
}

bool open(Invoke& inv, const std::shared_ptr<const platform::Opener>& desktop) {
  auto target = args::get<std::string>(inv, "path");
  if (!target) return inv.reject(target.error()), true;
  if (auto ok = refuse_chosen_program(inv); !ok) return inv.reject(ok.error()), true;
  const std::string refusal = "Not allowed to open " + *target;
  auto url = common::parse_url(*target);
  if (!url) return inv.reject(refusal), true;
  const bool allowed = inv.grant().scope_allow.empty()
                           ? openable_without_scope(*url)
                           : inv.app().context().in_scope(inv.grant(), "url", *target);
  if (!allowed) return inv.reject(refusal), true;
  // The check judged the parsed form; the desktop gets that same form, as one argument.
  inv.app().spawn([inv, desktop, href = url->href()] {
    if (auto ec = desktop->open_url(href))
      return inv.reject("Failed to open " + href + ": " + ec.message());
    inv.resolve(nullptr);
  });
  return true;
}

}  // namespace

Result<Plugin> shell(std::shared_ptr<const platform::Opener> desktop) {
  PluginSpec spec;
  spec.name = "shell";
  spec.invoke_handler = [desktop = std::move(desktop)](Invoke& inv) {
    if (inv.command() == "open") return open(inv, desktop);
    return false;
  };
  return Plugin::create(std::move(spec));
}

Result<Plugin> shell() {
  return shell(native_desktop());
}

}  // namespace quarvel::shell::plugins
