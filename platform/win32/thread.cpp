#include "platform/thread.h"

#include <windows.h>

#include <system_error>
#include <thread>

namespace quarvel::platform {

std::expected<void, std::string> spawn_named_thread(std::string name,
                                                    std::move_only_function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      std::wstring wide(name.begin(), name.end());  // the names are ASCII
      SetThreadDescription(GetCurrentThread(), wide.c_str());
      body();
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

}  // namespace quarvel::platform
