#pragma once

// OS-independent pieces of the system facts: the mappings from raw system values to the texts
// that callers see. Kept apart from the queries so every mapping can be checked on any host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::platform {

// From a kernel machine name ("x86_64", "aarch64", "i686", "armv7l", ...).
std::string cpu_arch_from_machine(std::string_view machine);
// From SYSTEM_INFO.wProcessorArchitecture.
std::string cpu_arch_from_windows(std::uint16_t processor_architecture);
// The architecture this program was compiled for.
std::string compiled_target_arch();
// The same in the processor's own naming: "x86_64", "aarch64", "x86", "arm", "riscv64".
std::string compiled_machine_arch();

// Windows 11 still reports "Windows 10 ..." as its product name; its build number tells.
bool is_windows11_build(std::string_view build_number);
std::string windows_long_version(std::string_view product_name,
                                 std::optional<std::string_view> build_number);

std::string format_mac(const unsigned char (&bytes)[6]);

// "en_US.UTF-8@euro" -> "en-US"; none for "C", "POSIX" or an empty value.
std::optional<std::string> locale_from_posix(std::string_view value);
// The zone name from a TZ value (":Europe/Paris") or a /etc/localtime link target
// ("/usr/share/zoneinfo/Europe/Paris").
std::optional<std::string> zone_from_tz_value(std::string_view value);
std::optional<std::string> zone_from_zoneinfo_path(std::string_view path);

// VERSION_ID of an os-release file.
std::optional<std::string> os_release_version_id(std::string_view file_text);
// PRETTY_NAME of an os-release file, else NAME and VERSION joined by a blank.
std::optional<std::string> os_release_long_name(std::string_view file_text);

}  // namespace quarvel::platform
