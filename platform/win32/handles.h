#pragma once

// HANDLEs in the owners of platform/unique_handle.h: the conversions between a HANDLE and the
// integer the owner holds, and the find handle of a folder listing, which closes with FindClose.

#include <windows.h>

#include <cstdint>
#include <system_error>

#include "platform/unique_handle.h"

namespace quarvel::platform {

struct FindKind {
  using Native = std::intptr_t;
  static constexpr Native kNone = HandleKind::kNone;
  static constexpr bool valid(Native handle) noexcept { return HandleKind::valid(handle); }
  static std::error_code close(Native handle) noexcept {
    if (FindClose(reinterpret_cast<HANDLE>(handle))) return {};
    return {static_cast<int>(GetLastError()), std::system_category()};
  }
};
using UniqueFind = Unique<FindKind>;

namespace win32 {

// Takes `h` over; INVALID_HANDLE_VALUE and NULL give an owner holding nothing.
template <class Kind = HandleKind>
Unique<Kind> own(HANDLE h) {
  return Unique<Kind>(reinterpret_cast<std::intptr_t>(h));
}

// The HANDLE an owner holds, still owned by it.
template <class Kind>
HANDLE raw(const Unique<Kind>& owner) {
  return reinterpret_cast<HANDLE>(owner.get());
}

}  // namespace win32
}  // namespace quarvel::platform
