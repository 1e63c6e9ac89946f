#include <windows.h>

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

}  // namespace quarvel::platform::detail
