/*
 * Opens URLs and paths, and shows items in the file manager, through a platform::Opener. Each
 * handler reads its arguments and checks them first, rejecting at once when something is wrong,
 * and then spawns a job that makes the desktop call and answers the invoke with its outcome. A
 * handler returns true even for a rejected call, because the command was its own; false is left
 * for names the plugin does not know.
 */
#include "shell/plugins/opener.h"

#include <filesystem>

#include "common/url.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {

Result<void> refuse_chosen_program(const Invoke& inv) {
  // Two layers: the outer result fails when the argument cannot be read, the inner optional is
  // empty when it is absent. Only absence passes, so even an empty string is refused.
  auto with = args::get_optional<std::string>(inv, "with");
  if (!with) return std::unexpected(with.error());
  if (*with) return std::unexpected(std::string("opening with a chosen program is not supported"));
  return {};
}

std::shared_ptr<const platform::Opener> native_desktop() {
  // The aliasing constructor with an empty owner gives a pointer that counts no references and
  // deletes nothing, so copies can be held like those of an owned opener.
  return std::shared_ptr<const platform::Opener>(std::shared_ptr<void>(),
                                                 &platform::native_opener());
}

namespace {

bool open_url(Invoke& inv, const std::shared_ptr<const platform::Opener>& desktop) {
  auto url = args::get<std::string>(inv, "url");
  if (!url) return inv.reject(url.error()), true;
  if (auto ok = refuse_chosen_program(inv); !ok) return inv.reject(ok.error()), true;
  if (!inv.app().context().in_scope(inv.grant(), "url", *url))
    return inv.reject("Not allowed to open url " + *url), true;
  // The scope judged the parsed form; the desktop gets that same form.
  auto parsed = common::parse_url(*url);
  if (!parsed) return inv.reject("Not allowed to open url " + *url), true;
  // The job holds its own copies of the invoke, the opener pointer and the target, since the
  // references and locals here may be gone when it runs.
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
  if (auto ok = refuse_chosen_program(inv); !ok) return inv.reject(ok.error()), true;
  if (!inv.app().context().in_scope(inv.grant(), "path", *path))
    return inv.reject("Not allowed to open path " + *path), true;
  // Unlike a URL, the path is passed on exactly as the scope judged it, with no rewriting in
  // between.
  inv.app().spawn([inv, desktop, target = *path] {
    if (auto ec = desktop->open_with_default(target))
      return inv.reject("Failed to open path " + target + ": " + ec.message());
    inv.resolve(nullptr);
  });
  return true;
}

// One path, or a list of them; each must name an existing entry by an absolute path. The file
// manager gets each as one argument.
bool reveal_item_in_dir(Invoke& inv, const std::shared_ptr<const platform::Opener>& desktop) {
  std::vector<std::string> paths;
  // "paths" wins when both arguments are present; "path" is then not read.
  if (inv.args().is_object() && inv.args().contains("paths")) {
    auto many = args::get<std::vector<std::string>>(inv, "paths");
    if (!many) return inv.reject(many.error()), true;
    paths = std::move(*many);
  } else {
    auto one = args::get<std::string>(inv, "path");
    if (!one) return inv.reject(one.error()), true;
    paths.push_back(std::move(*one));
  }
  // Only an empty "paths" list gets here, as the other branch adds one entry.
  if (paths.empty()) return inv.reject("no path to reveal"), true;
  // The whole list is checked before the job starts, so one bad entry rejects the call with
  // nothing revealed.
  for (const auto& p : paths) {
    const std::filesystem::path path(p);
    std::error_code ec;
    if (!path.is_absolute()) return inv.reject("Not an absolute path: " + p), true;
    // symlink_status does not follow a link, so a link whose target is missing still counts as an
    // existing entry. The overload with `ec` reports failure through the status instead of
    // throwing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      return inv.reject("No such file or folder: " + p), true;
  }
  // Paths are revealed in order up to the first failure; earlier ones stay revealed, and the call
  // still gets a single answer.
  inv.app().spawn([inv, desktop, paths] {
    for (const auto& p : paths)
      if (auto ec = desktop->reveal(p))
        return inv.reject("Failed to reveal " + p + ": " + ec.message());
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
    if (inv.command() == "reveal_item_in_dir") return reveal_item_in_dir(inv, desktop);
    return false;
  };
  return Plugin::create(std::move(spec));
}

Result<Plugin> opener() {
  return opener(native_desktop());
}

}  // namespace quarvel::shell::plugins
