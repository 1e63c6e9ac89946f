#pragma once

// A channel that a page hands to a command as one of its arguments: the command sends it
// messages, and the page's callback receives them in the order they were sent. On the wire
// the page writes it as {"__quarvelChannel": <id>}; it belongs to the page that invoked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell/ipc.h"
#include "shell/json.h"

namespace quarvel::shell {

namespace detail {
struct AppCore;
}

class Channel {
 public:
  Channel(std::shared_ptr<detail::AppCore> core, std::string webview, std::uint64_t id);

  // Queues one message for the page; a page that has gone drops it. Any thread.
  void send(const Json& message) const;

  std::uint64_t id() const { return id_; }
  const std::string& webview() const { return webview_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string webview_;
  std::uint64_t id_ = 0;
  // Messages are numbered, so the page can hand them over in order whatever the delivery.
  std::shared_ptr<std::atomic<std::uint64_t>> next_index_;
};

// The member a page writes for a channel.
inline constexpr std::string_view kChannelMember = "__quarvelChannel";

namespace args {
// A required channel argument of the invoking page. Error: the invalid-args text.
[[nodiscard]] Result<Channel> get_channel(const Invoke& invoke, std::string_view key);
}  // namespace args

}  // namespace quarvel::shell
