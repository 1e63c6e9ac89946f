/*
 * The handle goes unused and the result is always success.
 */
#include "app/ext.h"

namespace quarvel::app {

shell::Result<void> setup_local_ai(const shell::AppHandle& app) {
  (void)app;
  return {};
}

}  // namespace quarvel::app
