// The event plugin: pages listen to events through channels and emit events to other pages.
#include <algorithm>
#include <array>

#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/args.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/page_listeners.h"

namespace quarvel::shell {

// A target as pages write it: {"kind": "Any"}, {"kind": "App"}, or one of the labelled kinds
// with its "label". The labelled kinds all name a window or web view by label; the shell keeps
// one label space for both, so they mean the same here.
template <>
struct args::Decoder<EventTarget> {
  static Result<EventTarget> decode(const Json& v) {
    static constexpr std::array<std::string_view, 6> kinds = {
        "Any", "AnyLabel", "App", "Window", "Webview", "WebviewWindow"};
    if (!v.is_object()) return std::unexpected(invalid_type(v, "an event target"));
    auto kind = v.find("kind");
    if (kind == v.end()) return std::unexpected(missing_field("kind"));
    if (!kind->is_string()) return std::unexpected(invalid_type(*kind, "a target kind"));
    const auto name = kind->get<std::string>();
    auto found = std::find(kinds.begin(), kinds.end(), name);
    if (found == kinds.end()) return std::unexpected(unknown_variant(name, kinds));
    if (name == "Any") return EventTarget{};
    if (name == "App") return EventTarget{EventTarget::Kind::app, {}};
    auto label = v.find("label");
    if (label == v.end()) return std::unexpected(missing_field("label"));
    auto text = Decoder<std::string>::decode(*label);
    if (!text) return std::unexpected(text.error());
    return EventTarget{EventTarget::Kind::label, std::move(*text)};
  }
};

namespace core {

namespace {

[[nodiscard]] Result<std::string> event_name(const Invoke& invoke) {
  auto name = args::get<std::string>(invoke, "event");
  if (!name) return name;
  if (auto checked = check_event_name(*name); !checked) return std::unexpected(checked.error());
  return name;
}

PageListeners& listeners(const Invoke& invoke) {
  return invoke.app().core()->page_listeners;
}

Result<Json> emit(const Invoke& invoke, const EventTarget& to) {
  auto name = event_name(invoke);
  if (!name) return std::unexpected(name.error());
  auto payload = args::get_optional<Json>(invoke, "payload");
  if (!payload) return std::unexpected(payload.error());
  auto sent = emit_from_page(invoke.app(), to, *name, payload->value_or(Json(nullptr)));
  if (!sent) return std::unexpected(sent.error());
  return Json(nullptr);
}

}  // namespace

Result<Plugin> event_plugin() {
  PluginSpec spec;
  spec.name = "event";
  spec.invoke_handler = command_table({
      {"listen",
       [](const Invoke& invoke) -> Result<Json> {
         auto name = event_name(invoke);
         if (!name) return std::unexpected(name.error());
         auto target = args::get_optional<EventTarget>(invoke, "target");
         if (!target) return std::unexpected(target.error());
         auto handler = args::get_channel(invoke, "handler");
         if (!handler) return std::unexpected(handler.error());
         return listeners(invoke).add(std::move(*name), target->value_or(EventTarget{}),
                                      std::move(*handler), PageListeners::Form::event);
       }},
      {"unlisten",
       [](const Invoke& invoke) -> Result<Json> {
         auto name = args::get<std::string>(invoke, "event");
         if (!name) return std::unexpected(name.error());
         auto id = args::get<EventId>(invoke, "eventId");
         if (!id) return std::unexpected(id.error());
         // Removing what is already gone (a second unlisten) is no fault of the page's.
         listeners(invoke).remove(invoke.caller().webview_label, *name, *id);
         return Json(nullptr);
       }},
      {"emit", [](const Invoke& invoke) { return emit(invoke, EventTarget{}); }},
      {"emit_to",
       [](const Invoke& invoke) -> Result<Json> {
         auto target = args::get<EventTarget>(invoke, "target");
         if (!target) return std::unexpected(target.error());
         return emit(invoke, *target);
       }},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace core
}  // namespace quarvel::shell
