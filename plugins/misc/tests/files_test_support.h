#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/io_error.h"
#include "common/testing/temp_dir.h"
#include "platform/opener.h"

namespace quarvel::misc::testing {

namespace fs = std::filesystem;

// A fresh folder per test, under `base` (the system's temporary folder by default).
class TempTree {
 public:
  explicit TempTree(const fs::path& base = fs::temp_directory_path()) : dir_("qv-misc", base) {}
  const fs::path& root() const { return dir_.path(); }
  std::string path(const std::string& rel) const { return (root() / rel).string(); }

  void write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << bytes;
  }
  std::string read(const std::string& rel) const { return slurp(root() / rel); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sorted names in a folder, hidden ones included.
  std::vector<std::string> names(const std::string& rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(rel.empty() ? root() : root() / rel))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  common::testing::TempDir dir_;
};

// Records what the commands ask of the desktop instead of starting anything.
struct RecordingOpener : platform::Opener {
  mutable std::vector<std::string> calls;
  std::error_code fail_with;
  std::error_code open_folder(const std::string& p) const override { return note("folder " + p); }
  std::error_code open_with_default(const std::string& p) const override {
    return note("file " + p);
  }
  std::error_code reveal(const std::string& p) const override { return note("reveal " + p); }
  std::error_code note(std::string c) const {
    calls.push_back(std::move(c));
    return fail_with;
  }
};

// The I/O error text of the code this system gives for a failure: the errno value on POSIX
// systems, the Win32 error code on Windows.
inline std::string os_error([[maybe_unused]] int posix, [[maybe_unused]] int windows) {
#ifdef _WIN32
  return common::io_error_text(std::error_code(windows, std::system_category()));
#else
  return common::io_error_text(std::error_code(posix, std::system_category()));
#endif
}

// Whether the tests run under Wine, whose answers differ from Windows' in a few error codes.
// (Defined in files_win32_test.cpp: the system's header would rename tests such as CopyFile.)
#ifdef _WIN32
bool under_wine();
#else
inline bool under_wine() {
  return false;
}
#endif

// Runs `work` `rounds` times while another thread calls `look` as fast as it can, and answers
// how many looks saw a state that no reader may ever see (`look` answered false). A step that
// leaves such a state even for a moment is also what a crash at that moment would leave.
template <class Work, class Look>
int bad_looks_while(int rounds, Work work, Look look) {
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, looks{0};
  std::thread watcher([&] {
    while (!done.load()) {
      if (!look()) ++bad;
      ++looks;
    }
  });
  // Wait until the watcher runs, so the work is really watched.
  while (looks.load() == 0) std::this_thread::yield();
  for (int i = 0; i < rounds; ++i) work();
  done = true;
  watcher.join();
  return bad.load();
}

}  // namespace quarvel::misc::testing
