/*
 * Runs a private D-Bus daemon and plays the panel's side of the tray protocol on it. start() forks
 * the daemon, reads its address from a pipe and launches serve() on a thread of its own, which
 * claims the watcher's name and reports the outcome through serving_ and bus_. Items that register
 * arrive on that thread and go into items_ under mutex_, where wait_item() picks them up. Its
 * answer feeds menu_layout() and click(), which make blocking calls over the same connection from
 * the caller's thread. The destructor stops the loop before it closes the connection and ends the
 * daemon.
 */
#include "tests/e2e/gtk/tray_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace quarvel::e2e {

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes ownership of the error and frees it, so the message is copied out first; a null error
// still gives a text.
std::string text_of(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Turns one node of id, properties and children into JSON and calls itself for the children. Apart
// from the id, a key is written only when the exporter sent something for it, so a missing
// "enabled" does not mean that the entry is disabled.
shell::Json layout_json(GVariant* node) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  shell::Json out{{"id", id}};
  // The "&s" format lends a pointer into props, so the text must be copied into the JSON before
  // props is released below.
  const char* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) out["label"] = label;
  const char* type = nullptr;
  if (g_variant_lookup(props, "type", "&s", &type)) out["type"] = type;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) out["enabled"] = enabled != FALSE;
  const char* toggle = nullptr;
  if (g_variant_lookup(props, "toggle-type", "&s", &toggle)) {
    gint32 state = 0;
    g_variant_lookup(props, "toggle-state", "i", &state);
    out["checked"] = state == 1;
  }
  shell::Json list = shell::Json::array();
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
    // The children array holds boxed variants, so each is unwrapped once before it has the tuple
    // type that the recursion unpacks.
    GVariant* inner = g_variant_get_variant(child);
    list.push_back(layout_json(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  if (!list.empty()) out["children"] = list;
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

// Searches depth first and takes the first match, a parent before its children and siblings in
// menu order. A node without a label counts as "", so an empty label would match such a node,
// possibly the root.
std::optional<int> find_id(const shell::Json& node, const std::string& label) {
  if (node.value("label", "") == label) return node["id"].get<int>();
  if (node.contains("children"))
    for (const auto& c : node["children"])
      if (auto id = find_id(c, label)) return id;
  return std::nullopt;
}

}  // namespace

std::unique_ptr<TrayHost> TrayHost::start() {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return nullptr;
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  // Made before the fork so that a later failure return runs the destructor, which cleans up
  // whatever has been started by then.
  std::unique_ptr<TrayHost> host(new TrayHost());
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call; a changed parent id
    // shows that it died before.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 2);
    }
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return nullptr;
  }
  host->daemon_pid_ = pid;
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  // With the parent's write end closed, a daemon that dies before printing gives end of file
  // rather than a read that blocks for good, and the line stays empty.
  if (line.empty()) return nullptr;
  host->address_ = line;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
  host->thread_ = std::thread([h = host.get()] { h->serve(); });
  // Declared after host, the lock is released first on a failure return, which lets serve() take
  // mutex_ and finish while the destructor joins it.
  std::unique_lock lock(host->mutex_);
  if (!host->cv_.wait_for(lock, std::chrono::seconds(10), [&] { return host->serving_; }))
    return nullptr;
  if (host->bus_ == nullptr) return nullptr;
  return host;
}

void TrayHost::serve() {
  context_ = g_main_context_new();
  // Calls on a registered object are delivered to the context that is the thread's default at
  // registration, so this push must come before the object is registered.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  bool owned = false;
  if (bus_ != nullptr) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &TrayHost::on_call, &TrayHost::on_property, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned = result == 1;
      g_variant_unref(reply);
    }
  } else if (error != nullptr) {
    g_error_free(error);
  }
  {
    // Failure is published too, as a null bus_ with serving_ set, so start() returns at once
    // instead of waiting out its 10 seconds.
    std::lock_guard lock(mutex_);
    if (!owned && bus_ != nullptr) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    serving_ = true;
  }
  cv_.notify_all();
  if (bus_ != nullptr) g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

TrayHost::~TrayHost() {
  if (loop_ != nullptr) {
    // The quit is queued on the context rather than called from here, so it takes effect inside
    // the loop even if serve() has signalled but not yet entered it.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  if (thread_.joinable()) thread_.join();
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
  if (daemon_pid_ > 0) {
    ::kill(daemon_pid_, SIGTERM);
    int status = 0;
    ::waitpid(daemon_pid_, &status, 0);
  }
}

void TrayHost::on_call(GDBusConnection* bus, const char* sender, const char*, const char*,
                       const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or its bus name.
    std::pair<std::string, std::string> item =
        service[0] == '/'
            ? std::make_pair(std::string(sender), std::string(service))
            : std::make_pair(std::string(service), std::string("/StatusNotifierItem"));
    {
      std::lock_guard lock(host->mutex_);
      host->items_.push_back(item);
    }
    host->cv_.notify_all();
    std::string full = item.first + item.second;
    // The item is stored before the signal goes out, so a listener that reads the property in
    // response finds it there.
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::on_property(GDBusConnection*, const char*, const char*, const char*,
                                const char* name, GError**, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems, given as bus name and path joined: ":1.5" and
  // "/StatusNotifierItem" become ":1.5/StatusNotifierItem".
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  std::lock_guard lock(host->mutex_);
  for (const auto& [bus, path] : host->items_)
    g_variant_builder_add(&list, "s", (bus + path).c_str());
  return g_variant_builder_end(&list);
}

std::optional<std::pair<std::string, std::string>> TrayHost::wait_item(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  // An item that registered before the call ends the wait at once; with several, the latest is
  // answered.
  return items_.back();
}

shell::Result<std::string> TrayHost::menu_path(const std::string& bus,
                                               const std::string& item_path) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, bus.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) return std::unexpected(text_of(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

shell::Result<shell::Json> TrayHost::menu_layout(const std::string& bus,
                                                 const std::string& item_path) {
  auto path = menu_path(bus, item_path);
  if (!path) return std::unexpected(path.error());
  GError* error = nullptr;
  // Asks for the tree from the root entry 0, with depth -1 for no limit and an empty name list for
  // all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, bus.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) return std::unexpected(text_of(error));
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  shell::Json out = layout_json(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

shell::Result<void> TrayHost::click(const std::string& bus, const std::string& item_path,
                                    const std::string& label) {
  auto path = menu_path(bus, item_path);
  if (!path) return std::unexpected(path.error());
  // The layout is read anew for this click, so the id belongs to the label as it stands now, even
  // after a rename.
  auto layout = menu_layout(bus, item_path);
  if (!layout) return std::unexpected(layout.error());
  auto id = find_id(*layout, label);
  if (!id) return std::unexpected("no menu entry labelled " + label + " in " + layout->dump());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, bus.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // A reply shows that the exporter took the event; its effect in the application may come later.
  if (reply == nullptr) return std::unexpected(text_of(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace quarvel::e2e
