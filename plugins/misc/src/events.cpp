#include "plugins/misc/src/events.h"

#include "shell/event_registry.h"

namespace quarvel::misc {

shell::Json to_json(const WatchedPathChanged& event) {
  shell::Json out = shell::Json::object();
  out["watched_path"] = event.watched_path;
  out["changed_paths"] = event.changed_paths;
  return out;
}

void record_events(const shell::AppHandle& app) {
  misc_typed_registry().mount_events(app);
}

shell::Result<void> emit_watched_path_changed(const shell::AppHandle& app,
                                              const WatchedPathChanged& event) {
  return shell::emit_typed(app, kPluginName, kWatchedPathChangedEvent, to_json(event));
}

namespace {

using shell::TypedArgument;
using shell::TypedCommand;
using shell::TypedType;

TypedCommand command(std::string name, std::vector<TypedArgument> arguments,
                     std::string result_type, std::string documentation = {}) {
  return TypedCommand{.name = std::move(name),
                      .arguments = std::move(arguments),
                      .result_type = std::move(result_type),
                      .documentation = std::move(documentation)};
}

const std::string kAnyPath = " Accepts any path.";

std::vector<TypedCommand> command_descriptions() {
  std::vector<TypedCommand> d;
  d.push_back(command("get_fingerprint", {}, "string"));
  d.push_back(command("encrypt_string",
                      {{"plaintext", "string"}, {"secret", "string | null", true}}, "string",
                      " Seals the text with AES-256-GCM: base64 of nonce, ciphertext and tag. "
                      "Without a secret the built-in passphrase is used."));
  d.push_back(command("decrypt_string",
                      {{"encrypted", "string"}, {"secret", "string | null", true}}, "string",
                      " Opens a text sealed by encrypt_string with the same secret."));
  d.push_back(command("get_cpu_arch", {}, "string"));
  d.push_back(command("get_long_os_version", {}, "string"));
  d.push_back(command("is_online", {}, "boolean"));
  d.push_back(command("get_app_info", {}, "AppInfo"));
  d.push_back(command("ga_track_event", {{"event", "GaTrackEventRequest"}}, "null"));
  d.push_back(command("download_file",
                      {{"url", "string"},
                       {"file_path", "string"},
                       {"headers", "Record<string, string> | null", true},
                       {"on_progress", "Channel<DownloadProgress>"}},
                      "string",
                      " Streams the URL into a \".temp\" file beside the target and moves it "
                      "into place once complete, reporting progress on the channel."));
  d.push_back(command("md5_hash", {{"input", "string"}}, "string",
                      " MD5 of the text's UTF-8 bytes as 32 lowercase hexadecimal digits."));
  d.push_back(command("batch_read_text_files", {{"paths", "string[]"}}, "Record<string, string>",
                      " Answers a map from path to content. Missing or unreadable files are "
                      "skipped, so one failure does not fail the whole request."));
  d.push_back(command(
      "create_recent_files_zip",
      {{"source_dir", "string"}, {"output_path", "string"}, {"lookback_days", "u32"}}, "string",
      " Zips the folder's top-level files changed in the last lookback_days "
      "days and answers the archive's path."));
  d.push_back(command("extract_zip", {{"zip_path", "string"}, {"dest_dir", "string"}}, "string",
                      " Extracts the archive into dest_dir, creating it, and answers dest_dir."));
  d.push_back(command("zip_directory", {{"source_dir", "string"}, {"output_zip_path", "string"}},
                      "string",
                      " Zips a folder tree into one archive; parent folders are created."));
  d.push_back(command("read_text_file", {{"path", "string"}}, "string",
                      " Reads a UTF-8 text file." + kAnyPath));
  d.push_back(
      command("write_text_file", {{"path", "string"}, {"content", "string"}}, "null",
              " Replaces the file atomically and creates missing parent folders." + kAnyPath));
  d.push_back(command("append_text_file", {{"path", "string"}, {"content", "string"}}, "null",
                      " Appends to the end of the file and creates it and missing parent "
                      "folders. Meant for append-only files such as JSON Lines: the front "
                      "end need not read the whole file and write it back." +
                          kAnyPath));
  d.push_back(command("write_base64_file", {{"path", "string"}, {"base64_content", "string"}},
                      "null",
                      " Writes the decoded bytes and creates missing parent folders. Meant "
                      "for binary files the front end produced, such as diagrams exported as "
                      "PNG: base64 text travels more reliably over IPC than a byte array." +
                          kAnyPath));
  d.push_back(command("open_path", {{"path", "string"}, {"create", "boolean | null", true}}, "null",
                      " Opens a file with its default program or a folder in the file "
                      "manager; with create, the folder is created first."));
  d.push_back(command("reveal_in_dir", {{"path", "string"}}, "null",
                      " Shows the entry selected in the file manager."));
  d.push_back(
      command("path_exists", {{"path", "string"}}, "boolean", " Whether a file or folder exists."));
  d.push_back(command("get_path_kind", {{"path", "string"}}, "string",
                      " One metadata query with links followed: \"missing\", \"file\" or "
                      "\"directory\". Other kinds of node count as \"file\"; errors other "
                      "than not-found fail the command."));
  d.push_back(
      command("ensure_dir", {{"path", "string"}}, "null", " Creates the folder with its parents."));
  d.push_back(command("get_file_size", {{"path", "string"}}, "u64",
                      " Size in bytes; 0 when the file is missing."));
  d.push_back(command("list_dir", {{"path", "string"}}, "string[]",
                      " Names of the folder's direct entries."));
  d.push_back(command("move_path", {{"src", "string"}, {"dest", "string"}}, "null",
                      " Moves a file or folder, replacing what is at dest."));
  d.push_back(command("remove_path", {{"path", "string"}}, "null",
                      " Removes a file or a folder with everything in it."));
  d.push_back(command("get_home_dir", {}, "string", " The user's home folder."));
  d.push_back(command("copy_file", {{"src", "string"}, {"dest_dir", "string"}}, "string",
                      " Copies a file into a folder under its own name, replacing a file "
                      "there, and answers the new path."));
  d.push_back(command("read_clipboard_file_paths", {}, "string[]",
                      " The file paths of the clipboard's file list."));
  d.push_back(command("watch_path_changes",
                      {{"path", "string"}, {"debounce_ms", "u64 | null", true}}, "null",
                      " Watches a file or folder. Notifications are gathered over a quiet "
                      "window, so bulk writes do not flood the front end with events."));
  d.push_back(command("unwatch_path_changes", {{"path", "string"}}, "null",
                      " Stops a watch. May be called repeatedly: a missing watch is a "
                      "success, an existing one is dropped together with its watcher."));
  TypedCommand sleep = command("set_prevent_system_sleep", {{"enabled", "boolean"}}, "null");
  sleep.is_async = false;
  d.push_back(std::move(sleep));
  return d;
}

std::vector<TypedType> type_descriptions() {
  using Kind = TypedType::Kind;
  std::vector<TypedType> t;
  t.push_back({"WatchedPathChanged",
               Kind::structure,
               {{"watched_path", "string", " The watched path that saw the changes."},
                {"changed_paths", "string[]",
                 " The paths that changed within this window, without duplicates, sorted "
                 "ascending."}},
               {}});
  t.push_back({"DownloadProgress",
               Kind::structure,
               {{"downloaded", "u64", " 已下载字节数"},
                {"total", "u64", " 总字节数（如果服务器未提供则为 0）"},
                {"progress", "i32", " 下载进度百分比 (0-100)，如果总大小未知则为 -1"}},
               " 下载进度事件"});
  t.push_back({"GaTrackEventRequest",
               Kind::structure,
               {{"name", "string", {}}, {"params", "Record<string, GaParamValue>", {}}},
               {}});
  t.push_back({"GaParamValue",
               Kind::untagged_enum,
               {{"String", "string", {}}, {"Number", "f64", {}}, {"Bool", "boolean", {}}},
               {}});
  TypedType info{"AppInfo", Kind::structure, {}, {}};
  for (const char* field :
       {"name", "version", "build_timestamp", "description", "authors", "crate_name", "target_arch",
        "platform", "os_version", "cpu_arch", "fingerprint", "host_name", "os_locale",
        "os_timezone", "env", "base_url"})
    info.fields.push_back({field, "string", {}});
  info.fields[12].documentation = " 系统语言区域设置，如 \"zh-CN\", \"en-US\"";
  info.fields[13].documentation = " 系统时区，如 \"Asia/Shanghai\", \"America/New_York\"";
  info.fields[14].documentation = " 当前编译环境，如 \"dev\", \"prod\"";
  t.push_back(std::move(info));
  return t;
}

}  // namespace

const shell::TypedRegistry& misc_typed_registry() {
  static const shell::TypedRegistry registry{
      .plugin = std::string(kPluginName),
      .commands = command_descriptions(),
      .events = {{std::string(kWatchedPathChangedEvent), "WatchedPathChanged"}},
      .types = type_descriptions(),
  };
  return registry;
}

}  // namespace quarvel::misc
