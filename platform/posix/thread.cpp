/*
 * Names the calling thread, and runs a callable on a new thread with a chosen stack size while the
 * caller waits for it.
 */
#include <pthread.h>

#include <system_error>

#include "platform/thread_os.h"

namespace quarvel::platform::detail {

void name_current_thread(const std::string& name) {
  // Linux keeps 15 bytes of a thread's name.
  const std::string shown = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shown.c_str());
}

namespace {

void* run_body(void* body) {
  (*static_cast<std::move_only_function<void()>*>(body))();
  return nullptr;
}

}  // namespace

// The thread receives only the address of `body`; the join below keeps the caller here until the
// thread is done with it.
std::expected<void, std::string> run_and_join(std::size_t stack_bytes,
                                              std::move_only_function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // pthread functions return their error number instead of setting errno, so a rejected stack size
  // skips creation and `rc` still supplies the error text.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_body, &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::system_category().message(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quarvel::platform::detail
