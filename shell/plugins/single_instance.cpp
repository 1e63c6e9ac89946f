#include "shell/plugins/single_instance.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>

#include "common/strict_json.h"
#include "common/uuid.h"
#include "log/log.h"
#include "platform/command_line.h"
#include "platform/instance_channel.h"
#include "platform/path_text.h"

namespace quarvel::shell::single_instance {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr const char* kTarget = "shell::single_instance";
constexpr const char* kFallbackFolder = "quarvel";

std::string socket_name(const std::string& identifier) {
  std::string out;
  for (char c : identifier)
    out +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  return out + ".sock";
}

// The starts whose messages were delivered lately, by the id each start draws once. A start
// that got no acknowledgement in time asks again with the same message, and the running
// instance, which may have been busy, then finds all of its tries queued: the first is
// delivered, the others only acknowledged.
class RecentStarts {
 public:
  // True when `id` is new (and is remembered from now on).
  bool first_time(const std::string& id) {
    if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
    if (ids_.size() == kKept) ids_.pop_front();
    ids_.push_back(id);
    return true;
  }

 private:
  static constexpr std::size_t kKept = 64;
  std::deque<std::string> ids_;
};

std::optional<Json> parse_message(const std::string& text) {
  auto read = common::read_ordered_json(text, {.refuse_duplicate_members = false});
  if (!read) return std::nullopt;
  Json& j = *read;
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") ||
      !j["cwd"].is_string())
    return std::nullopt;
  for (const auto& a : j["args"])
    if (!a.is_string()) return std::nullopt;
  if (j.contains("id") && !j["id"].is_string()) return std::nullopt;
  return std::move(*read);
}

// The running instance: its lock outlives its listener, so until the channel is gone no other
// start may take its place.
struct Running {
  std::optional<platform::InstanceLock> lock;
  std::unique_ptr<platform::InstanceListener> listener;
};

}  // namespace

Result<fs::path> socket_path(const std::string& identifier) {
  auto dir = platform::instance_channel_folder(kFallbackFolder);
  if (!dir) return std::unexpected(dir.error());
  return platform::path_from_utf8(*dir) / socket_name(identifier);
}

Result<Plugin> init(Callback callback, Options options) {
  auto running = std::make_shared<std::shared_ptr<Running>>();
  PluginSpec spec;
  spec.name = "single-instance";
  spec.setup = [callback = std::move(callback), options = std::move(options),
                running](const AppHandle& app) -> Result<void> {
    std::string dir;
    if (options.socket_dir) {
      dir = options.socket_dir->string();
    } else {
      auto d = platform::instance_channel_folder(kFallbackFolder);
      if (!d) {
        log::warn(kTarget, "single-instance disabled: no private folder for the socket",
                  {log::str("error", d.error())});
        return {};
      }
      dir = *d;
    }
    const std::string endpoint =
        platform::instance_endpoint(dir, socket_name(app.config().identifier));
    std::error_code ec;
    auto args = options.args ? *options.args : platform::command_line();
    std::string cwd = fs::current_path(ec).string();
    // Arguments and folders are bytes to the system and need not be UTF-8, which JSON text
    // must be: the running instance gets them with each invalid sequence as U+FFFD. It uses
    // them to find links of the application's scheme, which are plain text anyway. Every try
    // of this start carries the same id, so the running instance delivers it once.
    const std::string message =
        common::json_text(Json{{"args", args}, {"cwd", cwd}, {"id", common::uuid_v4()}});

    auto r = std::make_shared<Running>();
    for (int attempt = 1;; ++attempt) {
      switch (platform::hand_over(endpoint, message, options.ack_timeout)) {
        case platform::Handover::done:
          if (options.exit_process) {
            options.exit_process();
            return {};
          }
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(0);
        case platform::Handover::refused:
          log::warn(kTarget, "single-instance disabled: the socket is not this user's",
                    {log::str("path", endpoint)});
          return {};
        case platform::Handover::no_primary:
        case platform::Handover::unanswered:
          break;
      }
      r->lock = platform::InstanceLock::try_take(endpoint);
      if (r->lock) break;
      // Another process holds the lock: it is running, or starting and not yet listening.
      if (attempt >= options.attempts) {
        return std::unexpected("another instance is running (" + endpoint +
                               ") but did not take this start's arguments");
      }
      std::this_thread::sleep_for(options.retry_interval);
    }

    if (options.before_bind) options.before_bind();
    auto listener = platform::InstanceListener::start(
        endpoint, kMaxMessage,
        [app, callback, recent = std::make_shared<RecentStarts>()](const std::string& text) {
          auto msg = parse_message(text);
          if (!msg) return false;
          // Called on the listener's one thread only.
          if (auto id = msg->find("id");
              id != msg->end() && !recent->first_time(id->get<std::string>()))
            return true;
          std::vector<std::string> args = (*msg)["args"].get<std::vector<std::string>>();
          std::string cwd = (*msg)["cwd"].get<std::string>();
          app.post([app, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
            if (callback) callback(app, std::move(args), std::move(cwd));
          });
          return true;
        },
        options.message_deadline);
    if (!listener) {
      if (!listener.error().cannot_listen) return std::unexpected(listener.error().text);
      log::warn(kTarget, "single-instance disabled: cannot listen",
                {log::str("path", endpoint), log::str("error", listener.error().text)});
      return {};
    }
    r->listener = std::move(*listener);
    *running = r;
    return {};
  };
  spec.on_drop = [running](const AppHandle&) {
    if (*running) (*running)->listener.reset();
    running->reset();
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::single_instance
