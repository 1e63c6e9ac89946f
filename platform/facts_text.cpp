/*
 * Turns raw system values into display texts by string work alone, apart from two functions whose
 * answer the preprocessor fixes at build time. Zone names from a TZ value or a link target pass
 * the same plausibility check before they are returned. The os-release queries parse the whole
 * text into a map on each call and pick their keys from it. No state is kept between calls, so
 * they can run in any order and on several threads.
 */
#include "platform/facts_text.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace quarvel::platform {
namespace {

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Dropping '\r' lets files with CRLF line ends parse like the others.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// os-release values may be quoted with single or double quotes, with backslash escapes.
std::string unquote(std::string_view v) {
  v = trim(v);
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The backslash is dropped and the next character taken as it is, so a\"b gives a"b; a
      // backslash at the very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// Refuses absolute paths, ".." and characters outside the set below, so a TZ rule such as
// "CET-1CEST,M3.5.0" fails at its comma.
bool plausible_zone(std::string_view zone) {
  if (zone.empty() || zone.front() == '/' || zone.find("..") != std::string_view::npos)
    return false;
  for (char c : zone) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string cpu_arch_from_machine(std::string_view m) {
  if (m == "x86_64" || m == "amd64") return "x86_64";
  // Must come before the "arm" prefix test below, which would turn "arm64" into "arm".
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "x86";
  if (starts_with(m, "arm")) return "arm";
  if (m == "ia64") return "ia64";
  if (m == "alpha") return "alpha";
  if (starts_with(m, "mips")) return "mips";
  if (starts_with(m, "ppc") || starts_with(m, "powerpc")) return "powerpc";
  // An unknown machine keeps its own name: "riscv64" stays "riscv64".
  return std::string(m);
}

std::string cpu_arch_from_windows(std::uint16_t a) {
  switch (a) {
    case 0:
      return "x86";
    case 1:
      return "mips";
    case 2:
      return "alpha";
    case 3:
      return "powerpc";
    case 5:
    case 13:
      return "arm";
    case 6:
      return "ia64";
    case 7:
      return "alpha64";
    case 10:
    case 14:
      return "ia32";
    case 12:
      return "arm64";
    // Values without a case above, unknown ones included, read as x86_64.
    default:
      return "x86_64";
  }
}

std::string compiled_machine_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string compiled_target_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

bool is_windows11_build(std::string_view build) {
  // std::from_chars accepts no leading plus sign, so one is taken off first.
  if (!build.empty() && build.front() == '+') build.remove_prefix(1);
  if (build.empty()) return false;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), n);
  // The whole text must be a number that fits: "22000" passes, while "21999", "22000.1" and an
  // overflowing value do not.
  return ec == std::errc{} && end == build.data() + build.size() && n >= 22000;
}

std::string windows_long_version(std::string_view product, std::optional<std::string_view> build) {
  std::string out(product);
  if (!build || !is_windows11_build(*build)) return out;
  // The trailing blank is part of the match, so a bare "Windows 10" stays as it is. Both texts are
  // equally long, so the search resumes right behind the replacement.
  const std::string_view from = "Windows 10 ";
  for (std::size_t pos = out.find(from); pos != std::string::npos;
       pos = out.find(from, pos + from.size()))
    out.replace(pos, from.size(), "Windows 11 ");
  return out;
}

std::string format_mac(const unsigned char (&b)[6]) {
  // Six pairs of digits and five colons make 17 characters, plus the closing NUL.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4],
                b[5]);
  return buf;
}

std::optional<std::string> locale_from_posix(std::string_view v) {
  // Cutting the encoding and modifier first makes "C.UTF-8" count as "C"; without either mark the
  // whole value stays.
  v = v.substr(0, v.find_first_of(".@"));
  if (v.empty() || v == "C" || v == "POSIX") return std::nullopt;
  std::string out(v);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::optional<std::string> zone_from_tz_value(std::string_view v) {
  if (!v.empty() && v.front() == ':') v.remove_prefix(1);
  // ":/usr/share/zoneinfo/Europe/Paris" goes the path way and gives "Europe/Paris"; another
  // absolute path, such as "/etc/localtime", fails the check below.
  if (auto p = v.find("zoneinfo/"); p != std::string_view::npos) return zone_from_zoneinfo_path(v);
  if (!plausible_zone(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> zone_from_zoneinfo_path(std::string_view path) {
  auto p = path.rfind("zoneinfo/");
  if (p == std::string_view::npos) return std::nullopt;
  // 9 is the length of "zoneinfo/"; the last occurrence counts.
  std::string_view zone = path.substr(p + 9);
  // These subfolders hold variants of the same zones: "right/Europe/Paris" becomes "Europe/Paris".
  for (std::string_view prefix : {"posix/", "right/"})
    if (starts_with(zone, prefix)) zone.remove_prefix(prefix.size());
  if (!plausible_zone(zone)) return std::nullopt;
  return std::string(zone);
}

namespace {

// The unquoted, non-empty values of an os-release file by key; a later line wins.
std::map<std::string, std::string, std::less<>> os_release_values(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // The rest shrinks by a line each round and becomes empty after a last line without '\n',
    // which ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string value = unquote(line.substr(eq + 1));
    // An empty value is skipped, so it neither hides an earlier one nor stops a caller's fallback
    // to another key.
    if (!value.empty()) values.insert_or_assign(std::string(line.substr(0, eq)), std::move(value));
  }
  return values;
}

// std::less<> lets the map be searched by string_view without building a string. The result is a
// copy, so it outlives a temporary map.
std::optional<std::string> value_of(const std::map<std::string, std::string, std::less<>>& values,
                                    std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> os_release_long_name(std::string_view text) {
  const auto values = os_release_values(text);
  if (auto pretty = value_of(values, "PRETTY_NAME")) return pretty;
  auto name = value_of(values, "NAME");
  if (!name) return std::nullopt;
  auto version = value_of(values, "VERSION");
  // NAME alone is enough, but VERSION without NAME gives nothing.
  return version ? *name + " " + *version : *name;
}

std::optional<std::string> os_release_version_id(std::string_view text) {
  return value_of(os_release_values(text), "VERSION_ID");
}

}  // namespace quarvel::platform
