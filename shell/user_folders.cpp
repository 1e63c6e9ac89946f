// The folders beyond the application's own: the user's named folders and the remaining base
// folders, as the system names them (platform/known_folders.h).
#include <string>

#include "platform/known_folders.h"
#include "shell/paths.h"

namespace quarvel::shell {

namespace fs = std::filesystem;

Result<fs::path> PathResolver::local_data_dir() const {
  return system_folder(platform::UserFolder::local_data, "local data");
}

Result<fs::path> PathResolver::executable_dir() const {
  return system_folder(platform::UserFolder::executables, "executables");
}

Result<fs::path> PathResolver::runtime_dir() const {
  return system_folder(platform::UserFolder::runtime, "runtime");
}

Result<fs::path> PathResolver::font_dir() const {
  return system_folder(platform::UserFolder::fonts, "fonts");
}

// Below the base folders, named by the identifier; app_data_dir() checks the identifier.
Result<fs::path> PathResolver::app_local_data_dir() const {
  // Only failure matters here: the path itself is dropped, and an error is returned before the
  // base folder is looked up.
  auto own = app_data_dir();
  if (!own) return own;
  auto base = local_data_dir();
  if (!base) return base;
  // Only composes the path: base `/x` and identifier `a.b` give `/x/a.b`. Nothing here creates the
  // folder.
  return *base / identifier_;
}

// Follows the same order as app_local_data_dir(), identifier check first, but builds on
// cache_dir().
Result<fs::path> PathResolver::app_cache_dir() const {
  auto own = app_data_dir();
  if (!own) return own;
  auto base = cache_dir();
  if (!base) return base;
  return *base / identifier_;
}

// Translates the shell's own folder enumeration into the platform's, so callers need not know the
// platform type. A new enumerator needs a case here, or it ends in the error at the bottom.
Result<fs::path> PathResolver::user_folder(UserFolder folder) const {
  using F = UserFolder;
  using P = platform::UserFolder;
  switch (folder) {
    case F::desktop:
      return system_folder(P::desktop, "desktop");
    case F::documents:
      return system_folder(P::documents, "documents");
    case F::downloads:
      return system_folder(P::downloads, "downloads");
    case F::music:
      return system_folder(P::music, "music");
    case F::pictures:
      return system_folder(P::pictures, "pictures");
    case F::public_share:
      return system_folder(P::public_share, "public");
    case F::templates:
      return system_folder(P::templates, "templates");
    case F::videos:
      return system_folder(P::videos, "videos");
  }
  // Reached only when the value matches no case, such as one cast from an integer.
  return std::unexpected(std::string("unknown path: no such folder"));
}

}  // namespace quarvel::shell
