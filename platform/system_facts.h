#pragma once

// Facts about the running system. Each query asks the system afresh; a query that fails
// answers empty and the caller picks its default.

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace quarvel::platform {

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  virtual std::string os_name() const = 0;      // "Linux", "Windows", ...
  virtual std::string platform() const = 0;     // "linux", "windows", ...
  virtual std::string target_arch() const = 0;  // what this program was built for: "x64", ...
  virtual std::string cpu_arch() const = 0;     // the running system's processor: "x86_64", ...
  virtual std::string os_type() const = 0;      // "linux", "windows", "macos"
  virtual std::string family() const = 0;       // "unix" or "windows"
  // The system's version number: os-release's VERSION_ID (else the kernel release) here,
  // "<major>.<minor>.<build>" on Windows; none when the system does not tell.
  virtual std::optional<std::string> os_version() const = 0;
  virtual std::string end_of_line() const = 0;  // "\n", "\r\n" on Windows
  virtual std::optional<std::string> host_name() const = 0;
  virtual std::optional<std::string> long_os_version() const = 0;
  virtual std::optional<std::string> ui_locale() const = 0;  // "en-US"
  virtual std::optional<std::string> time_zone() const = 0;  // IANA name
  // The OS installation's identifier, white space trimmed from both ends.
  [[nodiscard]] virtual std::expected<std::string, std::error_code> machine_id() const = 0;
  // The first network adapter with a non-zero hardware address, as "0A:1B:2C:3D:4E:5F".
  virtual std::optional<std::string> mac_address() const = 0;
};

const SystemFacts& native_system_facts();

}  // namespace quarvel::platform
