// The webview plugin: child web views inside the application's windows, which the in-app
// browser shows other sites in. They get no command bridge and none of the application's pages.
#include <cmath>
#include <functional>
#include <utility>

#include "common/url.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/core_plugins/geometry_args.h"

namespace quarvel::shell::core {

namespace {

// The number under `key` of an object, finite and, when `non_negative`, not below zero.
[[nodiscard]] Result<double> number_member(const Json& object, std::string_view key,
                                           bool non_negative) {
  // A missing key, a value the decoder refuses and a number out of range give three different
  // errors. They come back bare, and the caller adds the argument and command names.
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(args::missing_field(key));
  auto n = args::Decoder<double>::decode(*it);
  if (!n) return std::unexpected(n.error());
  // isfinite turns away NaN, which would pass the sign test alone because every comparison with
  // NaN is false. Zero passes even when non_negative is set, so a view may have no width or
  // height.
  if (!std::isfinite(*n) || (non_negative && *n < 0))
    return std::unexpected(args::invalid_value(
        *it, non_negative ? "a finite number of at least 0" : "a finite number"));
  return *n;
}

// The scale is asked of the window on each call and not kept, so a conversion uses the value the
// window reports at that moment.
[[nodiscard]] Result<double> scale_of(const Webview& webview) {
  auto window = webview.window();
  if (!window) return std::unexpected(window.error());
  return window->scale_factor();
}

// A tagged position or size (`value`), answered in logical units of the web view's window.
[[nodiscard]] Result<std::pair<double, double>> logical_pair(const Invoke& invoke,
                                                             const Webview& webview,
                                                             const PairRule& rule) {
  auto value = args::get<Json>(invoke, "value");
  if (!value) return std::unexpected(value.error());
  // tagged_pair knows neither the argument nor the command, so its error is wrapped here to name
  // both.
  auto pair = tagged_pair(*value, rule);
  if (!pair)
    return std::unexpected(args::invalid_args_text("value", invoke.command(), pair.error()));
  // A logical pair returns before the scale is asked for, so it works even when the window can't
  // be reached. A physical pair is divided: at a scale of 1.5, 300 by 150 becomes 200 by 100.
  if (pair->logical) return std::pair{pair->first, pair->second};
  auto scale = scale_of(webview);
  if (!scale) return std::unexpected(scale.error());
  return std::pair{pair->first / *scale, pair->second / *scale};
}

// A child view shows a page of another site, or nothing: never one of the application's own,
// which would pass for the application in a view without its protections.
[[nodiscard]] Result<std::string> child_url(const Invoke& invoke, const std::string& text) {
  // The blank page is matched by its exact text before parsing, because the scheme test below
  // would refuse `about:`.
  if (text == "about:blank") return text;
  auto fail = [&](const std::string& cause) {
    return std::unexpected(args::invalid_args_text("options", invoke.command(), cause));
  };
  auto url = common::parse_url(text);
  if (!url) return fail("invalid url `" + common::url_for_log(text) + "`: " + url.error());
  if (url->scheme != "http" && url->scheme != "https")
    return fail("a webview shows http and https pages only, not `" + url->scheme + ":`");
  std::string origin = url->scheme + "://" + url->host.value_or("");
  if (url->port) origin += ":" + std::to_string(*url->port);
  if (origin == invoke.app().backend().app_origin())
    return fail("a webview cannot show the application's own pages");
  // The view gets the address as the parser writes it, not the caller's text, so what was checked
  // is what gets loaded.
  return url->href();
}

// Checks stop at the first failure, in the order label, url, geometry, user agent, transparency.
// The label and the four numbers are required; for the others, null counts as absent and the
// default stays. Keys not looked up here are ignored.
[[nodiscard]] Result<WebviewConfig> webview_options(const Invoke& invoke) {
  auto options = args::get<Json>(invoke, "options");
  if (!options) return std::unexpected(options.error());
  auto fail = [&](const std::string& cause) {
    return std::unexpected(args::invalid_args_text("options", invoke.command(), cause));
  };
  if (!options->is_object()) return fail(args::invalid_type(*options, "webview options"));
  WebviewConfig config;
  auto label = options->find("label");
  if (label == options->end()) return fail(args::missing_field("label"));
  auto label_text = args::Decoder<std::string>::decode(*label);
  if (!label_text) return fail(label_text.error());
  config.label = std::move(*label_text);
  std::string url = "about:blank";
  if (auto it = options->find("url"); it != options->end() && !it->is_null()) {
    auto text = args::Decoder<std::string>::decode(*it);
    if (!text) return fail(text.error());
    url = std::move(*text);
  }
  auto checked = child_url(invoke, url);
  // child_url has already wrapped its error with the argument and command, so it is passed on
  // without `fail`, which would wrap it twice.
  if (!checked) return std::unexpected(checked.error());
  config.url = WebviewUrl::external(std::move(*checked));
  // The two arrays run in parallel, so a name and its target must keep the same index. Width and
  // height come last because the loop forbids negative numbers from index 2 on; x and y may be
  // negative.
  double* places[] = {&config.bounds.position.x, &config.bounds.position.y,
                      &config.bounds.size.width, &config.bounds.size.height};
  const std::string_view names[] = {"x", "y", "width", "height"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = number_member(*options, names[i], i >= 2);
    if (!n) return fail(n.error());
    *places[i] = *n;
  }
  if (auto it = options->find("userAgent"); it != options->end() && !it->is_null()) {
    auto agent = args::Decoder<std::string>::decode(*it);
    if (!agent) return fail(agent.error());
    config.user_agent = std::move(*agent);
  }
  if (auto it = options->find("transparent"); it != options->end() && !it->is_null()) {
    auto on = args::Decoder<bool>::decode(*it);
    if (!on) return fail(on.error());
    config.transparent = *on;
  }
  return config;
}

// A command on the web view named by `label`.
Command on_webview(std::function<Result<Json>(const Invoke&, const Webview&)> fn) {
  // The label is looked up on every call and no view is held between calls, so a command for a
  // view that has since gone answers "not found".
  return [fn = std::move(fn)](const Invoke& invoke) -> Result<Json> {
    auto label = args::get<std::string>(invoke, "label");
    if (!label) return std::unexpected(label.error());
    auto webview = invoke.app().get_webview(*label);
    if (!webview) return std::unexpected("webview `" + *label + "` not found");
    return fn(invoke, *webview);
  };
}

// A tagged size or position (`value`) given to the web view's bounds.
Command set_bounds_part(bool size) {
  return on_webview([size](const Invoke& invoke, const Webview& webview) -> Result<Json> {
    // The value is checked and converted before the bounds are read, so a malformed one fails
    // without touching the view.
    auto pair = logical_pair(invoke, webview, size ? kSizeOrEmptyRule : kPositionRule);
    if (!pair) return std::unexpected(pair.error());
    // Bounds are written back whole, so the current ones are read first to keep the half that
    // wasn't given. A view at 10, 20 sized 300 by 200 that is given the size 400 by 100 stays at
    // 10, 20.
    auto bounds = webview.bounds();
    if (!bounds) return std::unexpected(bounds.error());
    if (size)
      bounds->size = {pair->first, pair->second};
    else
      bounds->position = {pair->first, pair->second};
    return done(webview.set_bounds(*bounds));
  });
}

// The web view's bounds in physical units of its window.
[[nodiscard]] Result<std::pair<PhysicalPosition, PhysicalSize>> physical_bounds(
    const Webview& webview) {
  // This is the reverse of logical_pair: bounds are kept in logical units and multiplied by the
  // scale. At a scale of 2, the position 10, 20 is answered as 20, 40. One reading of the scale
  // serves both halves, so they agree.
  auto bounds = webview.bounds();
  if (!bounds) return std::unexpected(bounds.error());
  auto scale = scale_of(webview);
  if (!scale) return std::unexpected(scale.error());
  return std::pair{to_physical(bounds->position, *scale), to_physical(bounds->size, *scale)};
}

}  // namespace

Result<Plugin> webview_plugin() {
  PluginSpec spec;
  spec.name = "webview";
  spec.invoke_handler = command_table({
      {"create_webview",
       [](const Invoke& invoke) -> Result<Json> {
         // Both arguments are checked before the window is looked up, and add_child comes last, so
         // a refused call creates nothing.
         auto window_label = args::get<std::string>(invoke, "windowLabel");
         if (!window_label) return std::unexpected(window_label.error());
         auto config = webview_options(invoke);
         if (!config) return std::unexpected(config.error());
         auto window = invoke.app().get_window(*window_label);
         if (!window) return std::unexpected("window `" + *window_label + "` not found");
         auto made = window->add_child(std::move(*config));
         if (!made) return std::unexpected(made.error());
         // The page gets null, not a handle; later commands find the view by the label given in
         // the options.
         return Json(nullptr);
       }},
      {"get_all_webviews",
       [](const Invoke& invoke) -> Result<Json> {
         // Starting from an array makes the answer [] rather than null when there are no views.
         Json out = Json::array();
         for (const auto& w : invoke.app().windows()) {
           auto views = w.webviews();
           if (!views) continue;  // gone meanwhile
           for (const auto& v : *views)
             out.push_back(Json{{"windowLabel", w.label()}, {"label", v.label()}});
         }
         return out;
       }},
      {"webview_position", on_webview([](const Invoke&, const Webview& webview) -> Result<Json> {
         auto b = physical_bounds(webview);
         if (!b) return std::unexpected(b.error());
         return Json{{"x", b->first.x}, {"y", b->first.y}};
       })},
      {"webview_size", on_webview([](const Invoke&, const Webview& webview) -> Result<Json> {
         auto b = physical_bounds(webview);
         if (!b) return std::unexpected(b.error());
         return Json{{"width", b->second.width}, {"height", b->second.height}};
       })},
      {"set_webview_position", set_bounds_part(false)},
      {"set_webview_size", set_bounds_part(true)},
      {"webview_close",
       on_webview([](const Invoke&, const Webview& webview) { return done(webview.close()); })},
      {"webview_show",
       on_webview([](const Invoke&, const Webview& webview) { return done(webview.show()); })},
      {"webview_hide",
       on_webview([](const Invoke&, const Webview& webview) { return done(webview.hide()); })},
      // The inspector of the calling page's own view.
      {"internal_toggle_devtools",
       [](const Invoke& invoke) -> Result<Json> {
         // The label comes from the caller's identity and not from an argument, so a page can't
         // name another view here.
         auto webview = invoke.app().get_webview(invoke.caller().webview_label);
         if (!webview) return std::unexpected(std::string("webview not found"));
         return done(webview->toggle_devtools());
       }},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
