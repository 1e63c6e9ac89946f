// The Win32 services against the system they run on (Windows, or Wine in the test runs).

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/path_text.h"
#include "platform/system_facts.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::wstring registry_text(const wchar_t* key, const wchar_t* value) {
  wchar_t buf[512];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return {};
  return buf;
}

std::string utf8(const std::wstring& w) {
  const auto u8 = fs::path(w).u8string();
  return std::string(u8.begin(), u8.end());
}

TEST(Win32KnownFolders, ProfileFolderExistsAndIgnoresTheEnvironment) {
  auto home = home_dir();
  ASSERT_TRUE(home.has_value()) << home.error().message();
  const fs::path path(std::u8string(home->begin(), home->end()));
  EXPECT_TRUE(path.is_absolute()) << *home;
  EXPECT_TRUE(fs::is_directory(path)) << *home;

  // A changed USERPROFILE or HOME must not redirect the profile folder.
  const auto saved = get_env("USERPROFILE");
  ASSERT_FALSE(set_env("USERPROFILE", "C:\\elsewhere"));
  ASSERT_FALSE(set_env("HOME", "C:\\elsewhere"));
  auto again = home_dir();
  if (saved) {
    set_env("USERPROFILE", *saved);
  } else {
    unset_env("USERPROFILE");
  }
  unset_env("HOME");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *home);

  // The session's home is the profile folder too, whatever the caller's look-up says.
  const EnvLookup elsewhere = [](const std::string&) -> std::optional<std::string> {
    return "C:\\elsewhere";
  };
  auto session = session_home_dir(elsewhere);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(*session, *home);
}

// The roaming data folder is the system's own: inside the profile, existing, and the same
// whatever the environment or the caller's look-up says.
TEST(Win32KnownFolders, DataFolderIsTheRoamingApplicationDataFolder) {
  const EnvLookup elsewhere = [](const std::string&) -> std::optional<std::string> {
    return "C:\\elsewhere";
  };
  auto data = user_data_dir(elsewhere);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  auto home = home_dir();
  ASSERT_TRUE(home.has_value());
  const fs::path path = path_from_utf8(*data);
  EXPECT_TRUE(fs::is_directory(path)) << *data;
  EXPECT_EQ(lower(utf8_from_path(path.parent_path().filename())), "appdata") << *data;
  EXPECT_EQ(lower(utf8_from_path(path.filename())), "roaming") << *data;
  EXPECT_EQ(lower(utf8_from_path(path.parent_path().parent_path())), lower(*home));
}

// The other base folders and the named ones are the profile's known folders: settings roam
// with the data, the cache stays with the local data; Windows has no folder of the user's own
// programs, runtime files or fonts.
TEST(Win32KnownFolders, BaseAndNamedFoldersAreTheKnownFolders) {
  const EnvLookup elsewhere = [](const std::string&) -> std::optional<std::string> {
    return "C:\\elsewhere";
  };
  auto home = home_dir();
  ASSERT_TRUE(home.has_value());
  const fs::path profile = path_from_utf8(*home);
  auto data = user_data_dir(elsewhere);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(user_folder(UserFolder::config, elsewhere).value_or("?"), *data);
  auto local = user_folder(UserFolder::local_data, elsewhere);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(lower(*local), lower(utf8_from_path(profile / "AppData" / "Local")));
  EXPECT_EQ(user_folder(UserFolder::cache, elsewhere).value_or("?"), *local);
  for (auto none : {UserFolder::executables, UserFolder::runtime, UserFolder::fonts}) {
    auto got = user_folder(none, elsewhere);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), std::errc::not_supported);
  }
  const std::pair<UserFolder, fs::path> named[] = {
      {UserFolder::desktop, profile / "Desktop"},
      {UserFolder::documents, profile / "Documents"},
      {UserFolder::downloads, profile / "Downloads"},
      {UserFolder::music, profile / "Music"},
      {UserFolder::pictures, profile / "Pictures"},
      {UserFolder::videos, profile / "Videos"},
      {UserFolder::templates, profile / "AppData/Roaming/Microsoft/Windows/Templates"},
  };
  for (const auto& [folder, expected] : named) {
    auto got = user_folder(folder, elsewhere);
    ASSERT_TRUE(got.has_value()) << expected << ": " << got.error().message();
    EXPECT_EQ(lower(*got), lower(utf8_from_path(expected.lexically_normal())));
  }
  // The shared Public folder lies beside the profiles.
  auto shared = user_folder(UserFolder::public_share, elsewhere);
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  EXPECT_EQ(lower(utf8_from_path(path_from_utf8(*shared).parent_path())),
            lower(utf8_from_path(profile.parent_path())));
}

// A test build's own profile: every known folder is its place inside it, answered only when it
// exists, and the variable gone, the system's folders answer again.
TEST(Win32KnownFolders, ATestProfileHoldsTheKnownFolders) {
  const EnvLookup none = [](const std::string&) -> std::optional<std::string> { return {}; };
  const auto system_data = user_data_dir(none);
  const fs::path root =
      fs::temp_directory_path() /
      path_from_utf8("profil caf\xC3\xA9-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(root / "AppData" / "Roaming");
  fs::create_directories(root / "Downloads");
  ASSERT_FALSE(set_env("QUARVEL_TEST_PROFILE", utf8_from_path(root)));
  const auto profile = home_dir();
  const auto data = user_data_dir(none);
  const auto downloads = user_folder(UserFolder::downloads, none);
  const auto local = user_folder(UserFolder::local_data, none);
  const auto documents = user_folder(UserFolder::documents, none);
  (void)unset_env("QUARVEL_TEST_PROFILE");
  const auto again = user_data_dir(none);
  fs::remove_all(root);
  EXPECT_EQ(profile.value_or("?"), utf8_from_path(root));
  EXPECT_EQ(data.value_or("?"), utf8_from_path(root / "AppData" / "Roaming"));
  EXPECT_EQ(downloads.value_or("?"), utf8_from_path(root / "Downloads"));
  EXPECT_FALSE(local.has_value());
  EXPECT_FALSE(documents.has_value());
  EXPECT_EQ(again, system_data);
}

// The temporary folder follows TMP as Windows does, a name outside ASCII included, and comes
// without the trailing separator the system's answer carries.
TEST(Win32KnownFolders, TemporaryFolderIsTheSystemsAndFollowsTmp) {
  const EnvLookup none = [](const std::string&) -> std::optional<std::string> { return {}; };
  auto temp = temp_dir(none);
  ASSERT_TRUE(temp.has_value()) << temp.error().message();
  std::string library = utf8_from_path(fs::temp_directory_path());
  while (library.ends_with('\\')) library.pop_back();
  EXPECT_EQ(*temp, library);
  EXPECT_TRUE(fs::is_directory(path_from_utf8(*temp))) << *temp;
  EXPECT_FALSE(temp->ends_with('\\')) << *temp;

  const std::string mine = *temp + "\\caf\xC3\xA9-" + std::to_string(GetCurrentProcessId());
  fs::create_directory(path_from_utf8(mine));
  const auto saved = get_env("TMP");
  ASSERT_FALSE(set_env("TMP", mine));
  auto moved = temp_dir(none);
  if (saved) {
    (void)set_env("TMP", *saved);
  } else {
    (void)unset_env("TMP");
  }
  fs::remove(path_from_utf8(mine));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, mine);
}

TEST(Win32Environment, AChildsVariableIsOneInEveryLetterCase) {
  using Env = std::map<std::string, std::string>;
  Env env{{"Path", "C:\\Windows"}, {"OTHER", "x"}};
  EXPECT_EQ(find_variable(env, "PATH"), "C:\\Windows");
  EXPECT_EQ(find_variable(env, "path"), "C:\\Windows");
  EXPECT_EQ(find_variable(env, "PAT"), std::nullopt);
  set_variable(env, "PATH", "C:\\node;C:\\Windows");
  EXPECT_EQ(env, (Env{{"OTHER", "x"}, {"Path", "C:\\node;C:\\Windows"}}));
  // A map built by hand may hold two spellings: one is left.
  env["pAtH"] = "stale";
  set_variable(env, "PATH", "new");
  EXPECT_EQ(env, (Env{{"OTHER", "x"}, {"Path", "new"}}));
  set_variable(env, "Added", "y");
  EXPECT_EQ(env.at("Added"), "y");
}

TEST(Win32SystemFacts, ReportThisSystem) {
  const auto& f = native_system_facts();
  EXPECT_EQ(f.os_name(), "Windows");
  EXPECT_EQ(f.platform(), "windows");
  EXPECT_EQ(f.target_arch(), "x64");
  EXPECT_EQ(f.cpu_arch(), "x86_64");
  EXPECT_EQ(f.os_type(), "windows");
  EXPECT_EQ(f.family(), "windows");
  EXPECT_EQ(f.end_of_line(), "\r\n");
  // Wine reports the Windows version it imitates, as Windows does: three numbers.
  auto os_version = f.os_version();
  ASSERT_TRUE(os_version.has_value());
  EXPECT_TRUE(std::count(os_version->begin(), os_version->end(), '.') == 2) << *os_version;

  // COMPUTERNAME holds the NetBIOS form: the host name cut to 15 characters, upper-case.
  auto host = f.host_name();
  ASSERT_TRUE(host.has_value());
  ASSERT_FALSE(host->empty());
  if (auto netbios = get_env("COMPUTERNAME")) {
    EXPECT_EQ(lower(host->substr(0, 15)), lower(*netbios));
  }

  const auto product =
      registry_text(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
  ASSERT_FALSE(product.empty());
  auto version = f.long_os_version();
  ASSERT_TRUE(version.has_value());
  EXPECT_NE(version->find("Windows"), std::string::npos) << *version;

  auto locale = f.ui_locale();
  ASSERT_TRUE(locale.has_value());
  EXPECT_TRUE(std::regex_match(*locale, std::regex("[a-z]{2,3}(-[A-Za-z0-9]+)*"))) << *locale;

  const auto guid = registry_text(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  auto id = f.machine_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, utf8(guid));
  EXPECT_FALSE(id->empty());

  if (auto mac = f.mac_address()) {
    EXPECT_TRUE(std::regex_match(*mac, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << *mac;
    EXPECT_NE(*mac, "00:00:00:00:00:00");
  }
  // The zone is optional (icu.dll may be absent); when present it is an IANA name.
  if (auto zone = f.time_zone()) {
    EXPECT_FALSE(zone->empty());
  }
}

}  // namespace
}  // namespace quarvel::platform
