#include "platform/thread.h"

#include <system_error>
#include <thread>

#include "platform/thread_os.h"

namespace quarvel::platform {

std::expected<void, std::string> spawn_named_thread(std::string name,
                                                    std::move_only_function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      detail::name_current_thread(name);
      body();
    });
    thread.detach();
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
