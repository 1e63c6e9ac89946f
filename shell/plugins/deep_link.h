#pragma once

// The deep-link plugin: finds links of the application's schemes in an argument list and
// raises "deep-link://new-url" with a JSON array of them; native listeners subscribe through
// on_open_url. The schemes come from the context's "deep-link" configuration
// ({"desktop": {"schemes": [...]}}), else "quarvel".

#include <mutex>
#include <optional>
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

struct Options {
  // This process's argument list, the program path first; defaults to the process's own. A
  // link among them (the program was started by opening one) becomes the current link.
  std::optional<std::vector<std::string>> args;
};

// Also answers the front end's `get_current`: the URLs of the last link, or null when none came.
[[nodiscard]] Result<Plugin> init(Options options = {});

}  // namespace quarvel::shell::deep_link
