#pragma once

// A tray host for the desktop tests: a private session bus (dbus-daemon) and, on it, the
// watcher that tray icons register with. Through it a test reads the menu a tray icon exports
// and clicks its items, as a panel would.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/json.h"

namespace quarvel::e2e {

class TrayHost {
 public:
  // Starts a bus of its own and the watcher on it, and points DBUS_SESSION_BUS_ADDRESS at the
  // bus; none when dbus-daemon is missing or does not start.
  static std::unique_ptr<TrayHost> start();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Waits for a tray icon to register; answers its bus name and object path.
  std::optional<std::pair<std::string, std::string>> wait_item(std::chrono::milliseconds timeout);
  // The icon's menu as a tree: {"id", "label", "enabled", "toggle", "children": [...]}, or an
  // error text.
  [[nodiscard]] shell::Result<shell::Json> menu_layout(const std::string& bus,
                                                       const std::string& item_path);
  // Clicks the exported menu entry with that label.
  [[nodiscard]] shell::Result<void> click(const std::string& bus, const std::string& item_path,
                                          const std::string& label);

 private:
  TrayHost() = default;
  [[nodiscard]] shell::Result<std::string> menu_path(const std::string& bus,
                                                     const std::string& item_path);
  void serve();
  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* iface,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path,
                               const char* iface, const char* name, GError** error, gpointer self);

  int daemon_pid_ = -1;
  std::string address_;
  GDBusConnection* bus_ = nullptr;  // the watcher's own connection
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> items_;
  bool serving_ = false;
};

}  // namespace quarvel::e2e
