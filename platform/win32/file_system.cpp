#include "platform/file_system.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace quarvel::platform {
namespace {

using win32::last_error;
using win32::widen;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::error_code write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_error();
    if (written == 0) return {ERROR_WRITE_FAULT, std::system_category()};
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::expected<void, AppendError> append_to_file(const std::string& path, std::string_view bytes) {
  using Stage = AppendError::Stage;
  // Append-only access: every write lands at the end of the file, whoever else writes to it.
  HANDLE file = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(AppendError{Stage::open, last_error()});
  std::error_code ec = write_all(file, bytes);
  CloseHandle(file);
  if (ec) return std::unexpected(AppendError{Stage::write, ec});
  return {};
}

std::expected<std::string, ReadFileError> read_regular_file(const std::string& path,
                                                            std::size_t max_bytes) {
  using Kind = ReadFileError::Kind;
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::unexpected(ReadFileError{Kind::system, last_error()});
  auto fail = [file](Kind kind, std::error_code code) {
    CloseHandle(file);
    return std::unexpected(ReadFileError{kind, code});
  };
  // Named pipes, consoles and devices answer FILE_TYPE_PIPE or FILE_TYPE_CHAR.
  if (GetFileType(file) != FILE_TYPE_DISK) return fail(Kind::not_regular, {});
  std::string text;
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr))
      return fail(Kind::system, last_error());
    if (got == 0) break;
    text.append(chunk, got);
    if (text.size() > max_bytes) return fail(Kind::too_large, {});
  }
  CloseHandle(file);
  return text;
}

}  // namespace quarvel::platform
