#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"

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
