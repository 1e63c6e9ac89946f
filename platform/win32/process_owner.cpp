// Whose a process or a listening port is, told by the user of the process's token.

#include "platform/process.h"

// winsock2.h must come before windows.h, and both before iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>
#include <vector>

#include "platform/win32/handles.h"

namespace quarvel::platform {

namespace {

using win32::own;
using win32::raw;

// The user of a token, as its SID bytes; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
  return {sid, sid + length};
}

std::vector<unsigned char> process_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  const UniqueHandle owned = own(token);
  return token_user(token);
}

std::uint16_t from_network_order(DWORD port) {
  const auto value = static_cast<std::uint16_t>(port & 0xffff);
  return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

}  // namespace

void keep_from_children(std::uintptr_t native_handle) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0);
}

std::optional<bool> process_is_own_user(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const UniqueHandle process = own(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    // Another user's process (or a protected one) refuses us; a missing one is no process.
    if (::GetLastError() == ERROR_INVALID_PARAMETER) return std::nullopt;
    return false;
  }
  const auto theirs = process_user(raw(process));
  const auto ours = process_user(::GetCurrentProcess());
  return !theirs.empty() && theirs == ours;
}

std::optional<bool> port_listener_is_own_user(std::uint16_t port) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  while (rc == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size == 0 ? sizeof(MIB_TCPTABLE_OWNER_PID) : size);
    size = static_cast<DWORD>(buffer.size());
    rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER,
                               0);
  }
  if (rc != NO_ERROR) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  constexpr DWORD kLoopback = 0x0100007f;  // 127.0.0.1 as the table holds it
  std::optional<bool> own_user;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (from_network_order(row.dwLocalPort) != port) continue;
    if (row.dwLocalAddr != kLoopback && row.dwLocalAddr != 0) continue;
    const auto ours = process_is_own_user(row.dwOwningPid);
    if (!ours) continue;
    if (!*ours) return false;
    own_user = true;
  }
  return own_user;
}

}  // namespace quarvel::platform
