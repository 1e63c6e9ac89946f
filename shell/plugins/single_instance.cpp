#include "shell/plugins/single_instance.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

std::optional<Json> parse_message(const std::string& text) {
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("args") || !j["args"].is_array() ||
      !j.contains("cwd") || !j["cwd"].is_string())
    return std::nullopt;
  for (const auto& a : j["args"])
    if (!a.is_string()) return std::nullopt;
  return j;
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
    const std::string message = Json{{"args", args}, {"cwd", cwd}}.dump();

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
        endpoint, kMaxMessage, [app, callback](const std::string& text) {
          auto msg = parse_message(text);
          if (!msg) return false;
          std::vector<std::string> args = (*msg)["args"].get<std::vector<std::string>>();
          std::string cwd = (*msg)["cwd"].get<std::string>();
          app.post([app, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
            if (callback) callback(app, std::move(args), std::move(cwd));
          });
          return true;
        });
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
