// Start at log-in and link registration in the current user's registry, written and read back
// under Wine. Each test works on names of its own process, so parallel runs in one prefix never
// meet.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/desktop_registration.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {
namespace {

const std::string kProgram = "C:\\Program Files\\Quarvel caf\xC3\xA9\\quarvel.exe";

std::optional<std::wstring> raw_text(const std::wstring& key, const wchar_t* value) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

bool key_exists(const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

std::string unique(std::string_view base) {
  return std::string(base) + std::to_string(GetCurrentProcessId());
}

TEST(Win32StartAtLogin, TheRunValueIsWrittenReadBackSwitchedOffAndRemoved) {
  const std::string name = unique("Quarvel Test ");
  const std::wstring wname = win32::widen(name);
  const std::wstring run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string expected = "\"" + kProgram + "\" --hidden \"two words\" \"q\\\"uote\"";

  ASSERT_TRUE(set_start_at_login(name, kProgram, {"--hidden", "two words", "q\"uote"}));
  EXPECT_EQ(raw_text(run, wname.c_str()), win32::widen(expected));
  EXPECT_EQ(start_at_login_command(name).value_or(std::nullopt), expected);

  // The system's start-up settings switch an entry off with an odd first byte beside it.
  const std::wstring approved =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  const BYTE off[12] = {3};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, approved.c_str(), wname.c_str(), REG_BINARY, off,
                            sizeof off),
            ERROR_SUCCESS);
  EXPECT_EQ(start_at_login_command(name).value_or("error"), std::nullopt);
  // Switching it on again from the program clears the mark.
  ASSERT_TRUE(set_start_at_login(name, kProgram, {}));
  EXPECT_EQ(start_at_login_command(name).value_or(std::nullopt), "\"" + kProgram + "\"");

  ASSERT_TRUE(remove_start_at_login(name));
  EXPECT_EQ(raw_text(run, wname.c_str()), std::nullopt);
  EXPECT_EQ(start_at_login_command(name).value_or("error"), std::nullopt);
  EXPECT_TRUE(remove_start_at_login(name)) << "removing what is not there";

  for (const std::string& bad : {std::string(), std::string("a\\b")}) {
    auto r = set_start_at_login(bad, kProgram, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::invalid_argument);
  }
}

TEST(Win32UrlScheme, TheSchemeKeyUnderTheUsersClassesIsWrittenReadBackAndRemoved) {
  const std::string scheme = unique("quarvel-test");
  const std::wstring root = L"Software\\Classes\\" + win32::widen(scheme);

  EXPECT_EQ(url_scheme_command(scheme).value_or("error"), std::nullopt);
  ASSERT_TRUE(register_url_scheme(scheme, kProgram, "Quarvel link"));
  const std::string command = "\"" + kProgram + "\" \"%1\"";
  EXPECT_EQ(url_scheme_command(scheme).value_or(std::nullopt), command);
  EXPECT_EQ(raw_text(root, nullptr), L"URL:Quarvel link");
  EXPECT_EQ(raw_text(root, L"URL Protocol"), L"");
  EXPECT_EQ(raw_text(root + L"\\DefaultIcon", nullptr), win32::widen("\"" + kProgram + "\",0"));
  EXPECT_EQ(raw_text(root + L"\\shell\\open\\command", nullptr), win32::widen(command));

  // Registering again replaces the program.
  ASSERT_TRUE(register_url_scheme(scheme, "C:\\other.exe", "Quarvel link"));
  EXPECT_EQ(url_scheme_command(scheme).value_or(std::nullopt), "\"C:\\other.exe\" \"%1\"");

  ASSERT_TRUE(unregister_url_scheme(scheme));
  EXPECT_FALSE(key_exists(root));
  EXPECT_EQ(url_scheme_command(scheme).value_or("error"), std::nullopt);
  EXPECT_TRUE(unregister_url_scheme(scheme)) << "removing what is not there";

  // A name that is no scheme could reach other keys of the classes.
  for (const char* bad : {"", "1abc", "a\\b", "..", "a b", "a:b"}) {
    auto r = register_url_scheme(bad, kProgram, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::errc::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace quarvel::platform
