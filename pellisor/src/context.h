#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::pellisor {

// Looks up an environment variable; a value that is not valid UTF-8 counts as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup process_environment();

struct RelayTimeouts {
  std::chrono::milliseconds connect{1500};
  std::chrono::milliseconds read{20000};
  std::chrono::milliseconds write{20000};
};

// What one run of the host reads from outside besides its messages. Tests substitute both.
struct HostContext {
  EnvLookup env = process_environment();
  RelayTimeouts timeouts;
};

// The `.quarvel` home for the runtime descriptor: QUARVEL_HOME as given, else HOME or
// USERPROFILE with ".quarvel" appended.
std::optional<std::filesystem::path> resolve_descriptor_home(const EnvLookup& env);

// The home for the line log: as above, but never from USERPROFILE.
std::optional<std::filesystem::path> resolve_log_home(const EnvLookup& env);

// "native-host-<pid>-<milliseconds since the epoch>".
std::string generate_request_id();

// Milliseconds since the Unix epoch, 0 when the clock is set before it.
unsigned long long unix_millis();

}  // namespace quarvel::pellisor
