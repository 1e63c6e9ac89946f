#include "pellisor/src/context.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/utf8.h"

namespace quarvel::pellisor {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> resolve_log_home(const EnvLookup& env) {
  if (auto home = env("QUARVEL_HOME")) return std::filesystem::path(*home);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".quarvel";
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_descriptor_home(const EnvLookup& env) {
  if (auto home = resolve_log_home(env)) return home;
  if (auto profile = env("USERPROFILE")) return std::filesystem::path(*profile) / ".quarvel";
  return std::nullopt;
}

unsigned long long unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0ULL : static_cast<unsigned long long>(ms);
}

std::string generate_request_id() {
  return "native-host-" + std::to_string(::getpid()) + "-" + std::to_string(unix_millis());
}

}  // namespace quarvel::pellisor
