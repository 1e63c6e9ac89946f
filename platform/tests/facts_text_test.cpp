/*
 * Checks the functions that turn raw system facts (processor codes, version and locale strings,
 * zone paths, os-release content) into plain texts. The inputs are literals, so the expected texts
 * do not depend on the machine running the tests. Where an input holds no usable answer, nullopt
 * is expected.
 */
#include "platform/facts_text.h"

#include <gtest/gtest.h>

namespace quarvel::platform {
namespace {

// Several codes share one text: 5 and 13 are both arm, and 4 and 0xFFFF come out as x86_64 just as
// 9 does.
TEST(FactsText, WindowsProcessorArchitectureTable) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0, "x86"},    {1, "mips"},   {2, "alpha"},   {3, "powerpc"},    {5, "arm"},
      {13, "arm"},   {6, "ia64"},   {7, "alpha64"}, {10, "ia32"},      {14, "ia32"},
      {12, "arm64"}, {9, "x86_64"}, {4, "x86_64"},  {0xFFFF, "x86_64"}};
  for (auto [code, text] : cases) EXPECT_EQ(cpu_arch_from_windows(code), text) << code;
}

// Variants fold into a family name, such as ppc64le into powerpc, while riscv64 comes back as it
// went in.
TEST(FactsText, KernelMachineNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x86_64"},   {"aarch64", "arm64"}, {"i686", "x86"},       {"armv7l", "arm"},
      {"ppc64le", "powerpc"}, {"mips64", "mips"},   {"riscv64", "riscv64"}};
  for (auto [machine, text] : cases) EXPECT_EQ(cpu_arch_from_machine(machine), text) << machine;
}

// The change starts at build 22000; 21999 leaves the name alone. A plus sign is accepted, but
// trailing letters, empty text, a number too large for 32 bits or no build at all leave the
// product as it is. So does a server name, or a name with nothing after the 10, even with a high
// build.
TEST(FactsText, Windows11CorrectionFollowsTheBuildNumber) {
  struct Case {
    const char* product;
    std::optional<std::string_view> build;
    const char* expected;
  };
  const Case cases[] = {
      {"Windows 10 Pro", "22631", "Windows 11 Pro"},
      {"Windows 10 Pro", "19045", "Windows 10 Pro"},
      {"Windows 10 Pro", "22000", "Windows 11 Pro"},
      {"Windows 10 Pro", "21999", "Windows 10 Pro"},
      {"Windows 10 Pro", "+22000", "Windows 11 Pro"},
      {"Windows 10 Pro", "22000a", "Windows 10 Pro"},
      {"Windows 10 Pro", "", "Windows 10 Pro"},
      {"Windows 10 Pro", "99999999999", "Windows 10 Pro"},
      {"Windows 10 Pro", std::nullopt, "Windows 10 Pro"},
      {"Windows Server 2022 Datacenter", "26100", "Windows Server 2022 Datacenter"},
      {"Windows 10", "22631", "Windows 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_long_version(c.product, c.build), c.expected);
}

TEST(FactsText, LocaleZoneAndOsReleaseTexts) {
  EXPECT_EQ(locale_from_posix("en_US.UTF-8"), "en-US");
  // The encoding after the dot and the modifier after the @ are both dropped.
  EXPECT_EQ(locale_from_posix("zh_CN.GB18030@stroke"), "zh-CN");
  EXPECT_EQ(locale_from_posix("C.UTF-8"), std::nullopt);
  EXPECT_EQ(locale_from_posix("POSIX"), std::nullopt);
  EXPECT_EQ(zone_from_tz_value(":Europe/Paris"), "Europe/Paris");
  EXPECT_EQ(zone_from_tz_value("/usr/share/zoneinfo/Asia/Shanghai"), "Asia/Shanghai");
  // A path that climbs with ".." names no zone.
  EXPECT_EQ(zone_from_tz_value("../../etc/passwd"), std::nullopt);
  // The posix folder is part of the path, not of the zone's name.
  EXPECT_EQ(zone_from_zoneinfo_path("/usr/share/zoneinfo/posix/America/New_York"),
            "America/New_York");
  EXPECT_EQ(zone_from_zoneinfo_path("/etc/other"), std::nullopt);
  EXPECT_EQ(os_release_long_name(
                "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME, name and version are joined by a space; the escaped quotes lose their
  // backslashes.
  EXPECT_EQ(os_release_long_name("# c\nNAME=Alpine\nVERSION='3.19 \\'x\\''\n"), "Alpine 3.19 'x'");
  EXPECT_EQ(os_release_long_name("ID=x\n"), std::nullopt);
  EXPECT_EQ(os_release_version_id("NAME=Debian\nVERSION_ID=\"12\"\n"), "12");
  // An empty value counts as none.
  EXPECT_EQ(os_release_version_id("NAME=Arch\nVERSION_ID=\n"), std::nullopt);
  const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(format_mac(mac), "00:1A:2B:3C:4D:5E");
}

}  // namespace
}  // namespace quarvel::platform
