#include "plugins/misc/src/commands.h"

#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugins/misc/src/cipher.h"
#include "plugins/misc/src/clipboard.h"
#include "plugins/misc/src/copy_move.h"
#include "plugins/misc/src/download.h"
#include "plugins/misc/src/fs_commands.h"
#include "plugins/misc/src/ga.h"
#include "plugins/misc/src/lib.h"
#include "plugins/misc/src/power_sleep.h"
#include "plugins/misc/src/system_info.h"
#include "plugins/misc/src/text_files.h"
#include "plugins/misc/src/watch.h"
#include "plugins/misc/src/zip_commands.h"
#include "shell/app.h"
#include "shell/channel.h"

namespace quarvel::misc {

namespace {

using shell::AppHandle;
using shell::Invoke;
using shell::Json;
using shell::TypedArgument;
using shell::TypedCommand;
using Answer = std::expected<Json, std::string>;

constexpr std::string_view kLostJob = "background task failed";

// ------------------------------------------------------------------------------ arguments

template <class T>
struct Req {
  using value = T;
  using type = T;
  static constexpr bool optional = false;
  std::string_view key;
};

template <class T>
struct Opt {
  using value = T;
  using type = std::optional<T>;
  static constexpr bool optional = true;
  std::string_view key;
};

template <class Arg>
[[nodiscard]] shell::Result<typename Arg::type> fetch(const Invoke& invoke, const Arg& arg) {
  if constexpr (std::is_same_v<typename Arg::type, shell::Channel>)
    return shell::args::get_channel(invoke, arg.key);
  else if constexpr (Arg::optional)
    return shell::args::get_optional<typename Arg::value>(invoke, arg.key);
  else
    return shell::args::get<typename Arg::value>(invoke, arg.key);
}

// Decodes in the order given and stops at the first failing argument.
template <class... Args>
shell::Result<std::tuple<typename Args::type...>> decode(const Invoke& invoke,
                                                         const Args&... wanted) {
  std::optional<std::string> error;
  std::tuple<std::optional<typename Args::type>...> slots;
  auto one = [&](auto& slot, const auto& arg) {
    if (error) return;
    auto value = fetch(invoke, arg);
    if (!value)
      error = std::move(value.error());
    else
      slot.emplace(std::move(*value));
  };
  std::apply([&](auto&... slot) { (one(slot, wanted), ...); }, slots);
  if (error) return std::unexpected(std::move(*error));
  return std::apply(
      [](auto&... slot) { return std::tuple<typename Args::type...>(std::move(*slot)...); }, slots);
}

// ------------------------------------------------------------------------------ answers

template <class T>
[[nodiscard]] Answer answer_of(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>)
    return Json(nullptr);
  else
    return Json(std::move(*result));
}

void reply(const Invoke& invoke, Answer answer) {
  if (answer)
    invoke.resolve(std::move(*answer));
  else
    invoke.reject(answer.error());
}

std::string failure_text(std::string_view command, std::string_view cause) {
  return "command " + std::string(command) + " failed: " + std::string(cause);
}

// Runs one command: decode, body, answer. No exception leaves it.
template <class Body, class... Args>
void run_command(const Invoke& invoke, const Body& body, const Args&... wanted) {
  Answer answer = [&]() -> Answer {
    try {
      auto decoded = decode(invoke, wanted...);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      return std::apply([&](auto&... a) { return body(invoke.app(), std::move(a)...); }, *decoded);
    } catch (const std::exception& e) {
      return std::unexpected(failure_text(invoke.command(), e.what()));
    } catch (...) {
      return std::unexpected(failure_text(invoke.command(), kLostJob));
    }
  }();
  reply(invoke, std::move(answer));
}

// Starts the command as a task on the runtime; nothing tracks or awaits it.
template <class Body, class... Args>
void start_task(const Invoke& invoke, Body body, Args... wanted) {
  invoke.app().spawn(
      [invoke, body = std::move(body), wanted...]() { run_command(invoke, body, wanted...); });
}

// Runs `job` on the runtime's blocking pool and waits for it. A job that cannot complete
// (it threw, or the pool dropped it) gives on_failure(its description).
template <class F, class OnFailure>
auto on_blocking_pool(const AppHandle& app, F job, OnFailure on_failure)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::expected<R, std::string>;
  Outcome outcome = [&]() -> Outcome {
    try {
      auto future = app.runtime().spawn_blocking([job = std::move(job)]() mutable -> Outcome {
        try {
          return Outcome(job());
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        } catch (...) {
          return std::unexpected(std::string(kLostJob));
        }
      });
      return future.get();
    } catch (const std::exception&) {
      return std::unexpected(std::string(kLostJob));
    }
  }();
  if (outcome) return std::move(*outcome);
  return on_failure(outcome.error());
}

// The failure of a lost job for bodies whose errors end in the I/O error text.
auto io_failure(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string&) {
    return std::unexpected(prefix + std::string(kLostJob));
  };
}

std::shared_ptr<const platform::Opener> opener_of(const AppHandle& app) {
  if (auto services = app.try_state<MiscServices>(); services && services->opener)
    return services->opener;
  return std::shared_ptr<const platform::Opener>(std::shared_ptr<void>(),
                                                 &platform::native_opener());
}

std::shared_ptr<platform::PowerRequests> power_requests_of(const AppHandle& app) {
  if (auto services = app.try_state<MiscServices>(); services && services->power_requests)
    return services->power_requests;
  return std::shared_ptr<platform::PowerRequests>(std::shared_ptr<void>(),
                                                  &platform::native_power_requests());
}

bool probe_online(const AppHandle& app) {
  if (auto services = app.try_state<MiscServices>(); services && services->online_probe)
    return services->online_probe();
  return is_online();
}

// ------------------------------------------------------------------------------ commands

void cmd_get_fingerprint(Invoke& invoke) {
  start_task(invoke, [](const AppHandle&) -> Answer { return Json(get_fingerprint()); });
}

void cmd_encrypt_string(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle&, std::string plaintext, std::optional<std::string> secret) {
        return answer_of(encrypt_string(plaintext, secret));
      },
      Req<std::string>{"plaintext"}, Opt<std::string>{"secret"});
}

void cmd_decrypt_string(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle&, std::string encrypted, std::optional<std::string> secret) {
        return answer_of(decrypt_string(encrypted, secret));
      },
      Req<std::string>{"encrypted"}, Opt<std::string>{"secret"});
}

void cmd_get_cpu_arch(Invoke& invoke) {
  start_task(invoke, [](const AppHandle&) -> Answer { return Json(get_cpu_arch()); });
}

void cmd_get_long_os_version(Invoke& invoke) {
  start_task(invoke, [](const AppHandle&) -> Answer { return Json(get_long_os_version()); });
}

void cmd_is_online(Invoke& invoke) {
  start_task(invoke, [](const AppHandle& app) -> Answer { return Json(probe_online(app)); });
}

void cmd_get_app_info(Invoke& invoke) {
  start_task(invoke, [](const AppHandle& app) -> Answer {
    const auto& package = app.config().package;
    PackageFacts facts{package.name, package.version, package.authors, package.description,
                       package.crate_name};
    return to_json(get_app_info(facts));
  });
}

void cmd_ga_track_event(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, GaTrackEventRequest event) {
        return answer_of(ga_track_event(app, event));
      },
      Req<GaTrackEventRequest>{"event"});
}

void cmd_download_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle&, std::string url, std::string file_path,
         std::optional<std::map<std::string, std::string>> headers, shell::Channel on_progress) {
        // A message the page can no longer take is dropped; the download goes on.
        auto sink = [on_progress](const DownloadProgress& p) { on_progress.send(to_json(p)); };
        return answer_of(download_file(url, file_path, headers, sink));
      },
      Req<std::string>{"url"}, Req<std::string>{"filePath"},
      Opt<std::map<std::string, std::string>>{"headers"}, Req<shell::Channel>{"onProgress"});
}

void cmd_md5_hash(Invoke& invoke) {
  start_task(
      invoke, [](const AppHandle&, std::string input) -> Answer { return Json(md5_hash(input)); },
      Req<std::string>{"input"});
}

void cmd_batch_read_text_files(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::vector<std::string> paths) -> Answer {
        // Never fails: a lost job reads like files that could not be read.
        TextsByPath texts = on_blocking_pool(
            app, [paths = std::move(paths)] { return batch_read_text_files(paths); },
            [](const std::string&) { return TextsByPath{}; });
        Json out = Json::object();
        for (auto& [path, text] : texts) out[path] = std::move(text);
        return out;
      },
      Req<std::vector<std::string>>{"paths"});
}

void cmd_create_recent_files_zip(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string source_dir, std::string output_path,
         std::uint32_t lookback_days) {
        return answer_of(on_blocking_pool(
            app, [=] { return create_recent_files_zip(source_dir, output_path, lookback_days); },
            io_failure("ZIP creation task failed: ")));
      },
      Req<std::string>{"sourceDir"}, Req<std::string>{"outputPath"},
      Req<std::uint32_t>{"lookbackDays"});
}

void cmd_extract_zip(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string zip_path, std::string dest_dir) {
        return answer_of(on_blocking_pool(
            app, [=] { return extract_zip(zip_path, dest_dir); },
            io_failure("Extraction task failed: ")));
      },
      Req<std::string>{"zipPath"}, Req<std::string>{"destDir"});
}

void cmd_zip_directory(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string source_dir, std::string output_zip_path) {
        return answer_of(on_blocking_pool(
            app, [=] { return zip_directory(source_dir, output_zip_path); },
            io_failure("ZIP directory task failed: ")));
      },
      Req<std::string>{"sourceDir"}, Req<std::string>{"outputZipPath"});
}

void cmd_read_text_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path) {
        return answer_of(on_blocking_pool(
            app, [=] { return read_text_file(path); },
            io_failure("Failed to read file " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_write_text_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path, std::string content) {
        return answer_of(on_blocking_pool(
            app, [path, content = std::move(content)] { return write_text_file(path, content); },
            [](const std::string& cause) -> std::expected<void, std::string> {
              return std::unexpected("Failed to join atomic file writer task: " + cause);
            }));
      },
      Req<std::string>{"path"}, Req<std::string>{"content"});
}

void cmd_append_text_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path, std::string content) {
        return answer_of(on_blocking_pool(
            app, [path, content = std::move(content)] { return append_text_file(path, content); },
            io_failure("Failed to append to file " + path + ": ")));
      },
      Req<std::string>{"path"}, Req<std::string>{"content"});
}

void cmd_write_base64_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path, std::string base64_content) {
        return answer_of(on_blocking_pool(
            app, [path, data = std::move(base64_content)] { return write_base64_file(path, data); },
            io_failure("Failed to write binary file " + path + ": ")));
      },
      Req<std::string>{"path"}, Req<std::string>{"base64Content"});
}

void cmd_open_path(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path, std::optional<bool> create) {
        return answer_of(open_path(path, create, *opener_of(app)));
      },
      Req<std::string>{"path"}, Opt<bool>{"create"});
}

void cmd_reveal_in_dir(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path) {
        return answer_of(reveal_in_dir(path, *opener_of(app)));
      },
      Req<std::string>{"path"});
}

void cmd_path_exists(Invoke& invoke) {
  start_task(
      invoke, [](const AppHandle&, std::string path) -> Answer { return Json(path_exists(path)); },
      Req<std::string>{"path"});
}

void cmd_get_path_kind(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path) {
        return answer_of(on_blocking_pool(
            app, [=] { return get_path_kind(path); },
            io_failure("Failed to stat path " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_ensure_dir(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path) {
        return answer_of(on_blocking_pool(
            app, [=] { return ensure_dir(path); },
            io_failure("Failed to create directory " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_get_file_size(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path) {
        return answer_of(on_blocking_pool(
            app, [=] { return get_file_size(path); },
            io_failure("Failed to get file metadata " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_list_dir(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path) {
        return answer_of(on_blocking_pool(
            app, [=] { return list_dir(path); },
            io_failure("Failed to read directory " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_move_path(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string src, std::string dest) {
        return answer_of(on_blocking_pool(
            app, [=] { return move_path(src, dest); }, io_failure("Failed to move " + src + ": ")));
      },
      Req<std::string>{"src"}, Req<std::string>{"dest"});
}

void cmd_remove_path(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path) {
        return answer_of(on_blocking_pool(
            app, [=] { return remove_path(path); }, io_failure("Failed to remove " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_get_home_dir(Invoke& invoke) {
  start_task(invoke, [](const AppHandle&) { return answer_of(get_home_dir()); });
}

void cmd_copy_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string src, std::string dest_dir) {
        return answer_of(on_blocking_pool(
            app, [=] { return copy_file(src, dest_dir); },
            io_failure("Failed to copy file " + src + ": ")));
      },
      Req<std::string>{"src"}, Req<std::string>{"destDir"});
}

void cmd_read_clipboard_file_paths(Invoke& invoke) {
  start_task(invoke,
             [](const AppHandle& app) -> Answer { return Json(read_clipboard_file_paths(app)); });
}

void cmd_watch_path_changes(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path, std::optional<std::uint64_t> debounce_ms) {
        return answer_of(
            watch_path_changes(app.state<WatchState>(), path, debounce_ms, app_watch_env(app)));
      },
      Req<std::string>{"path"}, Opt<std::uint64_t>{"debounceMs"});
}

void cmd_unwatch_path_changes(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::string path) {
        return answer_of(unwatch_path_changes(app.state<WatchState>(), path));
      },
      Req<std::string>{"path"});
}

// Answered here, on the delivering thread: requests are served one after the other.
void cmd_set_prevent_system_sleep(Invoke& invoke) {
  run_command(
      invoke,
      [](const AppHandle& app, bool enabled) {
        return answer_of(set_prevent_system_sleep(app.state<PowerSleepState>(), enabled,
                                                  power_requests_of(app)));
      },
      Req<bool>{"enabled"});
}

TypedCommand command(std::string name, std::vector<TypedArgument> arguments,
                     std::string result_type, std::string documentation = {}) {
  return TypedCommand{.name = std::move(name),
                      .arguments = std::move(arguments),
                      .result_type = std::move(result_type),
                      .documentation = std::move(documentation)};
}

// Answered inside the handler rather than as a task.
TypedCommand synchronous(TypedCommand c) {
  c.is_async = false;
  return c;
}

const std::string kAnyPath = " Accepts any path.";

struct Route {
  TypedCommand description;
  void (*start)(Invoke&);
};

// The one list of commands: the dispatcher, the name list and the typed description all come
// from it, so no command can be routed without being described or described without a route.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {command("get_fingerprint", {}, "string"), cmd_get_fingerprint},
      {command("encrypt_string", {{"plaintext", "string"}, {"secret", "string | null", true}},
               "string",
               " Seals the text with AES-256-GCM: base64 of nonce, ciphertext and tag. "
               "Without a secret the built-in passphrase is used."),
       cmd_encrypt_string},
      {command("decrypt_string", {{"encrypted", "string"}, {"secret", "string | null", true}},
               "string", " Opens a text sealed by encrypt_string with the same secret."),
       cmd_decrypt_string},
      {command("get_cpu_arch", {}, "string"), cmd_get_cpu_arch},
      {command("get_long_os_version", {}, "string"), cmd_get_long_os_version},
      {command("is_online", {}, "boolean"), cmd_is_online},
      {command("get_app_info", {}, "AppInfo"), cmd_get_app_info},
      {command("ga_track_event", {{"event", "GaTrackEventRequest"}}, "null"), cmd_ga_track_event},
      {command("download_file",
               {{"url", "string"},
                {"file_path", "string"},
                {"headers", "Record<string, string> | null", true},
                {"on_progress", "Channel<DownloadProgress>"}},
               "string",
               " Streams the URL into a \".temp\" file beside the target and moves it "
               "into place once complete, reporting progress on the channel."),
       cmd_download_file},
      {command("md5_hash", {{"input", "string"}}, "string",
               " MD5 of the text's UTF-8 bytes as 32 lowercase hexadecimal digits."),
       cmd_md5_hash},
      {command("batch_read_text_files", {{"paths", "string[]"}}, "Record<string, string>",
               " Answers a map from path to content. Missing or unreadable files are "
               "skipped, so one failure does not fail the whole request."),
       cmd_batch_read_text_files},
      {command("create_recent_files_zip",
               {{"source_dir", "string"}, {"output_path", "string"}, {"lookback_days", "u32"}},
               "string",
               " Zips the folder's top-level files changed in the last lookback_days "
               "days and answers the archive's path."),
       cmd_create_recent_files_zip},
      {command("extract_zip", {{"zip_path", "string"}, {"dest_dir", "string"}}, "string",
               " Extracts the archive into dest_dir, creating it, and answers dest_dir."),
       cmd_extract_zip},
      {command("zip_directory", {{"source_dir", "string"}, {"output_zip_path", "string"}}, "string",
               " Zips a folder tree into one archive; parent folders are created."),
       cmd_zip_directory},
      {command("read_text_file", {{"path", "string"}}, "string",
               " Reads a UTF-8 text file." + kAnyPath),
       cmd_read_text_file},
      {command("write_text_file", {{"path", "string"}, {"content", "string"}}, "null",
               " Replaces the file atomically and creates missing parent folders." + kAnyPath),
       cmd_write_text_file},
      {command("append_text_file", {{"path", "string"}, {"content", "string"}}, "null",
               " Appends to the end of the file and creates it and missing parent "
               "folders. Meant for append-only files such as JSON Lines: the front "
               "end need not read the whole file and write it back." +
                   kAnyPath),
       cmd_append_text_file},
      {command("write_base64_file", {{"path", "string"}, {"base64_content", "string"}}, "null",
               " Writes the decoded bytes and creates missing parent folders. Meant "
               "for binary files the front end produced, such as diagrams exported as "
               "PNG: base64 text travels more reliably over IPC than a byte array." +
                   kAnyPath),
       cmd_write_base64_file},
      {command("open_path", {{"path", "string"}, {"create", "boolean | null", true}}, "null",
               " Opens a file with its default program or a folder in the file "
               "manager; with create, the folder is created first."),
       cmd_open_path},
      {command("reveal_in_dir", {{"path", "string"}}, "null",
               " Shows the entry selected in the file manager."),
       cmd_reveal_in_dir},
      {command("path_exists", {{"path", "string"}}, "boolean", " Whether a file or folder exists."),
       cmd_path_exists},
      {command("get_path_kind", {{"path", "string"}}, "string",
               " One metadata query with links followed: \"missing\", \"file\" or "
               "\"directory\". Other kinds of node count as \"file\"; errors other "
               "than not-found fail the command."),
       cmd_get_path_kind},
      {command("ensure_dir", {{"path", "string"}}, "null", " Creates the folder with its parents."),
       cmd_ensure_dir},
      {command("get_file_size", {{"path", "string"}}, "u64",
               " Size in bytes; 0 when the file is missing."),
       cmd_get_file_size},
      {command("list_dir", {{"path", "string"}}, "string[]",
               " Names of the folder's direct entries."),
       cmd_list_dir},
      {command("move_path", {{"src", "string"}, {"dest", "string"}}, "null",
               " Moves a file or folder, replacing what is at dest."),
       cmd_move_path},
      {command("remove_path", {{"path", "string"}}, "null",
               " Removes a file or a folder with everything in it."),
       cmd_remove_path},
      {command("get_home_dir", {}, "string", " The user's home folder."), cmd_get_home_dir},
      {command("copy_file", {{"src", "string"}, {"dest_dir", "string"}}, "string",
               " Copies a file into a folder under its own name, replacing a file "
               "there, and answers the new path."),
       cmd_copy_file},
      {command("read_clipboard_file_paths", {}, "string[]",
               " The file paths of the clipboard's file list."),
       cmd_read_clipboard_file_paths},
      {command("watch_path_changes", {{"path", "string"}, {"debounce_ms", "u64 | null", true}},
               "null",
               " Watches a file or folder. Notifications are gathered over a quiet "
               "window, so bulk writes do not flood the front end with events."),
       cmd_watch_path_changes},
      {command("unwatch_path_changes", {{"path", "string"}}, "null",
               " Stops a watch. May be called repeatedly: a missing watch is a "
               "success, an existing one is dropped together with its watcher."),
       cmd_unwatch_path_changes},
      {synchronous(command("set_prevent_system_sleep", {{"enabled", "boolean"}}, "null")),
       cmd_set_prevent_system_sleep},
  };
  return table;
}

}  // namespace

std::span<const std::string_view> misc_command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& route : routes()) out.push_back(route.description.name);
    return out;
  }();
  return names;
}

std::vector<shell::TypedCommand> misc_command_descriptions() {
  std::vector<shell::TypedCommand> out;
  for (const auto& route : routes()) out.push_back(route.description);
  return out;
}

bool misc_invoke_handler(Invoke& invoke) {
  for (const auto& route : routes()) {
    if (invoke.command() == route.description.name) {
      route.start(invoke);
      return true;
    }
  }
  return false;
}

}  // namespace quarvel::misc
