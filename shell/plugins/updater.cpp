// The updater plugin: asks the configured endpoints over https for the latest release, fetches
// a newer one with progress reports, accepts it only with a valid signature by the configured
// key, and puts it in place of the installed program in one rename.
#include <curl/curl.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/atomic_write.h"
#include "common/curl_sockets.h"
#include "common/semver.h"
#include "common/url.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/system_facts.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/channel.h"
#include "shell/core_plugins/resources.h"
#include "shell/plugins/minisign.h"
#include "shell/plugins/ready_made.h"
#include "shell/plugins/update_release.h"

namespace quarvel::shell::plugins {

namespace {

// Used when the page gives no timeout, or gives 0.
constexpr long kDefaultTimeoutMs = 30'000;
constexpr long kMaxRedirects = 5;
// Downloads are held in memory until their signature is checked, so each has a ceiling: a
// release document is small, a program generous but finite.
constexpr std::uint64_t kMaxReleaseBytes = 4ull << 20;
// 536,870,912 bytes. The whole file sits in memory, and stays there in Update::verified after a
// successful check.
constexpr std::uint64_t kMaxUpdateBytes = 512ull << 20;

// Without the test hooks this is the constant above; with them the environment may lower or raise
// it.
std::uint64_t max_update_bytes() {
#ifdef QUARVEL_SHELL_TEST_HOOKS
  if (auto bytes = platform::get_env("QUARVEL_UPDATER_TEST_MAX_BYTES")) return std::stoull(*bytes);
#endif
  return kMaxUpdateBytes;
}

// A release the endpoint offered, held for the page until it closes the number. Its file is
// kept only once its signature has been checked.
struct Update : core::Resource {
  // The kind that goes with the "update" name run_steps uses when it looks up a page's resource
  // id.
  std::string_view kind() const override { return "update"; }
  // These three are filled in by check before the resource is registered and only read afterwards,
  // so they need no lock.
  std::string version;
  std::string url;
  std::string signature;  // the signature file's text
  // Guards `verified`, and is held for the whole of a download or install, so two commands on one
  // update run one after the other.
  std::mutex mutex;
  std::optional<std::string> verified;  // the downloaded file, once its signature holds
};

// Built anew by settings_of for each command that needs it, and returned only with at least one
// endpoint and a key that is set.
struct Settings {
  std::vector<std::string> endpoints;
  minisign::PublicKey key;
};

// The configuration; an error when the updater cannot be used at all.
[[nodiscard]] Result<Settings> settings_of(const AppHandle& app) {
  const Json config = app.context().plugin_config("updater");
  if (!config.is_object()) return std::unexpected(std::string("the updater is not configured"));
  // An absent "active" counts as on; only an explicit false switches the updater off.
  if (auto active = config.find("active"); active != config.end() && *active == false)
    return std::unexpected(std::string("the updater is not active"));
  Settings s;
  // Entries that are not text are skipped. If nothing usable remains, the check below reports it
  // as no endpoints.
  if (auto e = config.find("endpoints"); e != config.end() && e->is_array())
    for (const auto& url : *e)
      if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
  if (s.endpoints.empty())
    return std::unexpected(std::string("the updater has no endpoints configured"));
  auto pubkey = config.find("pubkey");
  if (pubkey == config.end() || !pubkey->is_string() || pubkey->get<std::string>().empty())
    return std::unexpected(std::string("no public key is configured for updates"));
  auto key = minisign::parse_public_key(pubkey->get<std::string>());
  if (!key) return std::unexpected("the updater's public key is unusable: " + key.error());
  // Nothing could be verified: refuse plainly rather than fail every signature.
  if (minisign::is_unset(*key))
    return std::unexpected(
        std::string("this build has no updater public key; updates cannot be verified and are "
                    "refused"));
  s.key = *key;
  return s;
}

// Translates the platform's architecture names into those used in release keys and endpoint URLs,
// so "x64" looks up "<os>-x86_64". A name not listed passes through unchanged.
std::string arch_name() {
  std::string arch = platform::native_system_facts().target_arch();
  if (arch == "x64") return "x86_64";
  if (arch == "arm64") return "aarch64";
  if (arch == "x86") return "i686";
  if (arch == "arm") return "armv7";
  return arch;
}

// The search goes on behind the inserted text, so a replacement that itself holds the placeholder
// cannot loop forever. Replacing {{arch}} at position 10 with "aarch64" continues at 17.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The program an install replaces: the running one, unless a test build names another.
[[nodiscard]] Result<std::string> installed_program() {
#ifdef QUARVEL_SHELL_TEST_HOOKS
  if (auto path = platform::get_env("QUARVEL_UPDATER_TEST_PROGRAM")) return *path;
#endif
  auto own = platform::process_executable(platform::current_process_id());
  if (!own) return std::unexpected(std::string("the installed program cannot be found"));
  return own->string();
}

// The state of one transfer, handed to curl as a raw pointer, so it must live until
// curl_easy_perform returns. `curl` is borrowed from https_get, which owns the handle.
struct ReleaseTransfer {
  CURL* curl = nullptr;
  std::uint64_t limit = 0;
  bool too_large = false;
  std::string body;
  std::function<void(std::optional<std::uint64_t>)> on_start;
  std::function<void(std::size_t)> on_chunk;
  bool started = false;

  // Reports the start at most once. It is called with the first body bytes of a 200 answer and
  // again after the transfer, which covers an empty body.
  void start() {
    if (started) return;
    started = true;
    if (!on_start) return;
    // curl reports -1 when the server declared no length; on_start then gets nullopt.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                         : std::nullopt);
  }
};

// curl calls this for each piece of the body and treats a return value other than size * count as
// a failure that ends the transfer.
std::size_t on_release_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<ReleaseTransfer*>(user);
  // A declared length over the ceiling ends the transfer before anything is kept; an
  // undeclared one ends it once the bytes pass the ceiling. Returning short aborts it.
  curl_off_t declared = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  // Tested before the append, so `body` never exceeds the limit: with a limit of 100 and 90 bytes
  // held, a piece of 20 is refused whole.
  if ((declared >= 0 && static_cast<std::uint64_t>(declared) > t->limit) ||
      t->body.size() + size * count > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * count);
  // An error page is no part of the download.
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // The bytes of another status still count towards the limit and stay in `body`, but cause no
  // progress report.
  if (status != 200) return size * count;
  // Comes before on_chunk, so the listener hears of the start, and of the length if known, before
  // any progress.
  t->start();
  if (t->on_chunk) t->on_chunk(size * count);
  return size * count;
}

// Any HTTP status that arrives counts as a result, including 404 or 500; callers must look at
// `status` before using `body`.
struct Fetched {
  long status = 0;
  std::string body;
};

// A GET over https only, redirects included, of at most `limit` bytes.
[[nodiscard]] Result<Fetched> https_get(
    const std::string& url, long timeout_ms, std::uint64_t limit,
    std::function<void(std::optional<std::uint64_t>)> on_start = {},
    std::function<void(std::size_t)> on_chunk = {}) {
  // The scheme is checked before a client is created, so a refused URL causes no network traffic.
  auto parsed = common::parse_url(url);
  if (!parsed) return std::unexpected("the URL " + url + " is invalid: " + parsed.error());
  if (parsed->scheme != "https")
    return std::unexpected("the URL " + url + " is refused: updates are fetched over https only");
  std::unique_ptr<CURL, common::CurlDeleter> h(curl_easy_init());
  if (!h) return std::unexpected(std::string("cannot create an HTTP client"));
  ReleaseTransfer t{.curl = h.get(),
                    .limit = limit,
                    .on_start = std::move(on_start),
                    .on_chunk = std::move(on_chunk)};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  common::keep_curl_sockets_from_children(c);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps curl from using signals for its timeouts, which is needed because transfers run on
  // worker threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bounds the connection phase only; no option here limits the total time.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // A stall, not a long download, is what ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Ends the transfer when it stays below one byte a second for this many seconds. 30,000 ms gives
  // 30; 500 ms would give 0, which turns the check off in curl, hence the minimum of 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
  // Hosts on this machine are reached directly, even when the environment names a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
#ifdef QUARVEL_SHELL_TEST_HOOKS
  // Tests serve over https with a certificate of their own.
  const auto ca = platform::get_env("QUARVEL_UPDATER_TEST_CA_FILE");
  if (ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
#endif
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_release_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because the abort from on_release_body shows up there as a mere write error
  // and would hide the real reason.
  if (t.too_large)
    return std::unexpected("the download from " + url + " is larger than the limit of " +
                           std::to_string(limit) + " bytes");
  if (rc != CURLE_OK)
    return std::unexpected("error sending request for url (" + url +
                           "): " + curl_easy_strerror(rc));
  Fetched out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  // A 200 with an empty body never reaches the write callback, so its start is reported here;
  // otherwise the `started` flag makes this do nothing.
  if (out.status == 200) t.start();
  out.body = std::move(t.body);
  return out;
}

// In milliseconds. Absent and 0 give the default; larger values are cut to a day, 86,400,000,
// which fits even a 32-bit long.
[[nodiscard]] Result<long> timeout_arg(const Invoke& inv) {
  auto ms = args::get_optional<std::uint64_t>(inv, "timeout");
  if (!ms) return std::unexpected(ms.error());
  if (!*ms || **ms == 0) return kDefaultTimeoutMs;
  return static_cast<long>(std::min<std::uint64_t>(**ms, 24ull * 3600 * 1000));
}

// Checks configuration and arguments at once, then asks the endpoints on a worker. It answers null
// when there is nothing to install, otherwise the release with a resource id.
void check(Invoke& inv) {
  auto settings = settings_of(inv.app());
  if (!settings) return inv.reject(settings.error());
  auto timeout = timeout_arg(inv);
  if (!timeout) return inv.reject(timeout.error());
  auto target = args::get_optional<std::string>(inv, "target");
  if (!target) return inv.reject(target.error());
  auto downgrades = args::get_optional<bool>(inv, "allowDowngrades");
  if (!downgrades) return inv.reject(downgrades.error());
  const std::string current_text = inv.app().context().config().version;
  auto current = common::parse_semver(current_text);
  if (!current) return inv.reject("the application's version is invalid: " + current.error());

  const std::string os = platform::native_system_facts().platform();
  const std::string target_name = target->value_or(os);
  const std::string arch = arch_name();
  // A target given by the page replaces the whole key, architecture included. With os "linux" on
  // x64, no target looks up "linux-x86_64", while the target "custom" looks up just "custom".
  const std::string target_key = target->value_or(os + "-" + arch);
  inv.app().spawn([inv, settings = std::move(*settings), timeout = *timeout, target_name, arch,
                   target_key, current = *current, current_text,
                   downgrades = downgrades->value_or(false)] {
    std::string last_error = "no endpoint answered";
    // Endpoints are tried in order. A failed request or an unexpected status moves on to the next;
    // a 204 or a 200 settles the matter. Each URL is a copy, since the placeholders are replaced
    // in place.
    for (std::string url : settings.endpoints) {
      // The page names the target: as plain text it could add query fields or climb the path.
      replace_all(url, "{{target}}", common::percent_encode_component(target_name));
      replace_all(url, "{{arch}}", arch);
      replace_all(url, "{{current_version}}", current_text);
      auto fetched = https_get(url, timeout, kMaxReleaseBytes);
      if (!fetched) {
        last_error = fetched.error();
        continue;
      }
      if (fetched->status == 204) return inv.resolve(nullptr);  // nothing newer
      if (fetched->status != 200) {
        last_error = "the update endpoint answered " + std::to_string(fetched->status);
        continue;
      }
      auto release = updater::parse_release(fetched->body, target_key);
      // A document that cannot be used ends the check with its own error instead of falling
      // through to the next endpoint.
      if (!release) return inv.reject(release.error());
      // With 2.0.0 running, an offered 1.9.0 is wanted only when downgrades are allowed; an equal
      // version is wanted in neither case.
      const bool wanted = downgrades ? release->version != current : release->version > current;
      if (!wanted) return inv.resolve(nullptr);
      auto update = std::make_shared<Update>();
      update->version = release->version_text;
      update->url = release->url;
      update->signature = release->signature;
      // The page gets this number and passes it back as "rid" to download and install; the URL and
      // signature used then come from the resource, not from the page.
      const auto rid = core::add_resource(inv, update);
      // Empty date and notes become null, so the page can tell there are none.
      Json answer = {{"rid", rid},
                     {"currentVersion", current_text},
                     {"version", release->version_text},
                     {"date", release->date.empty() ? Json(nullptr) : Json(release->date)},
                     {"body", release->notes.empty() ? Json(nullptr) : Json(release->notes)},
                     {"rawJson", std::move(release->document)}};
      return inv.resolve(std::move(answer));
    }
    inv.reject("could not fetch a valid release from the update endpoints: " + last_error);
  });
}

// Fetches the update's file and keeps it once its signature holds. Runs on a worker.
[[nodiscard]] Result<void> download(const Update& update, std::string& verified,
                                    const minisign::PublicKey& key, long timeout,
                                    const std::optional<Channel>& events) {
  // Without a channel the messages are dropped and the download runs the same.
  auto send = [&](const Json& message) {
    if (events) events->send(message);
  };
  // The two callbacks run during the transfer and only for a 200 answer, so an error page sends no
  // events.
  auto fetched = https_get(
      update.url, timeout, max_update_bytes(),
      [&](std::optional<std::uint64_t> length) {
        send({{"event", "Started"},
              {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
      },
      [&](std::size_t chunk) {
        send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
      });
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->status != 200)
    return std::unexpected("the update's download answered " + std::to_string(fetched->status));
  // Says that the bytes have arrived, not that they are accepted: the signature is checked
  // afterwards and the command can still fail.
  send({{"event", "Finished"}});
  if (auto valid = minisign::verify(key, update.signature, fetched->body); !valid)
    return std::unexpected("the update " + update.version + " is refused: " + valid.error());
  // The only place that fills `verified`; on every earlier return the caller's string is
  // untouched.
  verified = std::move(fetched->body);
  return {};
}

// Puts the verified file in place of the installed program: written beside it, flushed, and
// renamed over it, so the program is whole, old or new, at every moment. The program is never
// removed to make way.
[[nodiscard]] Result<void> install(const std::string& bytes) {
  // Each check here comes before the first write, so a failure among them leaves the installed
  // program as it was.
  auto program = installed_program();
  if (!program) return std::unexpected(program.error());
  std::error_code ec;
  // Follows symbolic links to the real file. Renaming over a link would replace the link and leave
  // the program it points to unchanged.
  const auto real = std::filesystem::canonical(*program, ec);
  if (ec) return std::unexpected("the installed program " + *program + " cannot be found");
  auto info = platform::file_info(real.string());
  if (!info || info->kind != platform::FileKind::regular)
    return std::unexpected("the installed program " + real.string() + " is not a file");
  const std::string target = real.string();
  auto ops = common::default_atomic_write_ops();
  // The write helper removes files through this hook. Refusing the target with EPERM ensures that
  // it cannot delete the program first; other paths still go to the original function.
  ops.remove_file = [target, remove = ops.remove_file](const std::string& path) {
    return path == target ? EPERM : remove(path);
  };
  auto written = common::write_file_atomically(target, bytes, ops);
  if (!written)
    return std::unexpected("cannot install the update over " + target + ": " +
                           written.error().code.message());
  return {};
}

// Lets the three commands share run_steps; with both flags set, the install follows the download
// under one lock.
struct Steps {
  bool download = false;
  bool install = false;
};

// Finds the update by the page's resource id and runs the requested steps on a worker. Only a
// download needs the settings, because an install uses bytes already checked against the key.
void run_steps(Invoke& inv, Steps steps) {
  auto update = core::resource_arg<Update>(inv, "rid", "update");
  if (!update) return inv.reject(update.error());
  std::optional<Channel> events;
  if (steps.download) {
    auto settings = settings_of(inv.app());
    if (!settings) return inv.reject(settings.error());
    auto timeout = timeout_arg(inv);
    if (!timeout) return inv.reject(timeout.error());
    // Progress is optional: an absent or null onEvent leaves `events` empty. Anything else must be
    // a usable channel, or the command fails before downloading.
    if (auto found = args::lookup(inv, "onEvent", false); found && *found && !(*found)->is_null()) {
      auto channel = args::get_channel(inv, "onEvent");
      if (!channel) return inv.reject(channel.error());
      events = *channel;
    }
    inv.app().spawn(
        [inv, update = *update, key = settings->key, timeout = *timeout, events, steps] {
          // Held until the answer is given, so an install sent during this download waits and then
          // finds the checked file.
          std::lock_guard lock(update->mutex);
          // The download goes into a local string first, so a failed repeat leaves an earlier
          // checked file in place.
          std::string file;
          if (auto done = download(*update, file, key, timeout, events); !done)
            return inv.reject(done.error());
          update->verified = std::move(file);
          // If the install fails, the checked file is kept, and a later "install" can try again
          // without downloading.
          if (steps.install)
            if (auto installed = install(*update->verified); !installed)
              return inv.reject(installed.error());
          inv.resolve(nullptr);
        });
    return;
  }
  inv.app().spawn([inv, update = *update] {
    std::lock_guard lock(update->mutex);
    // Set only after a successful signature check, so an install cannot run on a file that was
    // never checked.
    if (!update->verified)
      return inv.reject("the update " + update->version + " has not been downloaded");
    if (auto installed = install(*update->verified); !installed)
      return inv.reject(installed.error());
    inv.resolve(nullptr);
  });
}

}  // namespace

Result<Plugin> updater() {
  PluginSpec spec;
  spec.name = "updater";
  spec.invoke_handler = [](Invoke& inv) {
    const auto& cmd = inv.command();
    // The comma runs the call and then returns true, which claims the command; the answer itself
    // may come later from a worker.
    if (cmd == "check") return check(inv), true;
    if (cmd == "download") return run_steps(inv, {.download = true}), true;
    if (cmd == "install") return run_steps(inv, {.install = true}), true;
    if (cmd == "download_and_install")
      return run_steps(inv, {.download = true, .install = true}), true;
    // Tells the shell that the command is not one of this plugin's.
    return false;
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
