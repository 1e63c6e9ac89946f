#pragma once

// Event listeners that pages register through commands. Each one is a channel of the page that
// registered it, and hears the events of its name that are meant for pages, filtered by the
// target it asked for. Native listeners are kept apart (AppHandle::listen): events a page emits
// never reach them.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/channel.h"
#include "shell/json.h"
#include "shell/types.h"

namespace quarvel::shell {

class AppHandle;

// Where an event goes, or which events a listener wants to hear. An event for everyone reaches
// every listener; one for a label reaches listeners of any target and those of that label; one
// for the application reaches listeners of any target and those of the application.
struct EventTarget {
  enum class Kind { any, app, label };
  Kind kind = Kind::any;
  std::string label;  // a window or web view label, for Kind::label

  bool hears(const EventTarget& sent_to) const;
};

// Fails with the shell's text for a name an event may not have.
[[nodiscard]] Result<void> check_event_name(std::string_view name);

class PageListeners {
 public:
  // What the channel receives for each event: {"event", "id", "payload"}, or the payload alone.
  enum class Form { event, payload };

  EventId add(std::string event, EventTarget target, Channel channel, Form form);
  // Removes a listener of the page `webview`, named by the id add answered or by its channel;
  // answers whether there was one.
  bool remove(std::string_view webview, std::string_view event, EventId id);
  bool remove_channel(std::string_view webview, std::string_view event, std::uint64_t channel);
  // Forgets every listener of a page whose document went away.
  void drop_page(std::string_view webview);
  void clear();
  std::size_t count(std::string_view webview) const;

  // Hands an event to every listener that hears it.
  void dispatch(std::string_view event, const EventTarget& to, const Json& payload) const;

 private:
  struct Entry {
    EventId id;
    std::string event;
    EventTarget target;
    Channel channel;
    Form form;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  EventId next_ = 1;
};

// Emits as a page does: to the pages the target names and to the listeners that hear it, never
// to a native listener.
[[nodiscard]] Result<void> emit_from_page(const AppHandle& app, const EventTarget& to,
                                          std::string_view name, const Json& payload);

}  // namespace quarvel::shell
