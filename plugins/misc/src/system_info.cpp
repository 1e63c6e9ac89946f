/*
 * Gathers facts about the device and the build and tests whether the network answers. System facts
 * are read through platform::SystemFacts, so the overloads that take one work with any source, and
 * optional texts that cannot be used are replaced by fixed ones. get_app_info joins a fresh
 * reading with the package facts and the fingerprint, which is computed once per process and also
 * serves get_fingerprint. The to_json functions then write the results out.
 */
#include "plugins/misc/src/system_info.h"

#include <curl/curl.h>

#include <mutex>

#include "common/curl_sockets.h"
#include "common/utf8.h"
#include "plugins/misc/src/cipher.h"
#include "quarvel/build_settings.h"

#ifndef QUARVEL_MISC_BUILD_TIMESTAMP
// Reported as the build time when the build defines none.
#define QUARVEL_MISC_BUILD_TIMESTAMP "0"
#endif

namespace quarvel::misc {
namespace {

// Text that is not valid UTF-8 is replaced as well, because the JSON library throws when it has to
// write such a string.
std::string valid_or(const std::optional<std::string>& value, const char* fallback) {
  if (!value || value->empty() || !common::is_valid_utf8(*value)) return fallback;
  return *value;
}

std::string service_origin() {
  std::string origin = build::kServiceOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // Without its trailing slashes the origin can be joined to a path that starts with one: "host//"
  // becomes "host".
  return origin;
}

}  // namespace

SystemInfo collect_system_info() {
  // Nothing is cached here; each call reads the system again.
  return collect_system_info(platform::native_system_facts());
}

SystemInfo collect_system_info(const platform::SystemFacts& f) {
  SystemInfo info;
  info.os_name = f.os_name();
  info.host_name = valid_or(f.host_name(), "Unknown");
  info.cpu_arch = f.cpu_arch();
  info.os_version = valid_or(f.long_os_version(), "Unknown");
  info.os_locale = valid_or(f.ui_locale(), "en-US");
  info.os_timezone = valid_or(f.time_zone(), "UTC");
  info.target_arch = f.target_arch();
  info.platform = f.platform();
  return info;
}

std::string fingerprint_source(const std::expected<std::string, std::error_code>& machine_id,
                               const std::string& cpu_arch, const std::string& os_name,
                               const std::optional<std::string>& host_name,
                               const std::optional<std::string>& mac_address) {
  if (machine_id) return *machine_id;
  // The separators stay even when parts are missing: "x64", "Linux", no host name and no MAC
  // address give "x64-Linux-Unknown-". Changing this format would change the fingerprint, and the
  // analytics client id with it, on devices without a machine id.
  return cpu_arch + "-" + os_name + "-" + valid_or(host_name, "Unknown") + "-" +
         mac_address.value_or("");
}

std::string compute_fingerprint(const platform::SystemFacts& f) {
  auto id = f.machine_id();
  // Returning early avoids reading the other facts, which would be evaluated as arguments even
  // though a machine id makes them unnecessary.
  if (id) return md5_hex(*id);
  return md5_hex(fingerprint_source(id, f.cpu_arch(), f.os_name(), f.host_name(), f.mac_address()));
}

std::string device_fingerprint() {
  static std::once_flag once;
  static std::string value;
  // Concurrent first callers wait for the one that computes. If it throws, the flag stays unset
  // and a later call tries again. Afterwards the value is only read, so it needs no lock.
  std::call_once(once, [] { value = compute_fingerprint(platform::native_system_facts()); });
  return value;
}

AppInfo get_app_info(const PackageFacts& package) {
  // One reading supplies all the system fields, so they belong to the same moment.
  SystemInfo sys = collect_system_info();
  AppInfo info;
  info.name = package.name;
  info.version = package.version;
  info.build_timestamp = QUARVEL_MISC_BUILD_TIMESTAMP;
  info.description = package.description;
  info.authors = package.authors;
  info.crate_name = package.crate_name;
  info.target_arch = sys.target_arch;
  info.platform = sys.platform;
  info.os_version = sys.os_version;
  info.cpu_arch = sys.cpu_arch;
  info.fingerprint = device_fingerprint();
  info.host_name = sys.host_name;
  info.os_locale = sys.os_locale;
  info.os_timezone = sys.os_timezone;
  info.env = "prod";
  info.base_url = service_origin();
  return info;
}

std::string get_fingerprint() {
  return device_fingerprint();
}
std::string get_cpu_arch() {
  return collect_system_info().cpu_arch;
}
std::string get_long_os_version() {
  return collect_system_info().os_version;
}

bool is_online() {
  return probe_reachable(std::string("https://") + build::kDohHost + "/", std::chrono::seconds(5));
}

bool probe_reachable(const std::string& url, std::chrono::milliseconds timeout) {
  common::init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Asks for the headers only, so no body is downloaded.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Any HTTP status proves that a server answered, so 404 and 500 count as reachable too; only a
  // failed transfer or a missing status does not.
  return rc == CURLE_OK && status > 0;
}

// ordered_json keeps the order of insertion, so the order of these lines is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const AppInfo& i) {
  nlohmann::ordered_json j;
  j["name"] = i.name;
  j["version"] = i.version;
  j["build_timestamp"] = i.build_timestamp;
  j["description"] = i.description;
  j["authors"] = i.authors;
  j["crate_name"] = i.crate_name;
  j["target_arch"] = i.target_arch;
  j["platform"] = i.platform;
  j["os_version"] = i.os_version;
  j["cpu_arch"] = i.cpu_arch;
  j["fingerprint"] = i.fingerprint;
  j["host_name"] = i.host_name;
  j["os_locale"] = i.os_locale;
  j["os_timezone"] = i.os_timezone;
  j["env"] = i.env;
  j["base_url"] = i.base_url;
  return j;
}

nlohmann::ordered_json to_json(const SystemInfo& i) {
  nlohmann::ordered_json j;
  j["os_name"] = i.os_name;
  j["host_name"] = i.host_name;
  j["cpu_arch"] = i.cpu_arch;
  j["os_version"] = i.os_version;
  j["os_locale"] = i.os_locale;
  j["os_timezone"] = i.os_timezone;
  j["target_arch"] = i.target_arch;
  j["platform"] = i.platform;
  return j;
}

}  // namespace quarvel::misc
