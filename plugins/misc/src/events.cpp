/*
 * Describes the misc plugin to the front end's typed bindings and sends its watched-path event.
 * misc_typed_registry joins the command descriptions, the event's name and the type table into one
 * registry, which record_events mounts on the app. The event goes out under the recorded name, so
 * record_events belongs before the first emit. The type table is hand-written text: a key changed
 * in a to_json payload must be changed there too.
 */
#include "plugins/misc/src/events.h"

#include "plugins/misc/src/commands.h"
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

using shell::TypedType;

// An entry can name another as text: GaTrackEventRequest refers to GaParamValue, so a rename means
// editing both.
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
  // Positions count from 0 in the name list above: 12 is os_locale, 13 os_timezone, 14 env. A
  // field inserted before them puts these texts on the wrong fields unless the numbers move too.
  info.fields[12].documentation = " 系统语言区域设置，如 \"zh-CN\", \"en-US\"";
  info.fields[13].documentation = " 系统时区，如 \"Asia/Shanghai\", \"America/New_York\"";
  info.fields[14].documentation = " 当前编译环境，如 \"dev\", \"prod\"";
  t.push_back(std::move(info));
  return t;
}

}  // namespace

const shell::TypedRegistry& misc_typed_registry() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const shell::TypedRegistry registry{
      .plugin = std::string(kPluginName),
      .commands = misc_command_descriptions(),
      .events = {{std::string(kWatchedPathChangedEvent), "WatchedPathChanged"}},
      .types = type_descriptions(),
  };
  return registry;
}

}  // namespace quarvel::misc
