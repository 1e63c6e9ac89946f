/*
 * Converts in two passes: the API is first asked for the output length, then fills a string of
 * exactly that size. Lengths are passed explicitly, so the input needs no terminator and embedded
 * NULs survive.
 */
#pragma once

// UTF-8 <-> UTF-16 for the Win32 services.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::platform::win32 {

inline std::wstring widen(std::string_view s) {
  // The API treats a length of zero as an error, so empty input is answered before any call, here
  // and in both functions below.
  if (s.empty()) return {};
  // Without the strict flag, malformed UTF-8 is replaced by U+FFFD instead of failing.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Strict: none when the units are not valid UTF-16.
inline std::optional<std::string> narrow_strict(std::wstring_view s) {
  if (s.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0, nullptr, nullptr);
  // WC_ERR_INVALID_CHARS makes the call return 0 for an unpaired surrogate.
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

// Lossy: unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Call it directly after the failing function: another API call on the same thread may overwrite
// the value.
inline std::error_code last_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

}  // namespace quarvel::platform::win32
