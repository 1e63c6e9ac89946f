#pragma once

// The deep-link plugin: finds links of the application's schemes in an argument list and
// raises "deep-link://new-url" with a JSON array of them; native listeners subscribe through
// on_open_url. The schemes come from the context's "deep-link" configuration
// ({"desktop": {"schemes": [...]}}), else "quarvel".

#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"

namespace quarvel::shell::deep_link {

inline constexpr const char* kEvent = "deep-link://new-url";

class DeepLink {
 public:
  DeepLink(AppHandle app, std::vector<std::string> schemes);

  // Emits the event with the arguments whose scheme is one of ours, in order; nothing when
  // there is none.
  void handle_cli_arguments(const std::vector<std::string>& args) const;
  // Native listener of the event; gets the event with its JSON payload.
  EventId on_open_url(EventListener listener) const;
  const std::vector<std::string>& schemes() const { return schemes_; }
  // The URLs of the last event, as a page asking for the current link would get them.
  std::vector<std::string> current() const;

 private:
  AppHandle app_;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> current_;
};

Result<Plugin> init();

}  // namespace quarvel::shell::deep_link
