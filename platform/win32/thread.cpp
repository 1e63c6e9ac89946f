#include <windows.h>

#include <system_error>

#include "platform/thread_os.h"

namespace quarvel::platform::detail {

// Looked up at run time: older systems and the cross tools' headers lack it.
void name_current_thread(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  FARPROC proc = GetProcAddress(kernel, "SetThreadDescription");
  if (proc == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(proc));
  const std::wstring wide(name.begin(), name.end());  // the names are ASCII
  set(GetCurrentThread(), wide.c_str());
}

namespace {

DWORD WINAPI run_body(LPVOID body) {
  (*static_cast<std::move_only_function<void()>*>(body))();
  return 0;
}

}  // namespace

std::expected<void, std::string> run_and_join(std::size_t stack_bytes,
                                              std::move_only_function<void()>& body) {
  // Without the flag the size would be the committed part, not the reservation.
  HANDLE thread = CreateThread(nullptr, stack_bytes, run_body, &body,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    return std::unexpected(std::system_category().message(static_cast<int>(GetLastError())));
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace quarvel::platform::detail
