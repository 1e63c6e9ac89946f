/*
 * Opens a shared module and looks up one symbol in it through the dynamic loader, turning a
 * failure of either step into error text.
 */
#include "platform/shared_module.h"

#include <dlfcn.h>

namespace quarvel::platform {

std::expected<void*, std::string> load_module_symbol(const std::filesystem::path& path,
                                                     const std::string& symbol) {
  // RTLD_LOCAL keeps the module's own definitions out of the symbols later loads resolve against.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = ::dlerror();
    return std::unexpected(error != nullptr ? std::string(error) : "cannot load " + path.string());
  }
  ::dlerror();
  // The dlerror call above discards any older message, so text found after a null result belongs
  // to this lookup. A symbol whose value is null leaves no text and gets the fallback message.
  void* address = ::dlsym(module, symbol.c_str());
  if (address == nullptr) {
    const char* error = ::dlerror();
    return std::unexpected(error != nullptr ? std::string(error)
                                            : symbol + " not found in " + path.string());
  }
  return address;
}

std::string module_file_name(const std::string& name) {
  return "lib" + name + ".so";
}

}  // namespace quarvel::platform
