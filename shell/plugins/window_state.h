#pragma once

// Window-state persistence: the sizes, positions and flags of the application's windows survive
// a restart in one JSON file in the application's configuration folder.
//
// The plugin reads the file into a cache when it is initialised, gives every window made later
// its saved state, keeps the cache in step while the windows live, and writes the cache back
// when the application exits. Other plugins reach the cache through WindowStateStore, the
// plugin's managed state. Every member that touches windows runs on the event loop: callers
// away from it go through AppHandle::run_on_main, so the cache lock is never held by a thread
// that waits for the loop.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace quarvel::shell::window_state {

inline constexpr const char* kDefaultFileName = ".window-state.json";

// Which parts of a window's state a save or a restore covers: bits of one `unsigned` mask.
inline constexpr unsigned kSize = 1u << 0;
inline constexpr unsigned kPosition = 1u << 1;
inline constexpr unsigned kMaximized = 1u << 2;
inline constexpr unsigned kVisible = 1u << 3;
inline constexpr unsigned kDecorations = 1u << 4;
inline constexpr unsigned kFullscreen = 1u << 5;
inline constexpr unsigned kAll = (1u << 6) - 1;

// One window's entry: inner size and outer position in physical pixels. prev_x and prev_y hold
// the last position the window had while it was neither maximized nor minimized.
struct SavedWindow {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = false;
  bool fullscreen = false;
  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};

using Cache = std::map<std::string, SavedWindow, std::less<>>;

// The file's text: one object keyed by window label, each value with its ten members in the
// order above, indented by two spaces.
std::string serialize(const Cache& cache);
// Reads the file's text. Entries that are not objects of the ten members are left out; a text
// that is no JSON object fails.
[[nodiscard]] Result<Cache> parse(std::string_view text);

class WindowStateStore {
 public:
  explicit WindowStateStore(std::string file_name = kDefaultFileName);

  const std::string& file_name() const { return file_name_; }
  // <application configuration folder>/<file name>
  [[nodiscard]] Result<std::filesystem::path> file_path(const AppHandle& app) const;

  // The cache lock. The *_locked members expect it held by the caller.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  Cache& cache_locked() { return cache_; }

  // Replaces the cache with the file's entries; a missing or unreadable file empties it.
  void load_locked(const std::filesystem::path& file);
  // Copies `flags` of a live window into its entry, creating the entry when there is none.
  // Size and position are taken only from a window that is neither maximized nor minimized,
  // and a size only when both dimensions are non-zero. On the event loop.
  [[nodiscard]] Result<void> update_locked(const Window& window, unsigned flags);
  // Gives a live window the saved `flags` of its entry; nothing without an entry. On the loop.
  [[nodiscard]] Result<void> restore_locked(const Window& window, unsigned flags);
  // Writes the whole cache to `file` atomically, creating the folder first.
  [[nodiscard]] Result<void> write_locked(const std::filesystem::path& file) const;

  // Updates every cached window that still exists with `flags`, then writes the file. The first
  // failure ends it; the file then keeps its previous content. Runs on the event loop.
  [[nodiscard]] Result<void> save(const AppHandle& app, unsigned flags);
  // Restores `flags` of one window from the cache. Runs on the event loop.
  [[nodiscard]] Result<void> restore(const Window& window, unsigned flags);

 private:
  std::string file_name_;
  mutable std::mutex mutex_;
  Cache cache_;
};

}  // namespace quarvel::shell::window_state
