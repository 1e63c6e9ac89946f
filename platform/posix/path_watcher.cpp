// The path watcher over inotify. One inotify instance per watcher, read by the watcher's own
// thread; a recursive watch adds a watch per folder and follows new folders as they appear.

#include "platform/path_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_handle.h"

namespace quarvel::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A single path is watched through its folder: a watch on the file itself would follow the
// file that a rewrite through a rename replaces, and see nothing of the new one.
constexpr std::uint32_t kEntryMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

std::string error_text(int code) {
  switch (code) {
    case ENOSPC:
      return "the system's limit on file watches is reached (fs.inotify.max_user_watches)";
    case EMFILE:
      return "the system's limit on file watchers is reached (fs.inotify.max_user_instances)";
    default:
      return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
  }
}

std::string join(const std::string& folder, std::string_view name) {
  if (name.empty()) return folder;
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

class InotifyWatcher final : public PathWatcher {
 public:
  InotifyWatcher(UniqueFd inotify, UniqueFd wake, WatchCallback callback)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), callback_(std::move(callback)) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
    callback_ = nullptr;
  }

  std::expected<void, std::string> watch(const std::string& path, bool recursive) override {
    std::lock_guard lock(mutex_);
    if (!recursive) {
      root_ = path;
      return add_entry(path);
    }
    recursive_ = true;
    root_ = path;
    std::vector<std::string> ignored;
    return add_tree(path, ignored);
  }

 private:
  // Adds one watch. Caller holds the lock.
  [[nodiscard]] std::expected<void, std::string> add(const std::string& path, std::uint32_t mask,
                                                     bool folder) {
    int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), mask);
    if (wd < 0) return std::unexpected(error_text(errno));
    watches_[wd] = Watched{path, folder};
    return {};
  }

  // Watches one path through the folder that holds it, and a link's target through the folder
  // that holds that, so that replacing either is seen. When a folder cannot be watched (one
  // that may be entered but not read), the path itself is, as the best left.
  // Caller holds the lock.
  [[nodiscard]] std::expected<void, std::string> add_entry(const std::string& path) {
    std::vector<fs::path> entries{fs::path(path)};
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(entries[0], ec))) {
      if (auto target = fs::canonical(entries[0], ec); !ec) entries.push_back(target);
    }
    for (const fs::path& entry : entries) {
      const fs::path name = entry.filename();
      const fs::path parent = entry.has_parent_path() ? entry.parent_path() : fs::path(".");
      if (name.empty() || name == "." || name == "..") return add(path, kFileMask, false);
      int wd = ::inotify_add_watch(inotify_.get(), parent.c_str(), kEntryMask);
      if (wd < 0) return add(path, kFileMask, false);
      Watched& watched = watches_[wd];
      watched.path = parent.string();
      watched.names.insert(name.string());
    }
    return {};
  }

  // Watches `root` and every folder beneath it; `found` collects the entries seen beneath it.
  // Caller holds the lock. Folders that vanish during the walk are skipped.
  [[nodiscard]] std::expected<void, std::string> add_tree(const std::string& root,
                                                          std::vector<std::string>& found) {
    if (auto added = add(root, kFolderMask, true); !added) return added;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = join(root, it->path().lexically_relative(root).string());
      found.push_back(path);
      std::error_code kind_ec;
      if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
      if (auto added = add(path, kFolderMask, true); !added) {
        if (added.error().find("limit") != std::string::npos) return added;
      }
    }
    return {};
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n <= 0) continue;
      WatchNotification batch;
      std::vector<std::string> errors;
      bool overflow = false;
      {
        std::lock_guard lock(mutex_);
        for (char* p = buffer; p < buffer + n;) {
          auto* event = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + event->len;
          if (event->mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
          }
          auto it = watches_.find(event->wd);
          if (it == watches_.end()) continue;
          if (event->mask & IN_IGNORED) {
            watches_.erase(it);
            continue;
          }
          if (!it->second.names.empty()) {
            // A folder watched for one entry: its other entries are none of our business, and
            // the folder's own move or removal takes the entry with it.
            const bool self = (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
            if (!self && (event->len == 0 || !it->second.names.contains(event->name))) continue;
            batch.paths.push_back(root_);
            // A moved folder no longer holds the watched path; what happens in it later is
            // not the watched path's change.
            if (event->mask & IN_MOVE_SELF) (void)::inotify_rm_watch(inotify_.get(), event->wd);
            continue;
          }
          const std::string path =
              event->len ? join(it->second.path, std::string_view(event->name)) : it->second.path;
          // A folder's own removal is reported by its parent, except for the watched root.
          if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && it->second.path != root_) continue;
          batch.paths.push_back(path);
          if (recursive_ && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
            // A new folder: watch it and report what appeared in it before its watch existed.
            if (auto added = add_tree(path, batch.paths); !added) errors.push_back(added.error());
          }
        }
      }
      if (overflow) callback_(WatchNotification{});
      if (!batch.paths.empty()) callback_(std::move(batch));
      for (auto& e : errors) callback_(std::unexpected(std::move(e)));
    }
  }

  struct Watched {
    std::string path;
    bool folder = false;
    std::set<std::string> names;  // when set, the folder is watched for these entries only
  };

  UniqueFd inotify_;
  UniqueFd wake_;
  WatchCallback callback_;
  std::mutex mutex_;
  std::map<int, Watched> watches_;
  bool recursive_ = false;
  std::string root_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<PathWatcher>, std::string> create_path_watcher(
    WatchCallback callback) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(error_text(errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(error_text(errno));
  return std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(callback));
}

}  // namespace quarvel::platform
