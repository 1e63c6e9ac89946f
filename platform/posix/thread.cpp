#include <pthread.h>

#include "platform/thread_os.h"

namespace quarvel::platform::detail {

void name_current_thread(const std::string& name) {
  // Linux keeps 15 bytes of a thread's name.
  const std::string shown = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace quarvel::platform::detail
