#pragma once

// The machine's facts, the device fingerprint, the application info and the reachability probe.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "platform/system_facts.h"

namespace quarvel::misc {

struct SystemInfo {
  std::string os_name;
  std::string host_name;
  std::string cpu_arch;
  std::string os_version;
  std::string os_locale;
  std::string os_timezone;
  std::string target_arch;
  std::string platform;
};

// Asks the system afresh on every call and never fails: an unreadable fact gets its default
// ("Unknown", "en-US", "UTC").
SystemInfo collect_system_info();
SystemInfo collect_system_info(const platform::SystemFacts& facts);

// MD5 (lowercase hex) of the machine identifier, or of "<cpu arch>-<os name>-<host>-<mac>" when
// the identifier cannot be read. Computed once per process.
std::string device_fingerprint();
std::string compute_fingerprint(const platform::SystemFacts& facts);
std::string fingerprint_source(const std::expected<std::string, std::error_code>& machine_id,
                               const std::string& cpu_arch, const std::string& os_name,
                               const std::optional<std::string>& host_name,
                               const std::optional<std::string>& mac_address);

// The package facts of the application that the info repeats.
struct PackageFacts {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppInfo {
  std::string name;
  std::string version;
  std::string build_timestamp;
  std::string description;
  std::string authors;
  std::string crate_name;
  std::string target_arch;
  std::string platform;
  std::string os_version;
  std::string cpu_arch;
  std::string fingerprint;
  std::string host_name;
  std::string os_locale;
  std::string os_timezone;
  std::string env;
  std::string base_url;
};

AppInfo get_app_info(const PackageFacts& package);
std::string get_fingerprint();
std::string get_cpu_arch();
std::string get_long_os_version();

// One HEAD request to the build's DNS-over-HTTPS host; true for any HTTP answer.
bool is_online();
// The probe itself, for any http(s) URL and time-out.
bool probe_reachable(const std::string& url, std::chrono::milliseconds timeout);

nlohmann::ordered_json to_json(const AppInfo& info);
nlohmann::ordered_json to_json(const SystemInfo& info);

}  // namespace quarvel::misc
