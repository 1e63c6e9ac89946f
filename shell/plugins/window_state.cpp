/*
 * Copies the state of live windows into one map keyed by label, applies entries of that map to
 * windows again, and converts the map to and from JSON text. Setup loads the file into the store
 * and only then publishes the store as managed state, where the window and exit hooks look it up.
 * Created, resized, moved and closing windows change the map alone; the disk is written by an
 * explicit save or by the exit hook. The hooks take the store's lock once and then call the
 * *_locked members, because the mutex is not recursive and a second lock on the same thread would
 * hang.
 */
#include "shell/plugins/window_state.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/atomic_write.h"
#include "common/path_parts.h"
#include "common/strict_json.h"
#include "log/log.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::window_state {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "window_state";
// Each window's state is a few numbers; a file of a megabyte is no state file of ours.
constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 20;

// Accepts a JSON integer only if it fits T, and leaves out untouched otherwise. For a 32-bit
// unsigned width, 4294967295 passes while 4294967296 and -1 are refused; 800.0 is refused too,
// because the JSON library holds it as a floating-point number.
template <class T>
bool read_integer(const Json& entry, const char* key, T& out) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return false;
  // The library keeps non-negative literals as unsigned 64-bit values. They are compared as such,
  // since one above the signed range would turn negative if it were read as int64 and could then
  // slip through the range check.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(v);
  return true;
}

// Strict about the type: a 0 or 1 in place of false or true makes the entry invalid.
bool read_bool(const Json& entry, const char* key, bool& out) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<SavedWindow> entry_from_json(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  SavedWindow s;
  // The chain stops at the first missing or ill-typed member, and the half-filled s is then
  // dropped. An entry is therefore taken whole or not at all, and a default value never stands in
  // for a member the file lacks.
  bool ok = read_integer(entry, "width", s.width) && read_integer(entry, "height", s.height) &&
            read_integer(entry, "x", s.x) && read_integer(entry, "y", s.y) &&
            read_integer(entry, "prev_x", s.prev_x) && read_integer(entry, "prev_y", s.prev_y) &&
            read_bool(entry, "maximized", s.maximized) && read_bool(entry, "visible", s.visible) &&
            read_bool(entry, "decorated", s.decorated) &&
            read_bool(entry, "fullscreen", s.fullscreen);
  if (!ok) return std::nullopt;
  return s;
}

}  // namespace

std::string serialize(const Cache& cache) {
  // Starting from an explicit object makes an empty cache come out as {} and not as null, which
  // parse would refuse. The ordered variant keeps the members in the order they are assigned
  // below.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [label, s] : cache) {
    nlohmann::ordered_json entry;
    entry["width"] = s.width;
    entry["height"] = s.height;
    entry["x"] = s.x;
    entry["y"] = s.y;
    entry["prev_x"] = s.prev_x;
    entry["prev_y"] = s.prev_y;
    entry["maximized"] = s.maximized;
    entry["visible"] = s.visible;
    entry["decorated"] = s.decorated;
    entry["fullscreen"] = s.fullscreen;
    root[label] = std::move(entry);
  }
  return common::json_text(root, 2);
}

Result<Cache> parse(std::string_view text) {
  auto json = common::read_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(std::string("the window state is no JSON object"));
  // One bad entry costs only its own window: it is skipped and the others are still loaded.
  Cache cache;
  for (auto it = json->begin(); it != json->end(); ++it)
    if (auto entry = entry_from_json(it.value())) cache.emplace(it.key(), *entry);
  return cache;
}

WindowStateStore::WindowStateStore(std::string file_name) : file_name_(std::move(file_name)) {}

Result<fs::path> WindowStateStore::file_path(const AppHandle& app) const {
  auto folder = app.path().app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / file_name_;
}

void WindowStateStore::load_locked(const fs::path& file) {
  // Cleared before anything can fail, so each early return below leaves an empty cache and no
  // entries from an earlier load.
  cache_.clear();
  // The file is read at start-up, before the first window shows: a pipe or a device in its
  // place must neither hold the start nor fill the memory.
  auto text = platform::read_regular_file(platform::utf8_from_path(file), kMaxStateFileBytes);
  if (!text) {
    // No file is the normal case on a first start, so it passes without a warning; every other
    // read error is logged.
    if (text.error().kind == platform::ReadFileError::Kind::system &&
        text.error().code == std::errc::no_such_file_or_directory)
      return;
    log::warn(kTarget, "Ignoring an unreadable window state file",
              {log::field("path", file.string()), log::field("error", text.error().text())});
    return;
  }
  auto parsed = parse(*text);
  if (!parsed) {
    log::warn(kTarget, "Ignoring an unreadable window state file",
              {log::field("path", file.string()), log::field("error", parsed.error())});
    return;
  }
  cache_ = std::move(*parsed);
}

Result<void> WindowStateStore::update_locked(const Window& window, unsigned flags) {
  // Both queries come before the map is touched, so a failure here creates no entry.
  auto maximized = window.is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  auto minimized = window.is_minimized();
  if (!minimized) return std::unexpected(minimized.error());
  // Creates a zeroed entry for an unknown label. An error further down leaves that entry in place,
  // with the parts copied so far.
  SavedWindow& s = cache_[window.label()];
  // A maximized window reports the geometry of its maximized state. Skipping it keeps the last
  // normal one: a window of 800 by 600 that is then maximized stays 800 by 600 in the cache with
  // maximized set, so a later restore can give back both.
  const bool normal = !*maximized && !*minimized;
  if ((flags & kSize) && normal) {
    auto size = window.inner_size();
    if (!size) return std::unexpected(size.error());
    if (size->width > 0 && size->height > 0) {
      s.width = size->width;
      s.height = size->height;
    }
  }
  if ((flags & kPosition) && normal) {
    auto position = window.outer_position();
    if (!position) return std::unexpected(position.error());
    s.x = position->x;
    s.y = position->y;
  }
  if (flags & kMaximized) s.maximized = *maximized;
  if (flags & kVisible) {
    auto visible = window.is_visible();
    if (!visible) return std::unexpected(visible.error());
    s.visible = *visible;
  }
  if (flags & kDecorations) {
    auto decorated = window.is_decorated();
    if (!decorated) return std::unexpected(decorated.error());
    s.decorated = *decorated;
  }
  if (flags & kFullscreen) {
    auto fullscreen = window.is_fullscreen();
    if (!fullscreen) return std::unexpected(fullscreen.error());
    s.fullscreen = *fullscreen;
  }
  return {};
}

// Applies the parts in a fixed order and stops at the first failure, leaving the parts already
// applied in force. Normal size and position are set before maximize and fullscreen, which would
// otherwise be applied to a window that is still to be moved and resized. Showing comes last, so a
// window created hidden appears with the rest already requested.
Result<void> WindowStateStore::restore_locked(const Window& window, unsigned flags) {
  auto it = cache_.find(window.label());
  if (it == cache_.end()) return {};
  const SavedWindow s = it->second;
  if (flags & kDecorations)
    if (auto r = window.set_decorations(s.decorated); !r) return r;
  // A zero dimension means no usable size was ever recorded; the window then keeps the size it was
  // created with.
  if ((flags & kSize) && s.width > 0 && s.height > 0)
    if (auto r = window.set_size(PhysicalSize{s.width, s.height}); !r) return r;
  if (flags & kPosition)
    if (auto r = window.set_position(PhysicalPosition{s.x, s.y}); !r) return r;
  // This flag, fullscreen and visible work in one direction only: a saved false leaves the window
  // as it is and does not unmaximize, leave fullscreen or hide it.
  if ((flags & kMaximized) && s.maximized)
    if (auto r = window.maximize(); !r) return r;
  if ((flags & kFullscreen) && s.fullscreen)
    if (auto r = window.set_fullscreen(true); !r) return r;
  if ((flags & kVisible) && s.visible)
    if (auto r = window.show(); !r) return r;
  return {};
}

Result<void> WindowStateStore::write_locked(const fs::path& file) const {
  std::error_code ec;
  // A folder that already exists is no error here: ec stays clear.
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected("cannot create the folder " + file.parent_path().string() + ": " +
                           ec.message());
  auto written = common::write_file_atomically(file.string(), serialize(cache_));
  if (!written)
    return std::unexpected("cannot write " + file.string() + ": " + written.error().code.message());
  return {};
}

Result<void> WindowStateStore::save(const AppHandle& app, unsigned flags) {
  // The path is resolved before the lock is taken and before any entry changes, so a failure here
  // leaves the cache as it was.
  auto file = file_path(app);
  if (!file) return std::unexpected(file.error());
  auto guard = lock();
  // Entries whose window is gone are skipped but stay in the cache, so they are written too and
  // serve the next window with that label. update_locked finds each label already present and
  // inserts nothing while this loop walks the map.
  for (const auto& [label, entry] : cache_) {
    auto window = app.get_window(label);
    if (!window) continue;
    if (auto r = update_locked(*window, flags); !r) return r;
  }
  return write_locked(*file);
}

Result<void> WindowStateStore::restore(const Window& window, unsigned flags) {
  auto guard = lock();
  return restore_locked(window, flags);
}

}  // namespace quarvel::shell::window_state

namespace quarvel::shell::plugins {

using window_state::WindowStateStore;

namespace {
constexpr const char* kTarget = "window_state";

// x and y change only while the window is in its normal state: they are then also the
// position to return to after a maximize.
void keep_previous_position(WindowStateStore& store, const std::string& label) {
  auto& saved = store.cache_locked()[label];
  saved.prev_x = saved.x;
  saved.prev_y = saved.y;
}
}  // namespace

// The function shares its name with the window_state namespace. Before :: only namespaces and
// types are looked up, so window_state::kAll in the hooks below still finds the mask.
Result<Plugin> window_state() {
  PluginSpec spec;
  spec.name = "window-state";
  spec.invoke_handler = [](Invoke&) { return false; };
  spec.setup = [](const AppHandle& app) -> Result<void> {
    auto store = std::make_shared<WindowStateStore>();
    // Without a configuration folder the plugin still starts, with an empty cache; setup does not
    // fail for it.
    if (auto file = store->file_path(app)) {
      auto guard = store->lock();
      store->load_locked(*file);
    }
    app.manage(std::move(store));
    return {};
  };
  // A new window takes its saved state before its creator goes on; a window seen for the first
  // time gets an entry, so that every later save covers it.
  spec.on_window_created = [](const Window& window) {
    auto store = window.app().try_state<WindowStateStore>();
    if (!store) return;
    auto guard = store->lock();
    // Tested with contains because operator[] would insert a zeroed entry, and the window would
    // then count as known.
    if (store->cache_locked().contains(window.label())) {
      if (auto r = store->restore_locked(window, window_state::kAll); !r)
        log::warn(kTarget, "Failed to restore a window's saved state",
                  {log::field("window", window.label()), log::field("error", r.error())});
      return;
    }
    if (store->update_locked(window, window_state::kAll))
      keep_previous_position(*store, window.label());
  };
  spec.on_window_event = [](const Window& window, const WindowEvent& event) {
    using Kind = WindowEvent::Kind;
    // Other events leave the cache alone. A change of decorations or visibility is therefore
    // picked up at the next of these three events, at a save or at exit.
    if (event.kind != Kind::resized && event.kind != Kind::moved &&
        event.kind != Kind::close_requested)
      return;
    auto store = window.app().try_state<WindowStateStore>();
    if (!store) return;
    auto guard = store->lock();
    if (store->update_locked(window, window_state::kAll))
      keep_previous_position(*store, window.label());
  };
  spec.on_event = [](const AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::exit) return;
    auto store = app.try_state<WindowStateStore>();
    if (!store) return;
    auto file = store->file_path(app);
    if (!file) return;
    // From here to the write the lock is held once, so the file gets the state just collected. A
    // window whose update fails does not stop the others or the write, unlike in save.
    auto guard = store->lock();
    // Hidden windows keep the geometry they had when they were last seen.
    for (const auto& [label, entry] : store->cache_locked()) {
      auto window = app.get_window(label);
      if (!window) continue;
      unsigned flags = window_state::kAll;
      // A failed visibility query counts as hidden. The mask then drops from 63 to 60: size and
      // position keep their cached values while the four flags are still refreshed.
      if (!window->is_visible().value_or(false))
        flags &= ~(window_state::kSize | window_state::kPosition);
      (void)store->update_locked(*window, flags);
    }
    if (auto r = store->write_locked(*file); !r)
      log::warn(kTarget, "Failed to save the window state at exit",
                {log::field("error", r.error())});
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
