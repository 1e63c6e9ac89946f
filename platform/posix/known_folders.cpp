/*
 * Works out where a user's folders lie, mostly from an environment handed in as a lookup function.
 * An absolute XDG variable wins, and otherwise base folders are placed under HOME. Folders such as
 * documents or music come from the user-dirs.dirs file in the config folder, read anew on each
 * call. home_dir stands apart: it asks the system's user database and ignores HOME. Results are
 * paths only; the folders are neither created nor checked for existence.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/path_text.h"

namespace quarvel::platform {

std::expected<std::string, std::error_code> home_dir() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 when it has no limit to suggest; 16384 is then the first size.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the entry did not fit, so the buffer doubles: 16384, 32768 and so on up to
    // 1048576. If that is still too small, ERANGE goes back to the caller.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    // A user without an entry gives rc 0 and a null result, so both have to be looked at.
    if (!result || !pw.pw_dir || pw.pw_dir[0] == '\0')
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    // pw.pw_dir points into buf, so the text is copied out before buf goes.
    return std::string(pw.pw_dir);
  }
}

namespace {

// Unset, empty and relative values all count as no value, so callers need only one fallback.
std::optional<std::string> absolute_value(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || !value->starts_with('/')) return std::nullopt;
  return value;
}

// Adds a slash only where one is missing: "/" and "x" give "/x", "/home/u" and "x" give
// "/home/u/x".
std::string joined(const std::string& dir, std::string_view name) {
  return dir + (dir.ends_with('/') ? "" : "/") + std::string(name);
}

}  // namespace

std::expected<std::string, std::error_code> session_home_dir(const EnvLookup& env) {
  auto home = absolute_value(env, "HOME");
  if (!home) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return *home;
}

std::expected<std::string, std::error_code> user_data_dir(const EnvLookup& env) {
  // The base-directory rules ignore relative values.
  if (auto data = absolute_value(env, "XDG_DATA_HOME")) return *data;
  auto home = session_home_dir(env);
  if (!home) return home;
  return joined(*home, ".local/share");
}

namespace {

std::unexpected<std::error_code> not_found() {
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// A base folder: the variable when it holds an absolute path, else its place under HOME.
[[nodiscard]] std::expected<std::string, std::error_code> base_folder(const EnvLookup& env,
                                                                      const char* variable,
                                                                      std::string_view under_home) {
  if (auto value = absolute_value(env, variable)) return *value;
  auto home = session_home_dir(env);
  if (!home) return home;
  return joined(*home, under_home);
}

// The keys cover just the folders that user_folder sends to named_folder; a new one needs a case
// in both switches.
const char* user_dirs_key(UserFolder folder) {
  switch (folder) {
    case UserFolder::desktop:
      return "XDG_DESKTOP_DIR";
    case UserFolder::documents:
      return "XDG_DOCUMENTS_DIR";
    case UserFolder::downloads:
      return "XDG_DOWNLOAD_DIR";
    case UserFolder::music:
      return "XDG_MUSIC_DIR";
    case UserFolder::pictures:
      return "XDG_PICTURES_DIR";
    case UserFolder::public_share:
      return "XDG_PUBLICSHARE_DIR";
    case UserFolder::templates:
      return "XDG_TEMPLATES_DIR";
    case UserFolder::videos:
      return "XDG_VIDEOS_DIR";
    default:
      return "";
  }
}

// The value of `key` in the user-dirs settings file's text: lines read KEY="$HOME/Folder" or
// KEY="/absolute/folder", and the last line for a key counts, as when the file is read as
// shell assignments. Values of any other form are passed over.
std::optional<std::string> user_dirs_setting(const std::string& text, std::string_view key,
                                             const std::string& home) {
  std::optional<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    // The key must start the line and be followed directly by =", so comment lines and longer keys
    // with the same beginning do not match.
    if (!l.starts_with(key) || l.substr(key.size()).substr(0, 2) != "=\"") continue;
    l.remove_prefix(key.size() + 2);
    auto close = l.find('"');
    if (close == std::string_view::npos) continue;
    // With home "/home/u", the line XDG_MUSIC_DIR="$HOME/Music" loses 13 + 2 characters at the
    // front and is cut at the closing quote. That leaves $HOME/Music, and dropping its first 6
    // characters gives "/home/u/Music".
    std::string_view value = l.substr(0, close);
    if (value.starts_with("$HOME/"))
      found = joined(home, value.substr(6));
    else if (value == "$HOME")
      found = home;
    else if (value.starts_with("/"))
      found = std::string(value);
  }
  return found;
}

// HOME is required even when the setting holds an absolute path, because the result is compared
// with it.
[[nodiscard]] std::expected<std::string, std::error_code> named_folder(const EnvLookup& env,
                                                                       const char* key) {
  auto home = session_home_dir(env);
  if (!home) return home;
  auto config = base_folder(env, "XDG_CONFIG_HOME", ".config");
  if (!config) return config;
  // A settings file of a few lines; anything that is no regular file of modest size counts as
  // no setting at all, as a missing file does.
  auto text = read_regular_file(joined(*config, "user-dirs.dirs"), std::size_t{1} << 20);
  auto found = user_dirs_setting(text ? *text : std::string(), key, *home);
  // A folder set to the home folder itself ("$HOME" or "$HOME/") is not in use.
  auto plain = [](const std::string& text) {
    // Normalising keeps a trailing slash as an empty file name, which parent_path removes:
    // "/home/u/" and "/home/u/." both become "/home/u". Without this, "$HOME/" would not compare
    // equal to the home folder.
    std::filesystem::path normal = path_from_utf8(text).lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
  };
  if (!found || plain(*found) == plain(*home)) return not_found();
  return *found;
}

}  // namespace

std::expected<std::string, std::error_code> user_folder(UserFolder folder, const EnvLookup& env) {
  switch (folder) {
    case UserFolder::config:
      return base_folder(env, "XDG_CONFIG_HOME", ".config");
    case UserFolder::cache:
      return base_folder(env, "XDG_CACHE_HOME", ".cache");
    case UserFolder::local_data:
      return user_data_dir(env);
    case UserFolder::executables:
      return base_folder(env, "XDG_BIN_HOME", ".local/bin");
    case UserFolder::runtime:
      // The runtime folder has no substitute under HOME: without an absolute value it is reported
      // as not found.
      if (auto value = absolute_value(env, "XDG_RUNTIME_DIR")) return *value;
      return not_found();
    case UserFolder::fonts: {
      auto data = user_data_dir(env);
      if (!data) return data;
      return joined(*data, "fonts");
    }
    case UserFolder::desktop:
    case UserFolder::documents:
    case UserFolder::downloads:
    case UserFolder::music:
    case UserFolder::pictures:
    case UserFolder::public_share:
    case UserFolder::templates:
    case UserFolder::videos:
      return named_folder(env, user_dirs_key(folder));
  }
  return not_found();
}

// This does not fail: an unset or relative TMPDIR gives "/tmp".
std::expected<std::string, std::error_code> temp_dir(const EnvLookup& env) {
  return absolute_value(env, "TMPDIR").value_or("/tmp");
}

}  // namespace quarvel::platform
