#include "platform/thread.h"

#include <windows.h>

#include <system_error>
#include <thread>

namespace quarvel::platform {
namespace {

// Looked up at run time: older systems and the cross tools' headers lack it.
void set_thread_description(const std::wstring& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  FARPROC proc = GetProcAddress(kernel, "SetThreadDescription");
  if (proc == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(proc));
  set(GetCurrentThread(), name.c_str());
}

}  // namespace

std::expected<void, std::string> spawn_named_thread(std::string name,
                                                    std::move_only_function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      std::wstring wide(name.begin(), name.end());  // the names are ASCII
      set_thread_description(wide);
      body();
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

}  // namespace quarvel::platform
