/* A stand-in for the desktop backend's module as another build made it: with a version of its
   own, or (FAKE_UNVERSIONED) from before modules carried one. Its entry makes no backend. */
#include <stddef.h>

#ifndef FAKE_UNVERSIONED
__attribute__((visibility("default"))) const char* quarvel_gtk_module_version(void) {
  return FAKE_VERSION;
}
#endif

__attribute__((visibility("default"))) void* quarvel_gtk_backend_create(void) {
  return NULL;
}
