/*
 * Keeps the listeners that pages register in one mutex-guarded list and sends events to those that
 * match. dispatch picks entries by event name and EventTarget::hears, while removal goes by the
 * web view that owns the channel. emit_from_page hands its event to the application core's
 * delivery and does not touch the list itself.
 */
#include "shell/page_listeners.h"

#include <algorithm>

#include "shell/app.h"
#include "shell/app_core.h"

namespace quarvel::shell {

// This object is what the listener asked for. A listener for label "main" hears events for
// everyone and for "main", but not those for the application or for "settings".
bool EventTarget::hears(const EventTarget& sent_to) const {
  switch (sent_to.kind) {
    case Kind::any:
      return true;
    case Kind::app:
      return kind == Kind::any || kind == Kind::app;
    case Kind::label:
      return kind == Kind::any || (kind == Kind::label && label == sent_to.label);
  }
  return false;
}

Result<void> check_event_name(std::string_view name) {
  if (detail::valid_label(name)) return {};
  return std::unexpected("invalid event name `" + std::string(name) +
                         "`: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
}

EventId PageListeners::add(std::string event, EventTarget target, Channel channel, Form form) {
  std::lock_guard lock(mutex_);
  // One counter serves all pages and clear does not reset it, so ids stay distinct across pages.
  EventId id = next_++;
  entries_.push_back({id, std::move(event), std::move(target), std::move(channel), form});
  return id;
}

bool PageListeners::remove(std::string_view webview, std::string_view event, EventId id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [&](const Entry& e) {
           // The web view must match too, so an id belonging to another page's listener removes
           // nothing.
           return e.id == id && e.event == event && e.channel.webview() == webview;
         }) > 0;
}

bool PageListeners::remove_channel(std::string_view webview, std::string_view event,
                                   std::uint64_t channel) {
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [&](const Entry& e) {
           return e.channel.id() == channel && e.event == event && e.channel.webview() == webview;
         }) > 0;
}

void PageListeners::drop_page(std::string_view webview) {
  std::vector<Entry> dropped;  // channels hold the core: let them go outside the lock
  std::lock_guard lock(mutex_);
  // Stable, so the remaining listeners keep their registration order, in which dispatch sends.
  auto gone = std::stable_partition(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.channel.webview() != webview; });
  dropped.assign(std::make_move_iterator(gone), std::make_move_iterator(entries_.end()));
  entries_.erase(gone, entries_.end());
}

void PageListeners::clear() {
  // Declared before the lock, so it is destroyed after the mutex is released.
  std::vector<Entry> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(entries_);
}

std::size_t PageListeners::count(std::string_view webview) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [&](const Entry& e) { return e.channel.webview() == webview; }));
}

void PageListeners::dispatch(std::string_view event, const EventTarget& to,
                             const Json& payload) const {
  // Matches are copied under the lock and sent after it, so a send that leads back into this
  // object cannot deadlock. A listener removed in between still gets this event.
  std::vector<std::pair<Channel, Json>> hits;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.event != event || !e.target.hears(to)) continue;
      hits.emplace_back(e.channel,
                        e.form == Form::payload
                            ? payload
                            : Json{{"event", e.event}, {"id", e.id}, {"payload", payload}});
    }
  }
  for (const auto& [channel, message] : hits) channel.send(message);
}

Result<void> emit_from_page(const AppHandle& app, const EventTarget& to, std::string_view name,
                            const Json& payload) {
  return detail::deliver_event(app.core(), to, name, payload, false);
}

}  // namespace quarvel::shell
