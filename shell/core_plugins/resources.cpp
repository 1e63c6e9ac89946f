/*
 * Keeps the objects that pages refer to by number, in one table per owner label, and lets a page
 * give up a number. A single mutex guards the tables and the counter, and objects are handed out
 * as shared pointers, so closing a number never destroys an object another holder still uses. The
 * plugin creates the shared state at setup and empties an owner's table when a new page starts
 * loading or a window is destroyed.
 */
#include "shell/core_plugins/resources.h"

#include "shell/core_plugins/core_plugins.h"

namespace quarvel::shell::core {

Resources& Resources::of(const AppHandle& app) {
  if (auto found = app.try_state<Resources>()) return *found;
  app.manage_new<Resources>();
  return app.state<Resources>();
}

// One counter serves all owners, so a number is unique across the tables, not just within one. The
// owner's table is made with its first resource.
ResourceId Resources::add(std::string_view owner, std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  ResourceId rid = next_++;
  auto table = tables_.find(owner);
  if (table == tables_.end())
    table = tables_.emplace(std::string(owner), decltype(table->second){}).first;
  table->second.emplace(rid, std::move(resource));
  return rid;
}

// Returns a shared copy, so the object stays valid for the caller even if its number is closed
// right after the lock is released.
std::shared_ptr<Resource> Resources::find(std::string_view owner, ResourceId rid) const {
  std::lock_guard lock(mutex_);
  auto table = tables_.find(owner);
  if (table == tables_.end()) return nullptr;
  auto it = table->second.find(rid);
  return it == table->second.end() ? nullptr : it->second;
}

bool Resources::close(std::string_view owner, ResourceId rid) {
  // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is free
  // again when a last reference dies, and a destructor that calls back into these tables cannot
  // deadlock.
  std::shared_ptr<Resource> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto table = tables_.find(owner);
  if (table == tables_.end()) return false;
  auto it = table->second.find(rid);
  if (it == table->second.end()) return false;
  dropped = std::move(it->second);
  table->second.erase(it);
  return true;
}

void Resources::release_all(std::string_view owner) {
  // Takes over the whole table and, as in close, is declared first so that the objects die after
  // the unlock.
  std::map<ResourceId, std::shared_ptr<Resource>> dropped;
  std::lock_guard lock(mutex_);
  auto table = tables_.find(owner);
  if (table == tables_.end()) return;
  dropped.swap(table->second);
  tables_.erase(table);
}

std::size_t Resources::count(std::string_view owner) const {
  std::lock_guard lock(mutex_);
  auto table = tables_.find(owner);
  return table == tables_.end() ? 0 : table->second.size();
}

Result<Plugin> resources_plugin() {
  PluginSpec spec;
  spec.name = "resources";
  spec.setup = [](const AppHandle& app) -> Result<void> {
    (void)Resources::of(app);
    return {};
  };
  spec.invoke_handler = command_table({
      {"close",
       [](const Invoke& invoke) -> Result<Json> {
         auto rid = args::get<ResourceId>(invoke, "rid");
         if (!rid) return std::unexpected(rid.error());
         // The caller's own label selects the table, so another page's number fails exactly like
         // one that never existed.
         if (!Resources::of(invoke.app()).close(invoke.caller().webview_label, *rid))
           return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
         return Json(nullptr);
       }},
  });
  // A new document cannot know the numbers of the one before it.
  spec.on_page_load = [](const Webview& webview, const PageLoadEvent& event) {
    // Only the start of a load may clear the table; doing so at a later stage would also drop what
    // the new page had already made.
    if (event.kind == PageLoadEvent::Kind::started)
      Resources::of(webview.app()).release_all(webview.label());
  };
  spec.on_window_event = [](const Window& window, const WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::destroyed)
      Resources::of(window.app()).release_all(window.label());
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
