/*
 * Decides at start which backend the shell runs on, from two environment variables and from what
 * the build contains. With a display configured and desktop support built in, it finds the desktop
 * module on disk, checks its version against the program's and only then calls the module's entry
 * to make the backend. A failure on that path is returned as an error and never falls back to the
 * headless backend, which is used only without a display or without desktop support.
 */
#include "shell/backends/default_backend.h"

#include <filesystem>
#include <vector>

#include "log/log.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/shared_module.h"
#include "shell/backends/headless/headless.h"
#include "shell/core_plugins/core_plugins.h"

#if QUARVEL_HAVE_DESKTOP_BACKEND
#include "shell/backends/gtk/gtk_module.h"
#endif

namespace quarvel::shell {

#if QUARVEL_HAVE_DESKTOP_BACKEND
namespace fs = std::filesystem;

// The version is compared before the entry symbol is even looked up, so a module left over from
// another build is refused before its entry can be called. Both casts rely on the module exporting
// functions of exactly these two types.
Result<GtkModuleEntry> load_desktop_module_at(const fs::path& place, std::string_view version) {
  auto built_as = platform::load_module_symbol(place, kGtkModuleVersion);
  if (!built_as) return std::unexpected(built_as.error());
  const std::string_view module_version = reinterpret_cast<GtkModuleVersion>(*built_as)();
  if (module_version != version)
    return std::unexpected(place.string() + " is of version " + std::string(module_version) +
                           ", not " + std::string(version) + " as the program");
  auto entry = platform::load_module_symbol(place, kGtkModuleEntry);
  if (!entry) return std::unexpected(entry.error());
  return reinterpret_cast<GtkModuleEntry>(*entry);
}

namespace {

// The desktop backend's module lies beside the program in a build, and in the installation's
// library folder (<prefix>/lib/quarvel beside <prefix>/bin).
[[nodiscard]] Result<GtkModuleEntry> load_desktop_module() {
  auto program = platform::process_executable(platform::current_process_id());
  if (!program) return std::unexpected(std::string("the program's own path is unknown"));
  const auto file = platform::module_file_name(kGtkModuleName);
  const auto dir = program->parent_path();
  const std::vector<fs::path> places{dir / file, dir.parent_path() / "lib" / "quarvel" / file};
  std::string errors;
  for (const auto& place : places) {
    std::error_code ec;
    // With the error code, a place that cannot be examined counts as absent instead of throwing.
    if (!fs::exists(place, ec)) continue;
    auto entry = load_desktop_module_at(place, core::shell_version());
    if (entry) return entry;
    // A module that exists but fails to load does not end the search. If the final message carries
    // no reason, neither place held the file.
    errors += "; " + entry.error();
  }
  return std::unexpected("the desktop backend module " + file + " cannot be loaded from " +
                         places[0].parent_path().string() + " or " +
                         places[1].parent_path().string() + errors);
}

}  // namespace
#endif

Result<std::unique_ptr<Backend>> create_default_backend() {
  // An unset variable and an empty one are treated alike.
  const auto x11 = platform::get_env("DISPLAY").value_or("");
  const auto wayland = platform::get_env("WAYLAND_DISPLAY").value_or("");
  if (x11.empty() && wayland.empty()) {
    log::info("quarvel_shell", "No display is configured; using the headless backend",
              {log::str("backend", "headless")});
    return headless::create();
  }
#if QUARVEL_HAVE_DESKTOP_BACKEND
  auto create = load_desktop_module();
  if (!create) return std::unexpected(create.error());
  // The entry hands over a raw pointer, owned from here on; null means the display could not be
  // opened.
  if (auto desktop = std::unique_ptr<Backend>((*create)())) {
    log::info("quarvel_shell", "Using the desktop backend", {log::str("backend", "gtk")});
    return desktop;
  }
  // Running without windows here would be invisible, and as the running instance it would
  // swallow every later start; better to say so and stop.
  return std::unexpected("a display is configured (DISPLAY=\"" + x11 + "\", WAYLAND_DISPLAY=\"" +
                         wayland + "\") but cannot be opened");
#else
  log::info("quarvel_shell", "Built without a desktop backend; using the headless backend",
            {log::str("backend", "headless")});
  return headless::create();
#endif
}

}  // namespace quarvel::shell
