/*
 * Computes the user's base folders, the application's folders below them and the executable's
 * folder. Base look-ups ask the platform layer, passing env_, and convert its UTF-8 text to a
 * path. The application's folders build on data_dir and pass its error on unchanged. Failures come
 * back as texts starting with "unknown path:".
 */
#include "shell/paths.h"

#include <cstdlib>
#include <system_error>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quarvel::shell {

namespace fs = std::filesystem;

PathResolver::PathResolver(std::string identifier, Env env, std::optional<fs::path> executable)
    : identifier_(std::move(identifier)), env_(std::move(env)), executable_(std::move(executable)) {
  // Calling an empty std::function throws, so env_ gets its default before any look-up can use it.
  if (!env_) {
    // Through the process-wide lock: other threads may set variables meanwhile.
    env_ = [](const std::string& name) { return platform::get_env(name); };
  }
}

Result<fs::path> PathResolver::home_dir() const {
  // HOME on POSIX desktops, the profile folder on Windows.
  auto home = platform::session_home_dir(env_);
  if (!home)
    return std::unexpected(std::string("unknown path: the home folder cannot be resolved"));
  return platform::path_from_utf8(*home);
}

Result<fs::path> PathResolver::system_folder(platform::UserFolder folder, const char* name) const {
  auto dir = platform::user_folder(folder, env_);
  if (dir) return platform::path_from_utf8(*dir);
  // A folder the system does not have gets its own text; other errors carry the system's message.
  if (dir.error() == std::errc::not_supported)
    return std::unexpected("unknown path: this system has no " + std::string(name) + " folder");
  return std::unexpected("unknown path: the " + std::string(name) + " folder cannot be resolved (" +
                         dir.error().message() + ")");
}

Result<fs::path> PathResolver::data_dir() const {
  // The system's own rules: the roaming application-data folder on Windows, XDG elsewhere.
  auto dir = platform::user_data_dir(env_);
  if (!dir)
    return std::unexpected("unknown path: the data folder cannot be resolved (" +
                           dir.error().message() + ")");
  return platform::path_from_utf8(*dir);
}
Result<fs::path> PathResolver::config_dir() const {
  return system_folder(platform::UserFolder::config, "configuration");
}
Result<fs::path> PathResolver::cache_dir() const {
  return system_folder(platform::UserFolder::cache, "cache");
}

Result<fs::path> PathResolver::temp_dir() const {
  auto dir = platform::temp_dir(env_);
  if (!dir)
    return std::unexpected("unknown path: the temporary folder cannot be resolved (" +
                           dir.error().message() + ")");
  return platform::path_from_utf8(*dir);
}

Result<fs::path> PathResolver::app_data_dir() const {
  // The identifier must be a single path component: an empty one would give the data folder
  // itself, ".." its parent, and a leading "/" would replace the base altogether.
  if (identifier_.empty() || identifier_.find('/') != std::string::npos || identifier_ == "." ||
      identifier_ == "..")
    return std::unexpected("unknown path: invalid identifier `" + identifier_ + "`");
  auto base = data_dir();
  if (!base) return base;
  // With identifier "demo" and data folder /home/u/.local/share this gives
  // /home/u/.local/share/demo.
  return *base / identifier_;
}

// Bypasses config_dir, so file names used for settings and for data must not collide.
Result<fs::path> PathResolver::app_config_dir() const {
  return app_data_dir();
}

Result<fs::path> PathResolver::app_log_dir() const {
  auto d = app_data_dir();
  if (!d) return d;
  return *d / "logs";
}

Result<fs::path> PathResolver::resource_dir() const {
  fs::path exe;
  // A path given to the constructor wins; otherwise the running process is looked up on each call,
  // as the answer is not stored.
  if (executable_) {
    exe = *executable_;
  } else {
    auto own = platform::process_executable(platform::current_process_id());
    if (!own) return std::unexpected(std::string("unknown path: the executable cannot be found"));
    exe = *own;
  }
  // A bare "demo" has no parent and fails here; /opt/demo/bin/demo gives /opt/demo/bin.
  if (!exe.has_parent_path())
    return std::unexpected(std::string("unknown path: the executable has no folder"));
  return exe.parent_path();
}

}  // namespace quarvel::shell
