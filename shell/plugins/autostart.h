#pragma once

// The autostart plugin: a managed switch for starting at log-in. Where the system keeps such
// records itself (Windows: the current user's Run key, under the product name) the switch is
// that record; elsewhere the entry is the desktop file <config>/autostart/<identifier>.desktop.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace quarvel::shell::autostart {

class Autostart {
 public:
  Autostart(std::filesystem::path entry, std::filesystem::path executable,
            std::vector<std::string> args, std::string name);
  // A switch that cannot work (no folder for its entry): every operation answers `reason`.
  static Autostart unavailable(std::string reason);
  // A switch kept by the system under `name` (platform/desktop_registration.h).
  static Autostart system_record(std::string name, std::filesystem::path executable,
                                 std::vector<std::string> args);
  [[nodiscard]] Result<void> enable() const;
  [[nodiscard]] Result<void> disable() const;  // no entry is no error
  [[nodiscard]] Result<bool> is_enabled() const;
  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::string name_;
  std::optional<std::string> unavailable_;
  bool system_record_ = false;
};

enum class MacosLauncher { launch_agent, apple_script };

// Manages an Autostart whose entry is named by the application's identifier. `launcher` only
// matters on macOS.
[[nodiscard]] Result<Plugin> init(MacosLauncher launcher = MacosLauncher::launch_agent,
                                  std::vector<std::string> args = {});

}  // namespace quarvel::shell::autostart
