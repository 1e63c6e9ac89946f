#include "platform/thread.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_os.h"

namespace quarvel::platform {

void start_detached_thread(std::string name, std::move_only_function<void()> body) {
  // The body waits until its thread is detached. MinGW-w64's thread library recycles the record
  // of a thread detached after its body ended while that thread's exit still writes to the
  // record: the next thread to get it may then never run its body, and whoever waits for that
  // body waits for ever. A thread detached before its body ends gives its record back itself.
  auto detached = std::make_shared<std::mutex>();
  const std::lock_guard gate(*detached);
  std::thread thread([detached, name = std::move(name), body = std::move(body)]() mutable {
    { const std::lock_guard wait(*detached); }
    detail::name_current_thread(name);
    body();
  });
  thread.detach();
}

std::expected<void, std::string> spawn_named_thread(std::string name,
                                                    std::move_only_function<void()> body) {
  try {
    start_detached_thread(std::move(name), std::move(body));
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

std::expected<void, std::string> run_on_thread(std::string name, std::size_t stack_bytes,
                                               std::move_only_function<void()> body) {
  std::move_only_function<void()> named = [&name, &body] {
    detail::name_current_thread(name);
    body();
  };
  return detail::run_and_join(stack_bytes, named);
}

}  // namespace quarvel::platform
