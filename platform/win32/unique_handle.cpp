/*
 * Closes a Win32 handle and turns the outcome into an error code, empty on success.
 */
#include "platform/unique_handle.h"

#include <windows.h>

namespace quarvel::platform {

std::error_code HandleKind::close(Native handle) noexcept {
  if (CloseHandle(reinterpret_cast<HANDLE>(handle))) return {};
  return {static_cast<int>(GetLastError()), std::system_category()};
}

}  // namespace quarvel::platform
