// TrayIcon: tray operations forwarded to the backend on the loop thread.
#include "shell/app.h"
#include "shell/app_core.h"

namespace quarvel::shell {

using detail::AppCore;

// Keeps shared ownership of the core and the id only, and does not check that the tray icon
// exists; an unknown id shows up later, in the calls that use it.
TrayIcon::TrayIcon(std::shared_ptr<AppCore> core, std::string id)
    : core_(std::move(core)), id_(std::move(id)) {}

Result<void> TrayIcon::set_menu(std::optional<Menu> menu) const {
  auto core = core_;
  return AppHandle(core).run_on_main([&]() -> Result<void> {
    // The backend goes first: if it refuses the menu, the record keeps the last accepted one, and
    // menu() goes on reporting that.
    if (auto r = core->backend->set_tray_menu(id_, menu); !r) return r;
    std::lock_guard lock(core->tray_mutex);
    // An id without a record changes nothing here and is not an error; the backend's answer alone
    // decides the result.
    for (auto& t : core->trays)
      if (t.id == id_) t.menu = menu;
    return {};
  });
}

Result<void> TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
  auto core = core_;
  return AppHandle(core).run_on_main([&] { return core->backend->set_tray_tooltip(id_, tooltip); });
}

Result<void> TrayIcon::set_icon(std::optional<Image> icon) const {
  auto core = core_;
  return AppHandle(core).run_on_main([&] { return core->backend->set_tray_icon(id_, icon); });
}

Result<void> TrayIcon::set_title(std::optional<std::string> title) const {
  auto core = core_;
  return AppHandle(core).run_on_main([&] { return core->backend->set_tray_title(id_, title); });
}

Result<void> TrayIcon::set_visible(bool visible) const {
  auto core = core_;
  return AppHandle(core).run_on_main([&] { return core->backend->set_tray_visible(id_, visible); });
}

Result<void> TrayIcon::set_temp_dir(std::optional<std::string> folder) const {
  auto core = core_;
  return AppHandle(core).run_on_main([&] { return core->backend->set_tray_temp_dir(id_, folder); });
}

Result<void> TrayIcon::set_menu_on_left_click(bool on) const {
  auto core = core_;
  return AppHandle(core).run_on_main(
      [&] { return core->backend->set_tray_menu_on_left_click(id_, on); });
}

Result<void> AppHandle::remove_tray(std::string_view id) const {
  auto core = core_;
  std::string name(id);
  return run_on_main([&]() -> Result<void> {
    if (auto r = core->backend->remove_tray(name); !r) return r;
    std::lock_guard lock(core->tray_mutex);
    // The record goes only after the backend has removed the icon. From then on menu() on a
    // remaining TrayIcon with this id returns the "not found" error.
    std::erase_if(core->trays, [&](const AppCore::TrayRecord& t) { return t.id == name; });
    return {};
  });
}

// Answers from the core's records under tray_mutex, without a trip to the loop thread. An empty
// optional means the icon has no menu; an unknown id is an error instead.
Result<std::optional<Menu>> TrayIcon::menu() const {
  std::lock_guard lock(core_->tray_mutex);
  for (const auto& t : core_->trays)
    if (t.id == id_) return t.menu;
  return std::unexpected("tray icon `" + id_ + "` not found");
}

}  // namespace quarvel::shell
