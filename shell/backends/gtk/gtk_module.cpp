// The entry of the desktop backend's loadable module, and the version it was built as.
#include "shell/backends/gtk/gtk_module.h"

#include <type_traits>

#include "shell/backends/gtk/gtk_backend.h"

extern "C" __attribute__((visibility("default"))) quarvel::shell::Backend*
quarvel_gtk_backend_create() {
  static_assert(
      std::is_same_v<decltype(&quarvel_gtk_backend_create), quarvel::shell::GtkModuleEntry>);
  return quarvel::shell::make_gtk_backend().release();
}

extern "C" __attribute__((visibility("default"))) const char* quarvel_gtk_module_version() {
  static_assert(
      std::is_same_v<decltype(&quarvel_gtk_module_version), quarvel::shell::GtkModuleVersion>);
  return QUARVEL_MODULE_VERSION;
}
