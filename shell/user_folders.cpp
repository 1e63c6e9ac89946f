// The folders beyond the application's own: the user's named folders and the remaining base
// folders of the desktop's folder conventions.
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/path_parts.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "shell/paths.h"

namespace quarvel::shell {

namespace fs = std::filesystem;

namespace {

std::string_view variable_of(PathResolver::UserFolder folder) {
  using F = PathResolver::UserFolder;
  switch (folder) {
    case F::desktop:
      return "XDG_DESKTOP_DIR";
    case F::documents:
      return "XDG_DOCUMENTS_DIR";
    case F::downloads:
      return "XDG_DOWNLOAD_DIR";
    case F::music:
      return "XDG_MUSIC_DIR";
    case F::pictures:
      return "XDG_PICTURES_DIR";
    case F::public_share:
      return "XDG_PUBLICSHARE_DIR";
    case F::templates:
      return "XDG_TEMPLATES_DIR";
    case F::videos:
      return "XDG_VIDEOS_DIR";
  }
  return "";
}

// The value of `name` in the settings file's text: lines read NAME="$HOME/Folder" or
// NAME="/absolute/folder", and the last line for a name counts, as when the file is read as
// shell assignments. Values of any other form are passed over.
std::optional<fs::path> setting(std::istream& in, std::string_view name, const fs::path& home) {
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    if (!l.starts_with(name) || l.substr(name.size()).substr(0, 2) != "=\"") continue;
    l.remove_prefix(name.size() + 2);
    auto close = l.find('"');
    if (close == std::string_view::npos) continue;
    std::string_view value = l.substr(0, close);
    if (value.starts_with("$HOME/"))
      found = home / std::string(value.substr(6));
    else if (value == "$HOME")
      found = home;
    else if (value.starts_with("/"))
      found = platform::path_from_utf8(std::string(value));
  }
  return found;
}

}  // namespace

Result<fs::path> PathResolver::local_data_dir() const {
  return data_dir();
}

Result<fs::path> PathResolver::executable_dir() const {
  return xdg("XDG_BIN_HOME", ".local/bin");
}

Result<fs::path> PathResolver::runtime_dir() const {
  if (auto v = env_("XDG_RUNTIME_DIR");
      v && !v->empty() && platform::path_from_utf8(*v).is_absolute())
    return platform::path_from_utf8(*v);
  return std::unexpected(std::string("unknown path: XDG_RUNTIME_DIR is not set"));
}

Result<fs::path> PathResolver::font_dir() const {
  auto base = data_dir();
  if (!base) return base;
  return *base / "fonts";
}

Result<fs::path> PathResolver::app_local_data_dir() const {
  return app_data_dir();
}

Result<fs::path> PathResolver::app_cache_dir() const {
  auto own = app_data_dir();  // checks the identifier
  if (!own) return own;
  auto base = cache_dir();
  if (!base) return base;
  return *base / identifier_;
}

Result<fs::path> PathResolver::user_folder(UserFolder folder) const {
  auto home = home_dir();
  if (!home) return home;
  auto config = config_dir();
  if (!config) return config;
  const std::string_view name = variable_of(folder);
  // A settings file of a few lines; anything that is no regular file of modest size counts as
  // no setting at all, as a missing file does.
  auto text = platform::read_regular_file(platform::utf8_from_path(*config / "user-dirs.dirs"),
                                          std::size_t{1} << 20);
  std::istringstream in(text ? *text : std::string());
  auto found = setting(in, name, *home);
  // A folder set to the home folder itself ("$HOME" or "$HOME/") is not in use.
  auto plain = [](const fs::path& p) {
    fs::path normal = p.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
  };
  if (!found || plain(*found) == plain(*home))
    return std::unexpected("unknown path: the user's folder " + std::string(name) + " is not set");
  return *found;
}

}  // namespace quarvel::shell
