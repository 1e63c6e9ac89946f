#include "platform/shared_module.h"

#include <windows.h>

#include <system_error>

namespace quarvel::platform {

namespace {

std::string last_error_text() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}

}  // namespace

std::expected<void*, std::string> load_module_symbol(const std::filesystem::path& path,
                                                     const std::string& symbol) {
  // Only the module's own folder and the system's are searched for what it depends on, not the
  // current directory.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return std::unexpected(last_error_text());
  FARPROC address = GetProcAddress(module, symbol.c_str());
  if (address == nullptr) return std::unexpected(last_error_text());
  return reinterpret_cast<void*>(address);
}

std::string module_file_name(const std::string& name) {
  return name + ".dll";
}

}  // namespace quarvel::platform
