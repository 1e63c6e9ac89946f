#pragma once

// A file-system watcher: it watches one path, alone or with everything beneath it, and calls
// its callback on its own thread once per notification or error. Notifications carry full
// paths built on the watched path; one without paths means "something changed, the system
// could not say what" (for instance after its queue overflowed).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarvel::platform {

struct WatchNotification {
  std::vector<std::string> paths;
};

using WatchCallback = std::function<void(std::expected<WatchNotification, std::string>)>;

class PathWatcher {
 public:
  // Stops watching. Once it returns the callback is not called again and has been released.
  virtual ~PathWatcher() = default;
  // Recursive: the folder and every folder beneath it, new ones included as they appear.
  [[nodiscard]] virtual std::expected<void, std::string> watch(const std::string& path,
                                                               bool recursive) = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<PathWatcher>, std::string> create_path_watcher(
    WatchCallback callback);

}  // namespace quarvel::platform
