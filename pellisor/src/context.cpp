/*
 * Gathers what a host run takes from its surroundings: environment values, the home directories
 * derived from them, the clock and a request id. Both home resolvers read through the lookup they
 * are handed, so a substituted one decides the result without touching the real environment.
 */
#include "pellisor/src/context.h"

#include <string>

#include "common/path_parts.h"
#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quarvel::pellisor {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    auto value = platform::get_env(name);
    // Dropping a malformed value lets the resolvers fall through: with a broken QUARVEL_HOME,
    // resolve_log_home goes on to HOME.
    if (!value || !common::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
}

std::optional<std::filesystem::path> resolve_log_home(const EnvLookup& env) {
  if (auto home = env("QUARVEL_HOME")) return platform::path_from_utf8(*home);
  if (auto home = env("HOME")) return platform::path_from_utf8(*home) / ".quarvel";
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_descriptor_home(const EnvLookup& env) {
  if (auto home = resolve_log_home(env)) return home;
  if (auto profile = env("USERPROFILE")) return platform::path_from_utf8(*profile) / ".quarvel";
  return std::nullopt;
}

unsigned long long unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Casting a negative count to unsigned would wrap to a huge time.
  return ms < 0 ? 0ULL : static_cast<unsigned long long>(ms);
}

std::string generate_request_id() {
  return "native-host-" + std::to_string(platform::current_process_id()) + "-" +
         std::to_string(unix_millis());
}

}  // namespace quarvel::pellisor
