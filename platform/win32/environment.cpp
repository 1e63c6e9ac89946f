#include <windows.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/environment_os.h"
#include "platform/win32/wide.h"

namespace quarvel::platform::detail {

std::optional<std::string> read_variable(const std::string& name) {
  const std::wstring wname = win32::widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::vector<wchar_t> buf(n);
  // An empty value reads as 0 characters too; only the error code tells it from a missing one.
  ::SetLastError(ERROR_SUCCESS);
  DWORD got = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  if (got == 0 && ::GetLastError() != ERROR_SUCCESS) return std::nullopt;
  if (got >= n) return std::nullopt;
  return win32::narrow(std::wstring_view(buf.data(), got));
}

namespace {

// The C runtime keeps a copy of the environment of its own, taken at start: getenv and the
// time zone (TZ) read that one, and so do libraries. A change goes to both, so that every
// reader in the process sees it. The runtime cannot hold an empty value: it drops the variable,
// from the system's block too, so the system's block is written after it.
std::error_code write_runtime_copy(const std::wstring& name, const std::wstring& value) {
  const std::wstring entry = name + L"=" + value;
  if (::_wputenv(entry.c_str()) != 0) return std::make_error_code(std::errc::not_enough_memory);
  return {};
}

}  // namespace

std::error_code write_variable(const std::string& name, const std::string& value) {
  const std::wstring wname = win32::widen(name);
  const std::wstring wvalue = win32::widen(value);
  if (auto ec = write_runtime_copy(wname, wvalue)) return ec;
  if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  return {};
}

std::error_code remove_variable(const std::string& name) {
  const std::wstring wname = win32::widen(name);
  if (auto ec = write_runtime_copy(wname, L"")) return ec;
  if (!::SetEnvironmentVariableW(wname.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  return {};
}

std::map<std::string, std::string> read_all_variables() {
  std::map<std::string, std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring_view entry(p);
    // Entries such as "=C:=C:\\dir" carry per-drive folders; their name starts with '='.
    auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    out.emplace(win32::narrow(entry.substr(0, eq)), win32::narrow(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// The system compares names by their upper-case form, as CompareStringOrdinal does.
bool same_variable_name(std::string_view a, std::string_view b) {
  const std::wstring wa = win32::widen(a);
  const std::wstring wb = win32::widen(b);
  if (wa.size() > INT_MAX || wb.size() > INT_MAX) return false;
  return ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace quarvel::platform::detail
