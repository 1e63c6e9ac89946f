/*
 * Keeps two kinds of per-user registry entries: a command run at log-in and a command that opens
 * links of a URL scheme. The public functions check the name or scheme before any registry call,
 * then build the value name or key path from it. Writers stop at the first call that fails and
 * leave what was already written in place. Readers answer an empty optional for an entry that is
 * absent, and an error for other failures.
 */
#include "platform/desktop_registration.h"

#include <windows.h>

#include "platform/win32/command_quote.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where the system's start-up settings mark a Run entry switched off: a binary value of the
// same name whose first byte is odd.
constexpr const wchar_t* kStartupApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// Ends in a backslash so that a scheme can be appended as it is: "demo" gives
// Software\Classes\demo.
constexpr const wchar_t* kClassesKey = L"Software\\Classes\\";

// Registry calls return their error code rather than setting the thread's last error, so the
// status has to be passed in.
std::unexpected<std::error_code> failed(LSTATUS status) {
  return std::unexpected(std::error_code(static_cast<int>(status), std::system_category()));
}

std::unexpected<std::error_code> invalid() {
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

// Owns one registry key and closes it once; a copy would close the same handle twice. out() does
// not close a key already held, so one Key serves for one open.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The size is in bytes and counts the terminating null: "abc" is stored as 8 bytes. A null value
// name writes the key's default value.
[[nodiscard]] LSTATUS set_text(HKEY key, const wchar_t* value, const std::wstring& text) {
  return RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// A text value under HKCU; none when the key or the value is missing.
[[nodiscard]] std::expected<std::optional<std::wstring>, std::error_code> read_text(
    const std::wstring& key, const wchar_t* value) {
  // The first call asks for the size alone, in bytes; the second reads the text.
  DWORD size = 0;
  LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return failed(status);
  // One character more than reported: 8 bytes give 5 characters, so the second call is offered 10
  // bytes.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text.data(),
                        &size);
  // The value may have been deleted between the two calls, which counts as missing too.
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return failed(status);
  // Cuts the terminator and the spare room, so that size() is the length of the text itself.
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

// A value or key that is already gone counts as deleted, so a removal can be repeated.
[[nodiscard]] LSTATUS delete_value(const wchar_t* key, const std::wstring& value) {
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, value.c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// A Run value's name: one value, so no separator, and something to name it by.
bool valid_value_name(std::string_view name) {
  // The explicit length 2 keeps the null character in the set; without it the set would end after
  // the backslash.
  return !name.empty() && name.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
}

// The URL scheme grammar: a letter, then letters, digits, "+", "-" and ".".
bool valid_scheme(std::string_view scheme) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // An empty scheme would make the key path Software\Classes itself, which unregister_url_scheme
  // would then delete as a tree.
  if (scheme.empty() || !letter(scheme.front())) return false;
  // This keeps backslashes out as well, so a scheme stays a single key below Classes: "web+demo"
  // passes, "a\b" does not.
  for (char c : scheme)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool switched_off(const std::wstring& name) {
  BYTE flags[12] = {};
  DWORD size = sizeof flags;
  const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kStartupApprovedKey, name.c_str(),
                                      RRF_RT_REG_BINARY, nullptr, flags, &size);
  // The lowest bit decides: a first byte of 3 means off, 2 means on. A mark that is missing or
  // cannot be read counts as on.
  return status == ERROR_SUCCESS && size > 0 && (flags[0] & 1) != 0;
}

}  // namespace

// Replaces an earlier command of the same name. An error from the last step comes after the Run
// value has been written.
std::expected<void, std::error_code> set_start_at_login(std::string_view name,
                                                        const std::string& program,
                                                        const std::vector<std::string>& args) {
  if (!valid_value_name(name) || program.empty()) return invalid();
  const std::wstring value = win32::widen(name);
  // Quoted always: the launcher splits an unquoted path at its first space.
  std::wstring command = L"\"" + win32::widen(program) + L"\"";
  for (const auto& arg : args) command += L" " + win32::quote_argument(win32::widen(arg));
  Key run;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, run.out(), nullptr);
  if (status != ERROR_SUCCESS) return failed(status);
  status = set_text(run.get(), value.c_str(), command);
  if (status != ERROR_SUCCESS) return failed(status);
  // Asked to start at log-in, it starts: an old "switched off" mark would keep it from it.
  status = delete_value(kStartupApprovedKey, value);
  if (status != ERROR_SUCCESS) return failed(status);
  return {};
}

// Takes the mark away along with the command, so that it does not outlive the entry.
std::expected<void, std::error_code> remove_start_at_login(std::string_view name) {
  if (!valid_value_name(name)) return invalid();
  const std::wstring value = win32::widen(name);
  LSTATUS status = delete_value(kRunKey, value);
  if (status != ERROR_SUCCESS) return failed(status);
  status = delete_value(kStartupApprovedKey, value);
  if (status != ERROR_SUCCESS) return failed(status);
  return {};
}

// The command comes back as it is stored, quotes and arguments included. An entry that is switched
// off is answered like one that does not exist.
std::expected<std::optional<std::string>, std::error_code> start_at_login_command(
    std::string_view name) {
  if (!valid_value_name(name)) return invalid();
  const std::wstring value = win32::widen(name);
  auto command = read_text(kRunKey, value.c_str());
  if (!command) return std::unexpected(command.error());
  if (!*command || switched_off(value)) return std::nullopt;
  return win32::narrow(**command);
}

std::expected<void, std::error_code> register_url_scheme(std::string_view scheme,
                                                         const std::string& program,
                                                         std::string_view description) {
  if (!valid_scheme(scheme) || program.empty()) return invalid();
  const std::wstring root = kClassesKey + win32::widen(scheme);
  const std::wstring exe = L"\"" + win32::widen(program) + L"\"";
  // The scheme's key marks it as a link kind ("URL Protocol"); DefaultIcon and the open
  // command name the program. The link comes as one quoted argument.
  const struct {
    std::wstring key;
    // Null stands for the key's default value.
    const wchar_t* value;
    std::wstring text;
  } entries[] = {
      {root, nullptr, L"URL:" + win32::widen(description)},
      {root, L"URL Protocol", L""},
      {root + L"\\DefaultIcon", nullptr, exe + L",0"},
      {root + L"\\shell\\open\\command", nullptr, exe + L" \"%1\""},
  };
  // The missing keys in between, such as shell and open, are created along the way. The Key closes
  // at the end of each round.
  for (const auto& entry : entries) {
    Key key;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, entry.key.c_str(), 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) return failed(status);
    status = set_text(key.get(), entry.value, entry.text);
    if (status != ERROR_SUCCESS) return failed(status);
  }
  return {};
}

// A missing key is no error in either call, so unregistering twice succeeds.
std::expected<void, std::error_code> unregister_url_scheme(std::string_view scheme) {
  if (!valid_scheme(scheme)) return invalid();
  const std::wstring root = kClassesKey + win32::widen(scheme);
  const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return failed(status);
  // RegDeleteTreeW empties the key; the key itself goes separately.
  const LSTATUS removed = RegDeleteKeyW(HKEY_CURRENT_USER, root.c_str());
  if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) return failed(removed);
  return {};
}

// The command still holds its "%1" placeholder for the link.
std::expected<std::optional<std::string>, std::error_code> url_scheme_command(
    std::string_view scheme) {
  if (!valid_scheme(scheme)) return invalid();
  const std::wstring root = kClassesKey + win32::widen(scheme);
  // Only a key marked as a link kind hands links to its command.
  auto marker = read_text(root, L"URL Protocol");
  if (!marker) return std::unexpected(marker.error());
  if (!*marker) return std::nullopt;
  auto command = read_text(root + L"\\shell\\open\\command", nullptr);
  if (!command) return std::unexpected(command.error());
  if (!*command) return std::nullopt;
  return win32::narrow(**command);
}

}  // namespace quarvel::platform
