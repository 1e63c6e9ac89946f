#pragma once

// The key-value store plugin: JSON files in the application's data folder, each held in memory
// by one Store that every user of the file shares (the front end's store commands and the
// application's own code, such as the sign-in server's profile route).
//
// A file holds one JSON object; its members are the store's entries, in the order they were
// first set. Saves replace the file atomically, so a crash or a kill during a save leaves the
// old content or the new one, never a mix. A file that cannot be read as an object is never
// overwritten: opening it fails, and nothing is cached for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "shell/json.h"
#include "shell/runtime.h"

namespace quarvel::shell::store {

using ResourceId = std::uint32_t;

struct StoreOptions {
  // Entries the store holds when its file does not exist yet, and after reset.
  Json defaults = Json::object();
  // Changes are saved this long after the last one; none saves only on request and at exit.
  std::optional<std::chrono::milliseconds> auto_save = std::chrono::milliseconds(100);
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(ResourceId rid, std::filesystem::path path, StoreOptions options, Json entries,
        std::shared_ptr<Runtime> runtime);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  ResourceId rid() const { return rid_; }
  const std::filesystem::path& path() const { return path_; }

  std::optional<Json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  // Refuses a value nested so deeply that the file holding it could not be read again.
  [[nodiscard]] Result<void> set(const std::string& key, Json value);
  bool remove(std::string_view key);  // answers whether the key was there
  void clear();
  void reset();  // back to the defaults
  std::vector<std::string> keys() const;
  std::vector<Json> values() const;
  std::vector<std::pair<std::string, Json>> entries() const;
  std::size_t length() const;

  // Replaces the entries with the file's; a missing file gives the defaults. On failure the
  // entries are unchanged.
  [[nodiscard]] Result<void> reload();
  // Writes the entries to the file now.
  [[nodiscard]] Result<void> save();
  // Saves when something changed since the last save.
  [[nodiscard]] Result<void> save_if_dirty();

 private:
  void changed();  // with mutex_ held
  void cancel_auto_save();

  const ResourceId rid_;
  const std::filesystem::path path_;
  const StoreOptions options_;
  std::shared_ptr<Runtime> runtime_;

  mutable std::mutex mutex_;
  Json entries_;
  std::uint64_t version_ = 0;        // bumped by every change
  std::uint64_t saved_version_ = 0;  // the version the file holds
  std::optional<TimerId> timer_;

  std::mutex save_mutex_;  // one write at a time, so an older snapshot never lands last
};

// A store file is at most this large; what is bigger is refused rather than read into memory.
inline constexpr std::size_t kMaxStoreFileBytes = std::size_t{64} << 20;

// Reads a store file: a JSON object, or none when the file does not exist.
[[nodiscard]] Result<std::optional<Json>> read_store_file(const std::filesystem::path& path);

// The application's open stores, one per file. Managed by the application on first use.
class StoreCollection {
 public:
  StoreCollection(Result<std::filesystem::path> base, std::shared_ptr<Runtime> runtime);

  static StoreCollection& of(const AppHandle& app);

  // `path` is relative to the application's data folder and stays inside it. The first open of
  // a file reads it with these options; later opens share that store and ignore theirs.
  [[nodiscard]] Result<std::shared_ptr<Store>> open(std::string_view path,
                                                    StoreOptions options = {});
  // The store of `path` if it is open.
  [[nodiscard]] Result<std::shared_ptr<Store>> find(std::string_view path) const;
  std::shared_ptr<Store> by_rid(ResourceId rid) const;
  // Saves every store with unsaved changes; the first failure is the result.
  [[nodiscard]] Result<void> save_all();

  // The file a store path names; fails for absolute paths and for any ".." part.
  [[nodiscard]] Result<std::filesystem::path> resolve(std::string_view path) const;

 private:
  const Result<std::filesystem::path> base_;
  std::shared_ptr<Runtime> runtime_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> by_path_;
  std::map<ResourceId, std::shared_ptr<Store>> by_rid_;
  ResourceId next_rid_ = 1;
};

// The plugin: the fourteen commands, and the saving of unsaved changes when the application
// exits.
[[nodiscard]] Result<Plugin> init();

}  // namespace quarvel::shell::store
