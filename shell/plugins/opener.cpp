#include "shell/plugins/opener.h"

#include "common/url.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {
namespace {

// Choosing the program that opens a target is not offered: the desktop's handler opens it.
Result<void> refuse_with(const Invoke& inv) {
  auto with = args::get_optional<std::string>(inv, "with");
  if (!with) return std::unexpected(with.error());
  if (*with) return std::unexpected(std::string("opening with a chosen program is not supported"));
  return {};
}

bool open_url(Invoke& inv, const std::shared_ptr<const platform::Opener>& desktop) {
  auto url = args::get<std::string>(inv, "url");
  if (!url) return inv.reject(url.error()), true;
  if (auto ok = refuse_with(inv); !ok) return inv.reject(ok.error()), true;
  if (!inv.app().context().in_scope(inv.grant(), "url", *url))
    return inv.reject("Not allowed to open url " + *url), true;
  // The scope judged the parsed form; the desktop gets that same form.
  auto parsed = common::parse_url(*url);
  if (!parsed) return inv.reject("Not allowed to open url " + *url), true;
  inv.app().spawn([inv, desktop, target = parsed->href()] {
    if (auto ec = desktop->open_url(target))
      return inv.reject("Failed to open url " + target + ": " + ec.message());
    inv.resolve(nullptr);
  });
  return true;
}

bool open_path(Invoke& inv, const std::shared_ptr<const platform::Opener>& desktop) {
  auto path = args::get<std::string>(inv, "path");
  if (!path) return inv.reject(path.error()), true;
  if (auto ok = refuse_with(inv); !ok) return inv.reject(ok.error()), true;
  if (!inv.app().context().in_scope(inv.grant(), "path", *path))
    return inv.reject("Not allowed to open path " + *path), true;
  inv.app().spawn([inv, desktop, target = *path] {
    if (auto ec = desktop->open_with_default(target))
      return inv.reject("Failed to open path " + target + ": " + ec.message());
    inv.resolve(nullptr);
  });
  return true;
}

}  // namespace

Result<Plugin> opener(std::shared_ptr<const platform::Opener> desktop) {
  PluginSpec spec;
  spec.name = "opener";
  spec.invoke_handler = [desktop = std::move(desktop)](Invoke& inv) {
    if (inv.command() == "open_url") return open_url(inv, desktop);
    if (inv.command() == "open_path") return open_path(inv, desktop);
    return false;
  };
  return Plugin::create(std::move(spec));
}

Result<Plugin> opener() {
  // The native opener lives as long as the process; the pointer owns nothing.
  return opener(
      std::shared_ptr<const platform::Opener>(std::shared_ptr<void>(), &platform::native_opener()));
}

}  // namespace quarvel::shell::plugins
