#pragma once

// The one owner of what the system hands out to be closed: a descriptor on POSIX, a HANDLE on
// Windows. It closes what it holds when dropped or replaced and moves instead of copying, so a
// handle is closed exactly once whatever path leaves its scope, and no class that holds one
// writes its own close, move or reset.
//
// A kind says how its handles are spelled, which value means none and how one is closed:
//   UniqueHandle  a descriptor (POSIX close) or a HANDLE (Win32 CloseHandle), held as an
//                 integer so that headers shared by both systems can name it;
//   UniqueFd      a POSIX descriptor as an int, the spelling POSIX-only code and tests use;
// and the systems' own files add kinds of their own (a Win32 find handle closes with
// FindClose). The closing calls live in posix/ and win32/; this header includes nothing of the
// system, so tests and helpers outside platform/ may hold one.

#include <cstdint>
#include <system_error>
#include <utility>

namespace quarvel::platform {

template <class Kind>
class Unique {
 public:
  using Native = typename Kind::Native;

  Unique() = default;
  explicit Unique(Native handle) noexcept : handle_(handle) {}
  Unique(Unique&& other) noexcept : handle_(other.release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  Native get() const noexcept { return handle_; }
  bool valid() const noexcept { return Kind::valid(handle_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the handle up without closing it.
  [[nodiscard]] Native release() noexcept { return std::exchange(handle_, Kind::kNone); }
  // Closes the handle held (if any) and takes `handle`.
  void reset(Native handle = Kind::kNone) noexcept {
    const Native old = std::exchange(handle_, handle);
    // A failed close leaves nothing to retry: the handle is gone either way.
    if (Kind::valid(old) && old != handle) (void)Kind::close(old);
  }
  // Closes now and tells what the system answered; nothing is held afterwards either way.
  std::error_code close() noexcept {
    if (!valid()) return {};
    return Kind::close(release());
  }

 private:
  Native handle_ = Kind::kNone;
};

struct HandleKind {
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;
  static constexpr bool valid(Native handle) noexcept {
#ifdef _WIN32
    // Win32 calls answer INVALID_HANDLE_VALUE or NULL for none, depending on the call.
    return handle != kNone && handle != 0;
#else
    return handle >= 0;
#endif
  }
  // POSIX: an interrupted close counts as done, since Linux releases the descriptor even then
  // and a retry could close one another thread has just been given.
  static std::error_code close(Native handle) noexcept;
};

// POSIX only.
struct DescriptorKind {
  using Native = int;
  static constexpr Native kNone = -1;
  static constexpr bool valid(Native fd) noexcept { return fd >= 0; }
  static std::error_code close(Native fd) noexcept;
};

using UniqueHandle = Unique<HandleKind>;
using UniqueFd = Unique<DescriptorKind>;

}  // namespace quarvel::platform
