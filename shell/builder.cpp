// The application builder: plugins, handlers and the backend gathered before the core exists.
#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/core_plugins/core_plugins.h"

#ifdef QUARVEL_CHECK_LOOP_THREAD
#include "shell/backends/loop_checked.h"
#endif

namespace quarvel::shell {

using detail::AppCore;

// Holds the settings until build() moves them into the core. A builder is therefore good for one
// successful build: a second finds `backend` null and returns "no backend".
struct Builder::Impl {
  std::vector<Plugin> plugins;
  // The first registration error, kept until build() because plugin() returns the builder for
  // chaining and cannot report it.
  std::optional<std::string> error;
  InvokeHandler invoke_handler;
  PageLoadHandler page_load;
  WindowEventHandler window_event;
  MenuEventHandler menu_event;
  SetupHook setup;
  std::unique_ptr<Backend> backend;
  bool handle_signals = true;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
// A moved-from builder has a null impl_, so it may only be assigned to or destroyed.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

// A duplicate is still added, but the recorded error makes build() fail. Later errors do not
// replace the first.
Builder& Builder::plugin(Plugin plugin) {
  for (const auto& p : impl_->plugins) {
    if (p.name() == plugin.name() && !impl_->error)
      impl_->error = "plugin `" + plugin.name() + "` is registered twice";
  }
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::plugin(Result<Plugin> plugin) {
  if (!plugin) {
    if (!impl_->error) impl_->error = plugin.error();
    return *this;
  }
  // `this->` is needed because the parameter hides the member function of the same name.
  return this->plugin(std::move(*plugin));
}

// This and the setters below hold one value each, so a second call replaces the first.
Builder& Builder::invoke_handler(InvokeHandler h) {
  impl_->invoke_handler = std::move(h);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHandler h) {
  impl_->page_load = std::move(h);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  impl_->window_event = std::move(h);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler h) {
  impl_->menu_event = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  impl_->backend = std::move(backend);
  return *this;
}
Builder& Builder::handle_signals(bool on) {
  impl_->handle_signals = on;
  return *this;
}

// The three checks come before anything is moved out of impl_, so after a missing context or
// backend the builder keeps its settings and can be used again.
Result<App> Builder::build(std::shared_ptr<const Context> context) {
  if (impl_->error) return std::unexpected(*impl_->error);
  if (!context) return std::unexpected(std::string("no application context"));
  if (!impl_->backend) return std::unexpected(std::string("no backend"));
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->main_thread = std::this_thread::get_id();
  // Must be taken before the move below, which empties impl_->backend; with the thread check on,
  // core->backend is the wrapper instead.
  core->own_backend = impl_->backend.get();
#ifdef QUARVEL_CHECK_LOOP_THREAD
  core->backend = detail::check_loop_thread(std::move(impl_->backend), *core);
#else
  core->backend = std::move(impl_->backend);
#endif
  // Needs main_thread set already, since the wrapper compares against it on this very call.
  core->backend->attach(core.get());
  core->invoke_handler = std::move(impl_->invoke_handler);
  core->page_load_handler = std::move(impl_->page_load);
  core->window_event_handler = std::move(impl_->window_event);
  core->setup_hook = std::move(impl_->setup);
  core->handle_signals = impl_->handle_signals;
  if (impl_->menu_event) core->menu_listeners.push_back(std::move(impl_->menu_event));
  App app(core);
  // The shell's own plugins come first, so every application plugin finds them.
  auto own = core::core_plugins();
  // Name clashes are looked for before any setup hook runs, so a clash fails the build with no
  // plugin started.
  if (!own) return std::unexpected(own.error());
  for (auto& plugin : impl_->plugins)
    for (const auto& mine : *own)
      if (plugin.name() == mine.name())
        return std::unexpected("plugin `" + plugin.name() + "` is one of the shell's own");
  std::vector<Plugin> all = std::move(*own);
  for (auto& plugin : impl_->plugins) all.push_back(std::move(plugin));
  // A plugin sees the plugins before it, never those after it.
  for (auto& plugin : all) {
    // Added before its setup runs, so the hook finds its own plugin in the list too. This is a
    // copy; the loop keeps working on `all`, whatever happens to core->plugins meanwhile.
    core->plugins.push_back(plugin);
    if (plugin.spec().setup) {
      auto r = plugin.spec().setup(AppHandle(core));
      if (!r)
        return std::unexpected("plugin " + plugin.name() + " failed to initialize: " + r.error());
    }
  }
  impl_->plugins.clear();
  return app;
}

}  // namespace quarvel::shell
