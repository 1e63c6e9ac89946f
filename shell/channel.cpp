/*
 * Reads a channel id from a command's arguments, ties it to the calling webview, and sends
 * numbered messages there on the main thread.
 */
#include "shell/channel.h"

#include <utility>

#include "shell/app_core.h"
#include "shell/args.h"

namespace quarvel::shell {

// The counter is shared, so copies of a channel continue one sequence: 0 from one, then 1 from
// another.
Channel::Channel(std::shared_ptr<detail::AppCore> core, std::string webview, std::uint64_t id)
    : core_(std::move(core)),
      webview_(std::move(webview)),
      id_(id),
      next_index_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void Channel::send(const Json& message) const {
  // Taken before posting, so the number reflects the order of sends, not of deliveries.
  const std::uint64_t index = next_index_->fetch_add(1);
  auto deliver = [core = core_, webview = webview_, id = id_, index, message] {
    core->backend->deliver_channel_message(webview, id, index, message);
  };
  if (core_->on_main())
    deliver();
  else
    core_->post(std::move(deliver));
}

namespace args {

Result<Channel> get_channel(const Invoke& invoke, std::string_view key) {
  auto found = lookup(invoke, key, true);
  if (!found) return std::unexpected(found.error());
  const Json& v = **found;
  // Ids are JavaScript numbers: only integers a double holds exactly.
  constexpr std::uint64_t max_id = (std::uint64_t{1} << 53) - 1;
  if (v.is_object() && v.size() == 1) {
    auto it = v.find(std::string(kChannelMember));
    // Zero and negative ids are refused here; with the limit below, 1 to 9007199254740991 pass.
    if (it != v.end() && it->is_number_integer() && it->get<std::int64_t>() >= 1) {
      const auto id = it->get<std::uint64_t>();
      if (id <= max_id) return Channel(invoke.app().core(), invoke.caller().webview_label, id);
    }
  }
  return std::unexpected(invalid_args_text(key, invoke.command(), invalid_type(v, "a channel")));
}

}  // namespace args

}  // namespace quarvel::shell
