#include "platform/thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace quarvel::platform {

std::expected<void, std::string> spawn_named_thread(std::string name,
                                                    std::move_only_function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      const std::string shown = name.substr(0, 15);
      pthread_setname_np(pthread_self(), shown.c_str());
      body();
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

}  // namespace quarvel::platform
