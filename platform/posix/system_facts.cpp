/*
 * Answers questions about the running POSIX system from uname, small text files, environment
 * variables and the network interface list. Where a fact has several possible sources, they are
 * tried in a fixed order, and each query has its own rule for when to move on to the next. Raw
 * text is passed to the parsers of facts_text.h. The one shared object holds no data, so queries
 * can be made in whatever order suits the caller.
 */
#include "platform/system_facts.h"

#include <ifaddrs.h>
#include <limits.h>
#include <netpacket/packet.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/facts_text.h"

namespace quarvel::platform {
namespace {

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file makes the insertion above set failbit on `ss`, not on `in`, so it comes back as
  // an empty string and not as a failure.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Cuts the end first, then counts blanks at the front: "\n ab \n" shrinks to "\n ab", `i` reaches
// 2 and "ab" is returned. An all-blank string is already empty after the first loop.
std::string trim(std::string s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// A variable set to an empty string counts as unset. The pointer refers to the environment itself,
// so use or copy it before anything changes that variable.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

class PosixSystemFacts final : public SystemFacts {
 public:
  std::string os_name() const override {
    struct utsname u {};
    if (::uname(&u) == 0 && u.sysname[0] != '\0') return u.sysname;
    return "Linux";
  }
  std::string platform() const override {
#if defined(__APPLE__)
    return "macos";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "linux";
#endif
  }
  std::string target_arch() const override {
    return compiled_target_arch();
  }

  std::string cpu_arch() const override {
    struct utsname u {};
    // If uname fails, the build's architecture stands in, with "x64" respelled in the "x86_64"
    // form that this query uses.
    if (::uname(&u) != 0)
      return compiled_target_arch() == "x64" ? "x86_64" : compiled_target_arch();
    return cpu_arch_from_machine(u.machine);
  }

  std::string os_type() const override {
#if defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
  }
  std::string family() const override {
    return "unix";
  }
  std::string end_of_line() const override {
    return "\n";
  }

  std::optional<std::string> os_version() const override {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      if (auto text = read_file(path)) {
        if (auto id = os_release_version_id(*text)) return id;
        // The first readable file settles it: without a version id in it, the second path is not
        // tried and the kernel release below is used.
        break;
      }
    }
    struct utsname u {};
    if (::uname(&u) == 0 && u.release[0] != '\0') return std::string(u.release);
    return std::nullopt;
  }

  std::optional<std::string> host_name() const override {
    char buf[HOST_NAME_MAX + 1] = {};
    // The zeroed buffer keeps its last byte out of gethostname's reach, so a name cut to fit still
    // ends in a null byte.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return std::string(buf);
  }

  std::optional<std::string> long_os_version() const override {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      if (auto text = read_file(path)) return os_release_long_name(*text);
    }
    return std::nullopt;
  }

  std::optional<std::string> ui_locale() const override {
    // The message locale decides the language of a user interface.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      // The first non-empty variable decides, whatever locale_from_posix makes of it: with
      // LC_ALL=C, a LANG of de_DE.UTF-8 is not looked at.
      if (const char* v = env(name)) return locale_from_posix(v);
    }
    return std::nullopt;
  }

  // Unlike in ui_locale, a source that is present but yields no zone is passed over and the next
  // one is tried.
  std::optional<std::string> time_zone() const override {
    if (const char* tz = env("TZ")) {
      if (auto zone = zone_from_tz_value(tz)) return zone;
    }
    std::error_code ec;
    // The error code overload does not throw when the path is missing or is a plain file instead
    // of a link; the text file below is then tried.
    auto link = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
      if (auto zone = zone_from_zoneinfo_path(link.string())) return zone;
    }
    if (auto text = read_file("/etc/timezone")) {
      if (auto zone = zone_from_tz_value(trim(*text))) return zone;
    }
    return std::nullopt;
  }

  std::expected<std::string, std::error_code> machine_id() const override {
    std::error_code last = std::make_error_code(std::errc::no_such_file_or_directory);
    // The first file that opens wins, even if its trimmed content is empty; the error is returned
    // only when neither opens.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        last = std::error_code(errno, std::system_category());
        continue;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      return trim(ss.str());
    }
    return std::unexpected(last);
  }

  std::optional<std::string> mac_address() const override {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    // The search ends through the `found` condition and not by a return, so the list is freed on
    // every path once getifaddrs has succeeded.
    for (auto* a = list; a && !found; a = a->ifa_next) {
      // An interface may have no address at all, hence the null check; AF_PACKET entries are the
      // ones that carry a hardware address.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_halen < 6) continue;
      unsigned char bytes[6];
      bool any = false;
      for (int i = 0; i < 6; ++i) {
        bytes[i] = ll->sll_addr[i];
        any = any || bytes[i] != 0;
      }
      // An all-zero address, such as the loopback interface reports, is passed over and the search
      // continues.
      if (any) found = format_mac(bytes);
    }
    ::freeifaddrs(list);
    return found;
  }
};

}  // namespace

const SystemFacts& native_system_facts() {
  static const PosixSystemFacts facts;
  return facts;
}

}  // namespace quarvel::platform
