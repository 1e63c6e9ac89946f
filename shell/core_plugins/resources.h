#pragma once

// What pages hold by number: images, menus, menu items and tray icons made through the core
// plugins. Each web view has its own table, so a page reaches only what it made itself; numbers
// are never reused while the application lives, so a stale number cannot name a newer object.
// A table is released when its page goes (navigation or reload, or its window's destruction);
// objects still in use elsewhere, such as a menu shown by a tray icon, live on with their user.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/args.h"

namespace quarvel::shell::core {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // What the resource is, for error texts: "image", "menu", "tray icon".
  virtual std::string_view kind() const = 0;
};

class Resources {
 public:
  // The application's tables (managed by the resources plugin, made on first use).
  static Resources& of(const AppHandle& app);

  ResourceId add(std::string_view owner, std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> find(std::string_view owner, ResourceId rid) const;
  // Answers whether the owner held the number.
  bool close(std::string_view owner, ResourceId rid);
  void release_all(std::string_view owner);
  std::size_t count(std::string_view owner) const;

  template <class T>
  [[nodiscard]] Result<std::shared_ptr<T>> get(std::string_view owner, ResourceId rid,
                                               std::string_view expected) const {
    auto found = find(owner, rid);
    if (!found) return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
    auto typed = std::dynamic_pointer_cast<T>(found);
    if (!typed)
      return std::unexpected("resource id " + std::to_string(rid) + " is a " +
                             std::string(found->kind()) + ", not a " + std::string(expected));
    return typed;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<ResourceId, std::shared_ptr<Resource>>, std::less<>> tables_;
  ResourceId next_ = 1;
};

// The resource of the calling page named by the argument `key`.
template <class T>
[[nodiscard]] Result<std::shared_ptr<T>> resource_arg(const Invoke& invoke, std::string_view key,
                                                      std::string_view expected) {
  auto rid = args::get<ResourceId>(invoke, key);
  if (!rid) return std::unexpected(rid.error());
  auto found = Resources::of(invoke.app()).get<T>(invoke.caller().webview_label, *rid, expected);
  if (!found) return std::unexpected(args::invalid_args_text(key, invoke.command(), found.error()));
  return found;
}

// Adds a resource to the calling page's table.
inline ResourceId add_resource(const Invoke& invoke, std::shared_ptr<Resource> resource) {
  return Resources::of(invoke.app()).add(invoke.caller().webview_label, std::move(resource));
}

}  // namespace quarvel::shell::core
