/*
 * Opens files, folders and URLs by starting desktop helper programs. Paths are made absolute
 * first, then launch_as_is tries the configured openers in turn without waiting for them to
 * finish. Revealing an entry is different: it waits for the helper's exit status, because a
 * failure there falls back to opening the parent folder.
 */
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/posix/launch.h"
#include "platform/posix/opener_posix.h"

namespace quarvel::platform::posix {
namespace {

namespace fs = std::filesystem;

// A relative path that begins with "-" would read as an option to the helper program.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  // Needs no existing file and resolves no links: "-x" in /home/u becomes "/home/u/-x".
  fs::path abs = fs::absolute(fs::path(path), ec);
  return ec ? path : abs.string();
}

class LauncherOpener final : public Opener {
 public:
  explicit LauncherOpener(OpenerPrograms programs) : programs_(std::move(programs)) {}

  std::error_code open_folder(const std::string& path) const override { return launch(path); }
  std::error_code open_with_default(const std::string& path) const override { return launch(path); }

  std::error_code open_url(const std::string& url) const override {
    // An absolute URL starts with its scheme, so it cannot read as an option of the helper.
    if (url.empty() || url.front() == '-') return std::make_error_code(std::errc::invalid_argument);
    return launch_as_is(url);
  }

  std::error_code reveal(const std::string& absolute_path) const override {
    std::string abs = absolute_text(absolute_path);
    if (!programs_.show_items.empty()) {
      std::vector<std::string> argv = programs_.show_items;
      argv.push_back("['" + file_uri(abs) + "']");
      argv.push_back("");
      // One second more than the default helper's own 5-second timeout, so the helper normally
      // gives up first and reports it.
      auto status = run_to_exit(argv, std::chrono::seconds(6));
      if (status && *status == 0) return {};
    }
    // No file manager answers the show-items request: open the folder that holds the entry.
    fs::path parent = fs::path(abs).parent_path();
    return launch(parent.empty() ? abs : parent.string());
  }

 private:
  std::error_code launch(const std::string& path) const {
    return launch_as_is(absolute_text(path));
  }

  std::error_code launch_as_is(const std::string& target) const {
    std::error_code last = std::make_error_code(std::errc::no_such_file_or_directory);
    for (const auto& prefix : programs_.open) {
      std::vector<std::string> argv = prefix;
      argv.push_back(target);
      last = spawn_detached(argv);
      // Only a missing program moves on to the next. Success means the helper started, so one that
      // fails later is not followed by another; an empty list returns the initial error.
      if (!last || last.value() != ENOENT) return last;
    }
    return last;
  }

  OpenerPrograms programs_;
};

}  // namespace

std::string file_uri(const std::string& absolute_path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, because a negative char would index outside the digit table; the bytes of "é" become
  // %C3%A9.
  for (unsigned char c : absolute_path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::unique_ptr<Opener> make_opener(OpenerPrograms programs) {
  return std::make_unique<LauncherOpener>(std::move(programs));
}

}  // namespace quarvel::platform::posix

namespace quarvel::platform {

const Opener& native_opener() {
  static const auto opener = posix::make_opener({});
  return *opener;
}

}  // namespace quarvel::platform
