// The misc commands on system facts, secrets, analytics and downloads.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugins/misc/src/cipher.h"
#include "plugins/misc/src/command_routes.h"
#include "plugins/misc/src/commands.h"
#include "plugins/misc/src/download.h"
#include "plugins/misc/src/ga.h"
#include "plugins/misc/src/lib.h"
#include "plugins/misc/src/system_info.h"

namespace quarvel::misc::routing {

namespace {

// An online_probe set in the app's MiscServices replaces the real network request. When that state
// is absent or its probe is empty, is_online() answers instead.
bool probe_online(const AppHandle& app) {
  if (auto services = app.try_state<MiscServices>(); services && services->online_probe)
    return services->online_probe();
  return is_online();
}

// The lambda names Answer as its return type so that the Json value is converted on return;
// without it the type would be deduced as Json.
void cmd_get_fingerprint(Invoke& invoke) {
  start_task(invoke, [](const AppHandle&) -> Answer { return Json(get_fingerprint()); });
}

// The Req and Opt descriptors stand in the same order as the lambda's parameters after the app
// handle. Keep both in step when adding an argument.
void cmd_encrypt_string(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle&, const std::string& plaintext, const std::optional<std::string>& secret) {
        return answer_of(encrypt_string(plaintext, secret));
      },
      Req<std::string>{"plaintext"}, Opt<std::string>{"secret"});
}

// The secret is passed on unchanged, so an absent one stays absent here just as in
// cmd_encrypt_string. The two must treat it alike, or a text sealed without a secret could not be
// opened without one.
void cmd_decrypt_string(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle&, const std::string& encrypted, const std::optional<std::string>& secret) {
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

// Goes through probe_online rather than is_online, so that a probe set in MiscServices takes
// effect for the page too.
void cmd_is_online(Invoke& invoke) {
  start_task(invoke, [](const AppHandle& app) -> Answer { return Json(probe_online(app)); });
}

void cmd_get_app_info(Invoke& invoke) {
  start_task(invoke, [](const AppHandle& app) -> Answer {
    const auto& package = app.config().package;
    // The fields are filled by position and are all strings, so a swapped pair would still
    // compile. The order is that of PackageFacts, with authors before description, whereas AppInfo
    // has them the other way round.
    PackageFacts facts{package.name, package.version, package.authors, package.description,
                       package.crate_name};
    return to_json(get_app_info(facts));
  });
}

// The page's event object arrives already converted to a GaTrackEventRequest, so the handler only
// adds the app handle.
void cmd_ga_track_event(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const GaTrackEventRequest& event) {
        return answer_of(ga_track_event(app, event));
      },
      Req<GaTrackEventRequest>{"event"});
}

// The arguments are looked up as filePath and onProgress, while system_routes lists them as
// file_path and on_progress. A rename has to touch both places.
void cmd_download_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle&, const std::string& url, const std::string& file_path,
         const std::optional<std::map<std::string, std::string>>& headers,
         const shell::Channel& on_progress) {
        // A message the page can no longer take is dropped; the download goes on.
        auto sink = [on_progress](const DownloadProgress& p) { on_progress.send(to_json(p)); };
        // The sink holds its own copy of the channel, so it does not depend on the lambda's
        // parameter. Absent headers are passed on as an empty optional.
        return answer_of(download_file(url, file_path, headers, sink));
      },
      Req<std::string>{"url"}, Req<std::string>{"filePath"},
      Opt<std::map<std::string, std::string>>{"headers"}, Req<shell::Channel>{"onProgress"});
}

void cmd_md5_hash(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle&, const std::string& input) -> Answer { return Json(md5_hash(input)); },
      Req<std::string>{"input"});
}

}  // namespace

// Ties each command's declared signature to its handler; nothing else in this code links the two,
// so a changed argument must be changed in both. The third field, true, marks the parameters that
// the handlers read through Opt: secret in both cipher commands and headers in the download.
std::vector<Route> system_routes() {
  return {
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
  };
}

}  // namespace quarvel::misc::routing
