// The path plugin: the application's and the user's folders from the shell's path resolution,
// and the joining and taking apart of path texts under this system's rules (path_texts.h).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_parts.h"
#include "platform/path_text.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/core_plugins/path_texts.h"

namespace quarvel::shell::core {

namespace fs = std::filesystem;

namespace {

using Folder = PathResolver::UserFolder;

// The folder numbers the front end sends, with the look-up of each.
struct FolderEntry {
  // The key that resolve_directory matches on. Each entry needs its own number, because the scan
  // there does not stop at the first match.
  std::uint16_t number;
  std::string_view name;
  // A plain function pointer is enough because the lambdas below capture nothing. The resolver
  // comes in with each call, so the table itself holds no application state.
  Result<fs::path> (*resolve)(const PathResolver&);
};

// The numbers are a contract with the front end, so an entry must keep its number even if the rows
// move. The array's size and the range in resolve_directory's error text change together with the
// rows: a size larger than the rows would leave a zeroed entry, number 0 with a null function,
// which a page could then select.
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

const PathRules kRules = common::native_path_rules();

// Walks the paths from last to first until a root is found, so later paths win. Under POSIX rules
// {"/a", "b", "../c"} builds the tail "a/b/../c/" and answers "/a/c"; {"/a", "/b"} stops at once
// with "/b". The working folder fills in only what the paths leave open.
std::string resolve(const std::vector<std::string>& paths) {
  std::error_code ec;
  // The overload with an error code does not throw when the folder cannot be read, for instance
  // because it was deleted. The root then stands in for it, so "x" still resolves to an absolute
  // text.
  const fs::path cwd = fs::current_path(ec);
  return path_resolve(paths, ec ? std::string(1, '/') : platform::utf8_from_path(cwd), kRules);
}

// A path below a folder: relative, and never climbing out of it. On Windows a path with a
// drive ("C:x") or a bare root ("\\x") is no more relative than an absolute one: joined to the
// folder it would leave it.
[[nodiscard]] Result<fs::path> below(const fs::path& folder, std::string_view sub) {
  // Works on the path's parts, not on its raw text, so a name such as "a..b" passes while "a/../b"
  // is refused, even though the latter would end up inside the folder.
  const fs::path rel = platform::path_from_utf8(sub);
  // The root path covers a drive name as well as a leading separator. This must be checked before
  // the join, because operator/ drops the left side when the right side is absolute.
  if (rel.has_root_path())
    return std::unexpected("the path `" + std::string(sub) + "` must be relative to the folder");
  for (const auto& part : rel)
    if (part == "..")
      return std::unexpected("the path `" + std::string(sub) +
                             "` must not climb out of the folder with `..`");
  // An empty sub-path returns the folder itself, since joining an empty path would add a separator
  // at its end.
  return sub.empty() ? folder : (folder / rel).make_preferred();
}

// Both arguments are decoded before any folder is looked up, so a malformed call fails with an
// argument error first. The folder look-up can fail too, and its own error is passed on.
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
  // The outer result was checked above; this tests the optional inside it. Without a sub-path the
  // folder is answered as the resolver gave it.
  if (!*sub) return Json(platform::utf8_from_path(*folder));
  auto full = below(*folder, **sub);
  if (!full) return std::unexpected(full.error());
  return Json(platform::utf8_from_path(*full));
}

// Turns a function of one text into a command. The function is copied into the closure because the
// command is called long after this call has returned, and it runs only once "path" has been
// decoded. It returns a Result itself, so it may refuse the path.
template <class F>
Command on_path(F f) {
  return [f](const Invoke& invoke) -> Result<Json> {
    auto path = args::get<std::string>(invoke, "path");
    if (!path) return std::unexpected(path.error());
    return f(*path);
  };
}

// The counterpart for a list of texts. Here the function returns a plain value, which is wrapped
// as JSON, so only the decoding of "paths" can fail.
template <class F>
Command on_paths(F f) {
  return [f](const Invoke& invoke) -> Result<Json> {
    auto paths = args::get<std::vector<std::string>>(invoke, "paths");
    if (!paths) return std::unexpected(paths.error());
    return Json(f(*paths));
  };
}

// Carries a failure such as "no parent folder" for "/" to the page as an error instead of an empty
// answer.
[[nodiscard]] Result<Json> text_or_error(Result<std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Json(std::move(*r));
}

}  // namespace

Result<Plugin> path_plugin() {
  PluginSpec spec;
  spec.name = "path";
  // Join and resolve treat a later rooted path differently: under POSIX rules {"a", "/b"} joins to
  // "a/b" but resolves to "/b".
  spec.invoke_handler = command_table({
      {"resolve_directory", resolve_directory},
      {"resolve", on_paths(resolve)},
      {"join", on_paths([](const std::vector<std::string>& p) { return path_join(p, kRules); })},
      {"normalize",
       on_path([](const std::string& p) -> Result<Json> { return path_normalize(p, kRules); })},
      {"dirname",
       on_path([](const std::string& p) { return text_or_error(path_dirname(p, kRules)); })},
      {"extname",
       on_path([](const std::string& p) { return text_or_error(path_extname(p, kRules)); })},
      {"is_absolute", on_path([](const std::string& p) -> Result<Json> {
         return common::is_absolute_path_text(p, kRules);
       })},
      {"basename",
       [](const Invoke& invoke) -> Result<Json> {
         // Written out because on_path passes on a single argument and this command takes a
         // second, optional one. With ".txt" as the ending, "a/b.txt" gives "b", while a file
         // named just ".txt" keeps its whole name.
         auto path = args::get<std::string>(invoke, "path");
         if (!path) return std::unexpected(path.error());
         auto ext = args::get_optional<std::string>(invoke, "ext");
         if (!ext) return std::unexpected(ext.error());
         return text_or_error(path_basename(*path, *ext, kRules));
       }},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
