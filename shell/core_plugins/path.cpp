// The path plugin: the application's and the user's folders from the shell's path resolution,
// and the joining and taking apart of path texts the way web code knows from its own path
// libraries (separators collapsed, "." and ".." resolved lexically, nothing looked up on disk).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/args.h"
#include "shell/core_plugins/core_plugins.h"

namespace quarvel::shell::core {

namespace fs = std::filesystem;

namespace {

using Folder = PathResolver::UserFolder;

// The folder numbers the front end sends, with the look-up of each.
struct FolderEntry {
  std::uint16_t number;
  std::string_view name;
  Result<fs::path> (*resolve)(const PathResolver&);
};

const std::array<FolderEntry, 23> kFolders{{
    {1, "Audio", [](const PathResolver& p) { return p.user_folder(Folder::music); }},
    {2, "Cache", [](const PathResolver& p) { return p.cache_dir(); }},
    {3, "Config", [](const PathResolver& p) { return p.config_dir(); }},
    {4, "Data", [](const PathResolver& p) { return p.data_dir(); }},
    {5, "LocalData", [](const PathResolver& p) { return p.local_data_dir(); }},
    {6, "Document", [](const PathResolver& p) { return p.user_folder(Folder::documents); }},
    {7, "Download", [](const PathResolver& p) { return p.user_folder(Folder::downloads); }},
    {8, "Picture", [](const PathResolver& p) { return p.user_folder(Folder::pictures); }},
    {9, "Public", [](const PathResolver& p) { return p.user_folder(Folder::public_share); }},
    {10, "Video", [](const PathResolver& p) { return p.user_folder(Folder::videos); }},
    {11, "Resource", [](const PathResolver& p) { return p.resource_dir(); }},
    {12, "Temp", [](const PathResolver& p) { return p.temp_dir(); }},
    {13, "AppConfig", [](const PathResolver& p) { return p.app_config_dir(); }},
    {14, "AppData", [](const PathResolver& p) { return p.app_data_dir(); }},
    {15, "AppLocalData", [](const PathResolver& p) { return p.app_local_data_dir(); }},
    {16, "AppCache", [](const PathResolver& p) { return p.app_cache_dir(); }},
    {17, "AppLog", [](const PathResolver& p) { return p.app_log_dir(); }},
    {18, "Desktop", [](const PathResolver& p) { return p.user_folder(Folder::desktop); }},
    {19, "Executable", [](const PathResolver& p) { return p.executable_dir(); }},
    {20, "Font", [](const PathResolver& p) { return p.font_dir(); }},
    {21, "Home", [](const PathResolver& p) { return p.home_dir(); }},
    {22, "Runtime", [](const PathResolver& p) { return p.runtime_dir(); }},
    {23, "Template", [](const PathResolver& p) { return p.user_folder(Folder::templates); }},
}};

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The segments of `path` with "", "." and ".." resolved; ".." that climbs above the start is
// kept for relative paths and dropped for absolute ones.
std::string collapse(std::string_view path, bool relative) {
  std::vector<std::string_view> parts;
  for (auto seg : split(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (relative)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::string body = collapse(path, !absolute);
  if (body.empty() && !absolute) body = ".";
  if (!body.empty() && trailing) body += '/';
  return absolute ? "/" + body : body;
}

std::string join(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "." : normalize(joined);
}

std::string resolve(const std::vector<std::string>& paths) {
  std::string resolved;
  bool absolute = false;
  for (auto it = paths.rbegin(); it != paths.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved.insert(0, 1, '/');
    resolved.insert(0, *it);
    absolute = it->front() == '/';
  }
  if (!absolute) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    resolved = (ec ? std::string("/") : cwd.string()) + "/" + resolved;
  }
  return "/" + collapse(resolved, false);
}

std::string strip_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// The last segment of a path; none when there is no name in it ("", "/", "..").
std::optional<std::string> file_name(std::string_view path) {
  std::string trimmed = strip_trailing(path);
  auto slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

[[nodiscard]] Result<std::string> dirname(std::string_view path) {
  std::string trimmed = strip_trailing(path);
  if (trimmed.empty() || trimmed == "/")
    return std::unexpected("the path `" + std::string(path) + "` has no parent folder");
  auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return strip_trailing(std::string_view(trimmed).substr(0, slash));
}

// The extension without its dot. A leading dot ("hidden" files) starts no extension.
[[nodiscard]] Result<std::string> extname(std::string_view path) {
  auto name = file_name(path);
  if (name) {
    auto dot = name->rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 < name->size())
      return name->substr(dot + 1);
  }
  return std::unexpected("the path `" + std::string(path) + "` has no extension");
}

[[nodiscard]] Result<std::string> basename(std::string_view path,
                                           const std::optional<std::string>& ext) {
  auto name = file_name(path);
  if (!name) return std::unexpected("the path `" + std::string(path) + "` has no file name");
  if (ext && !ext->empty() && name->size() > ext->size() && name->ends_with(*ext))
    name->resize(name->size() - ext->size());
  return *name;
}

// A path below a folder: relative, and never climbing out of it.
[[nodiscard]] Result<fs::path> below(const fs::path& folder, std::string_view sub) {
  fs::path rel(sub);
  if (rel.is_absolute())
    return std::unexpected("the path `" + std::string(sub) + "` must be relative to the folder");
  for (const auto& part : rel)
    if (part == "..")
      return std::unexpected("the path `" + std::string(sub) +
                             "` must not climb out of the folder with `..`");
  return sub.empty() ? folder : folder / rel;
}

[[nodiscard]] Result<Json> resolve_directory(const Invoke& invoke) {
  auto number = args::get<std::uint16_t>(invoke, "directory");
  if (!number) return std::unexpected(number.error());
  auto sub = args::get_optional<std::string>(invoke, "path");
  if (!sub) return std::unexpected(sub.error());
  const FolderEntry* entry = nullptr;
  for (const auto& e : kFolders)
    if (e.number == *number) entry = &e;
  if (entry == nullptr)
    return std::unexpected(args::invalid_args_text(
        "directory", invoke.command(),
        args::invalid_value(Json(*number), "a folder number from 1 to 23")));
  auto folder = entry->resolve(invoke.app().path());
  if (!folder) return std::unexpected(folder.error());
  if (!*sub) return Json(folder->string());
  auto full = below(*folder, **sub);
  if (!full) return std::unexpected(full.error());
  return Json(full->string());
}

template <class F>
Command on_path(F f) {
  return [f](const Invoke& invoke) -> Result<Json> {
    auto path = args::get<std::string>(invoke, "path");
    if (!path) return std::unexpected(path.error());
    return f(*path);
  };
}

template <class F>
Command on_paths(F f) {
  return [f](const Invoke& invoke) -> Result<Json> {
    auto paths = args::get<std::vector<std::string>>(invoke, "paths");
    if (!paths) return std::unexpected(paths.error());
    return Json(f(*paths));
  };
}

[[nodiscard]] Result<Json> text_or_error(Result<std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Json(std::move(*r));
}

}  // namespace

Result<Plugin> path_plugin() {
  PluginSpec spec;
  spec.name = "path";
  spec.invoke_handler = command_table({
      {"resolve_directory", resolve_directory},
      {"resolve", on_paths(resolve)},
      {"join", on_paths(join)},
      {"normalize", on_path([](const std::string& p) -> Result<Json> { return normalize(p); })},
      {"dirname", on_path([](const std::string& p) { return text_or_error(dirname(p)); })},
      {"extname", on_path([](const std::string& p) { return text_or_error(extname(p)); })},
      {"is_absolute",
       on_path([](const std::string& p) -> Result<Json> { return !p.empty() && p[0] == '/'; })},
      {"basename",
       [](const Invoke& invoke) -> Result<Json> {
         auto path = args::get<std::string>(invoke, "path");
         if (!path) return std::unexpected(path.error());
         auto ext = args::get_optional<std::string>(invoke, "ext");
         if (!ext) return std::unexpected(ext.error());
         return text_or_error(basename(*path, *ext));
       }},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
